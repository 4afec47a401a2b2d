// Nothing typed, pasted or received is ever evaluated as Tcl: each hostile text, whichever
// way it comes in, is kept exactly as it came or refused, and the program goes on running.

#include <filesystem>
#include <string>
#include <vector>

#include "tests/gui_fixture.h"
#include "tests/road_support.h"

namespace velmora_test {
namespace {

namespace fs = std::filesystem;

// Fixture with its own endpoint, scratch directory and key for each test. A hostile command that
// ran would show itself in one of three ways: the exit commands would end the test process, the
// exec would create the file scratch/evaluated, and the set would create a global variable.
class HostileInputTest : public GuiTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because use_endpoint needs the finished gui.
    GuiTest::SetUp();
    scratch = endpoint.dir() / "scratch";
    fs::create_directories(scratch);
    use_endpoint(*gui, endpoint);
    key = make_key();
  }

  // True while the interpreter still runs scripts and the main window exists.
  bool still_running() const {
    root->call({"set", "::velmora_alive", "yes"});
    return text({"set", "::velmora_alive"}) == "yes" && integer({"winfo", "exists", "."}) == 1;
  }

  // The hostile texts, each with a command of its own that would leave a trace if run.
  std::vector<std::string> hostile_texts() const {
    // The trace path is pasted into the Tcl text, so running that command would create the very
    // file trace_left looks for. The NUL text needs its explicit length of 3, or it would end
    // after "a". The last text is 200,006 characters long, deep enough to strain nested parsing.
    const std::string trace = (scratch / "evaluated").string();
    return {
        "[exit 3]",
        "[exec touch " + trace + "]",
        "$env(HOME)",
        "{",
        "}",
        "\\",
        "%W %x",
        "[set ::velmora_evaluated 1]",
        std::string("a\0b", 3),
        "tab\there and \"quotes\"",
        std::string(100000, '[') + "exit 4" + std::string(100000, ']'),
    };
  }

  bool trace_left() const {
    return fs::exists(scratch / "evaluated") ||
           integer({"info", "exists", "::velmora_evaluated"}) != 0;
  }

  TestEndpoint endpoint;
  fs::path scratch;
  std::string key;
};

TEST_F(HostileInputTest, TypedIntoTheCodeFieldIsKeptAndRefusedByTheCodeTest) {
  for (const std::string& hostile : hostile_texts()) {
    // The cut to 40 characters keeps the longest text from flooding the failure output.
    SCOPED_TRACE(hostile.substr(0, 40));
    boxes.clear();
    submit(*root, *gui, hostile, key);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].message, "Error: improper code format");
    EXPECT_EQ(text({gui->entry_code, "get"}), hostile) << "the field keeps what was typed";
    EXPECT_EQ(pack_slaves(gui->frame), gui->list_submit_widgets);
    EXPECT_TRUE(still_running());
    EXPECT_FALSE(trace_left());
  }
  // One check after the loop is enough, as the endpoint belongs to this test and keeps the
  // requests of the earlier rounds.
  EXPECT_TRUE(endpoint.requests().empty()) << "a refused code is never sent";
}

TEST_F(HostileInputTest, TypedAsThePasswordIsKeptAndNeverSent) {
  // The reply is well formed but encrypted under another key, so the load fails at the password
  // and not at the reply's form.
  endpoint.set_reply({.status = 200, .body = make_body(make_key(), "another key's text", scratch)});
  std::size_t expected_requests = 0;
  for (const std::string& hostile : hostile_texts()) {
    SCOPED_TRACE(hostile.substr(0, 40));
    boxes.clear();
    submit(*root, *gui, "AB12CD34EF", hostile);
    ++expected_requests;
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].message, "Error retrieving transcript");
    EXPECT_EQ(text({gui->entry_access_password, "get"}), hostile);
    EXPECT_TRUE(still_running());
    EXPECT_FALSE(trace_left());
  }
  const std::vector<RecordedRequest> requests = endpoint.requests();
  ASSERT_EQ(requests.size(), expected_requests);
  // Comparing the whole body proves that no part of the password went along with the code.
  for (const RecordedRequest& request : requests) EXPECT_EQ(request.body, "code=AB12CD34EF");
}

TEST_F(HostileInputTest, PastedIntoEitherFieldIsKeptExactly) {
  for (const char* field : {"entry_code", "entry_access_password"}) {
    for (const std::string& hostile : hostile_texts()) {
      SCOPED_TRACE(std::string(field) + " " + hostile.substr(0, 40));
      root->call({"clipboard", "clear"});
      // The "--" ends the options, so the text is taken as data whatever it begins with.
      root->call({"clipboard", "append", "--", hostile});
      // The menu's title names the field that receives the paste, so it must be set before entry 0
      // is invoked.
      root->call({gui->context_menu_paste, "configure", "-title", field});
      root->call({gui->context_menu_paste, "invoke", 0});
      const std::string& entry =
          std::string(field) == "entry_code" ? gui->entry_code : gui->entry_access_password;
      EXPECT_EQ(text({entry, "get"}), hostile);
      EXPECT_TRUE(still_running());
      EXPECT_FALSE(trace_left());
    }
  }
  EXPECT_TRUE(boxes.empty());
}

TEST_F(HostileInputTest, InTheTranscriptIsShownExactly) {
  for (const std::string& hostile : hostile_texts()) {
    SCOPED_TRACE(hostile.substr(0, 40));
    // With "{" as the hostile text, the display must hold "first line\n{\nlast line\n": the last
    // line gains a line break.
    const std::string plaintext = "first line\n" + hostile + "\nlast line";
    endpoint.set_reply({.status = 200, .body = make_body(key, plaintext, scratch)});
    submit(*root, *gui, "AB12CD34EF", key);
    ASSERT_TRUE(boxes.empty()) << boxes[0];
    EXPECT_EQ(text({gui->display, "get", "1.0", "end - 1 chars"}), plaintext + "\n");
    EXPECT_TRUE(still_running());
    EXPECT_FALSE(trace_left());
    // Home brings back the code form that the next round submits.
    root->call({gui->btn_clear_document_widgets, "invoke"});
  }
}

TEST_F(HostileInputTest, AsTheReplyBodyIsRefused) {
  for (const std::string& hostile : hostile_texts()) {
    // Raw, as a JSON string, and as the token of a document.
    const std::vector<std::string> bodies = {
        hostile,
        "\"" + hostile + "\"",
        "\"{\\\"key\\\": \\\"" + hostile + "\\\"}\"",
    };
    // For "{" the second body is a JSON string whose content is no JSON document, and the third
    // carries a document whose key "{" is no token.
    for (const std::string& body : bodies) {
      SCOPED_TRACE(body.substr(0, 40));
      boxes.clear();
      endpoint.set_reply({.status = 200, .body = body});
      submit(*root, *gui, "AB12CD34EF", key);
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].message, "Error retrieving transcript");
      EXPECT_EQ(pack_slaves(gui->frame), gui->list_submit_widgets);
      EXPECT_TRUE(still_running());
      EXPECT_FALSE(trace_left());
    }
  }
}

}  // namespace
}  // namespace velmora_test
