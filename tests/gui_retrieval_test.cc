// The whole road of one retrieval, driven as a reader drives it: text typed into the code form,
// the Enter button pressed, the request received by a local HTTPS endpoint, its reply decoded
// and the first page shown; and every way that road can fail.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "net/https.h"
#include "tests/gui_fixture.h"
#include "tests/https_endpoint.h"
#include "tests/process.h"
#include "tests/sample_text.h"
#include "viewer/pages.h"

namespace velmora_test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Time limits of the client under test: ample for a local endpoint that answers, and short for
// the rows whose endpoint never finishes its reply.
const net::Limits kAnsweringLimits{.connect = 2000ms, .total = 3000ms};
// Used for the rows of the failure table that expect no box. An endpoint that stalls or stays
// silent holds the test up for this one second, so raising it slows each such row by the same
// amount.
const net::Limits kFaultLimits{.connect = 1000ms, .total = 1000ms};

// What a newly built form holds before anything is typed. At 15 characters with a blank inside, it
// fails the code test by itself, which the "untouched form" row relies on.
constexpr const char* kCodeInitial = "Transcript Code";
// Also typed as a real password in one failure row, where it has to fail as a key once the request
// has been answered.
constexpr const char* kPasswordInitial = "Password";
// In the failure table this message goes with rows where the endpoint must receive nothing: the
// code and password are tested before any request is made.
constexpr const char* kImproperCode = "Error: improper code format";
// In the failure table this message goes with rows where the request was sent and a complete reply
// came back, but its status or content could not be used.
constexpr const char* kRetrievalFailed = "Error retrieving transcript";

// `text` as a JSON string.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // JSON allows no raw control characters inside a string. The cast matters where char is
    // signed: without it the UTF-8 bytes from 0x80 up would be negative, count as less than 0x20
    // and be escaped too.
    if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
      continue;
    }
    // Only the backslash is added here; the character itself follows from the next statement. The
    // document {"key":5} thus becomes "{\"key\":5}", quotes included.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The reply body that carries `document` as the JSON string the service sends.
std::string body_of_document(std::string_view document) { return json_string(document); }

// The lines `first` to `last` (1-based) of numbered_text, each with its "\n".
std::vector<std::string> numbered_lines(int first, int last) {
  std::vector<std::string> lines;
  // Both ends are included, so 26 to 26 gives one line, and a `first` above `last` gives none.
  for (int k = first; k <= last; ++k) lines.push_back("line " + std::to_string(k) + "\n");
  return lines;
}

// Puts nothing between the lines, because each is expected to carry its own "\n" already.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line;
  return text;
}

std::string lower_case(std::string text) {
  // tolower is defined only for EOF and values that fit an unsigned char, hence the inner cast for
  // bytes from 0x80 up.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A port on 127.0.0.1 that nothing listens on: bound once by the kernel's choice, then let go.
int unused_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // The braces zero the whole structure, port included, and binding to port 0 is what makes the
  // kernel choose a free one.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // getsockname overwrites `address` with the port really bound; before that call it still holds
  // 0. The || keeps it from running after a failed bind.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The descriptor has no owner object, so it is closed by hand on this path as well as on the
    // normal one.
    close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  // The socket was bound but never put into the listening state, so a client that connects to this
  // port is refused rather than left waiting.
  close(fd);
  // The kernel reports the port in network byte order, while the URL built from it needs the
  // host's number.
  return ntohs(address.sin_port);
}

// Keys, tokens and reply bodies made by the test tool, which uses an independent Fernet
// implementation (Python's cryptography).
class TokenMaker {
 public:
  // `dir` has to exist already: the plaintext files are written straight into it and nothing here
  // creates it.
  explicit TokenMaker(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // The tool must print exactly one line, which is the key. More or fewer lines throw, so a broken
  // tool is not mistaken for a fault of the program under test.
  std::string new_key() const {
    const std::vector<std::string> out = run_tool({"key"});
    if (out.size() != 1) throw std::runtime_error("make_reply.py key printed no key");
    return out[0];
  }

  // The token of each plaintext, in order; stamped `time` seconds after 1970 when given.
  std::vector<std::string> tokens(const std::string& key, const std::vector<std::string>& texts,
                                  std::optional<long long> time = std::nullopt) const {
    return make("token", key, texts, time);
  }

  // The reply body for each plaintext: the document {"key": token} as a JSON string.
  std::vector<std::string> bodies(const std::string& key, const std::vector<std::string>& texts,
                                  std::optional<long long> time = std::nullopt) const {
    return make("body", key, texts, time);
  }

  std::string body(const std::string& key, const std::string& text) const {
    // at(0) cannot fail for want of an element: make() throws unless it has one output line for
    // each text.
    return bodies(key, {text}).at(0);
  }

 private:
  // Passes the plaintexts as files, not as arguments, since some contain NUL bytes, which would
  // end a command-line argument early. Returns one line of output per text, in the same order.
  std::vector<std::string> make(const char* what, const std::string& key,
                                const std::vector<std::string>& texts,
                                std::optional<long long> time) const {
    std::vector<std::string> args = {what, key};
    // The option goes ahead of the file names. Without it the tool picks the time stamp itself.
    if (time) args.insert(args.end(), {"--time", std::to_string(*time)});
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // The counter runs on across calls, so no file of this object is written twice: two texts in
      // a first call take plaintext-0 and plaintext-1, and the next call starts at plaintext-2.
      const std::filesystem::path file = dir_ / ("plaintext-" + std::to_string(files_++));
      // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
      // and closed before the tool reads it. Binary mode keeps CR LF and NUL bytes as given.
      std::ofstream(file, std::ios::binary) << texts[i];
      args.push_back(file.string());
    }
    std::vector<std::string> out = run_tool(args);
    // Callers index the result by the position of their plaintext, so a missing or extra line must
    // stop here instead of shifting the pairs.
    if (out.size() != texts.size()) throw std::runtime_error("make_reply.py printed too little");
    return out;
  }

  static std::vector<std::string> run_tool(const std::vector<std::string>& args) {
    // The compiler joins the two adjacent literals into one path, which works only while
    // VELMORA_TEST_TOOLS is defined as a string literal.
    std::vector<std::string> argv = {"/usr/bin/python3", VELMORA_TEST_TOOLS "/make_reply.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    const Finished finished = run(argv);
    // The tool's own standard error goes into the exception, so a missing Python module shows up
    // in the test log.
    if (finished.status != 0) throw std::runtime_error("make_reply.py failed: " + finished.err);
    std::vector<std::string> lines;
    std::istringstream out(finished.out);
    // getline strips the "\n" and still yields a last line that lacks one. Blank lines are kept
    // and count towards the size checks of the callers.
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    return lines;
  }

  std::filesystem::path dir_;
  // Mutable because making tokens is const for the callers, while the file numbering still has to
  // advance.
  mutable int files_ = 0;
};

// Shares one endpoint, one token maker and two keys among all tests of the suite, while the
// client, its URL and the scripted reply are set afresh for each test. Since the endpoint outlives
// a test, its list of requests keeps growing, and new_requests() hands out only the part not yet
// seen.
class RetrievalTest : public GuiTest {
 protected:
  static void SetUpTestSuite() {
    endpoint_ = std::make_unique<TestEndpoint>();
    // The maker writes into the endpoint's directory, so the endpoint has to be created first;
    // teardown goes in the opposite order.
    maker_ = std::make_unique<TokenMaker>(endpoint_->dir());
    key_ = maker_->new_key();
    // A second well-formed key, so that the wrong-key row fails because the token does not match
    // and not because the key is malformed.
    other_key_ = maker_->new_key();
  }
  static void TearDownTestSuite() {
    maker_.reset();
    endpoint_.reset();
  }

  void SetUp() override {
    // Comes first because the lines below already use `gui`, which belongs to the base fixture.
    GuiTest::SetUp();
    // Drops the reply that an earlier test scripted on the shared endpoint.
    endpoint().reset_reply();
    // Requests of earlier tests are still in the endpoint's list; starting from its present size
    // keeps them out of this test's counts.
    seen_requests_ = endpoint().requests().size();
    use_client(endpoint().ca_path(), kAnsweringLimits);
    gui->website_post_url = endpoint().url();
  }

  // Valid only between SetUpTestSuite and TearDownTestSuite, like the other static accessors
  // below: outside that span the pointer is null.
  static TestEndpoint& endpoint() { return *endpoint_; }
  static const TokenMaker& maker() { return *maker_; }
  static const std::string& key() { return key_; }
  static const std::string& other_key() { return other_key_; }

  void use_client(const std::filesystem::path& ca_bundle, const net::Limits& limits) {
    // Replaces the whole client, so no authority or time limit of an earlier row lives on in the
    // next.
    gui->https_client = net::HttpsClient(ca_bundle.string(), limits);
  }

  // Replaces the whole content of `field`, as selecting all and typing would.
  void type_into(const std::string& field, const std::string& content) const {
    // Without this deletion the insertion at index 0 would only put the new text in front of the
    // old.
    root->call({field, "delete", 0, "end"});
    root->call({field, "insert", 0, content});
  }
  std::string content(const std::string& field) const { return text({field, "get"}); }

  // Presses Enter from the event loop, as a click does, and returns what reached standard
  // error meanwhile.
  std::string press_enter() const {
    testing::internal::CaptureStderr();
    // This only queues the click. The handler, with its whole request, runs inside update(), so
    // what it writes falls between the start and the end of the capture.
    root->call({"after", 0, gui->btn_enter_code, "invoke"});
    update();
    return testing::internal::GetCapturedStderr();
  }

  // True when the event loop still runs a timer after whatever happened before.
  bool event_loop_goes_on() const {
    // Reset on each call, because the result is compared with exactly 1; a count left from an
    // earlier call would make the second check see 2.
    root->call({"set", "::velmora_test_ticks", 0});
    root->call({"after", 0, "incr", "::velmora_test_ticks"});
    update();
    return integer({"set", "::velmora_test_ticks"}) == 1;
  }

  // The requests the endpoint received since the last call (or since the test began).
  std::vector<RecordedRequest> new_requests() {
    std::vector<RecordedRequest> all = endpoint().requests();
    // With 3 requests already seen and 5 in the list, this copies the last 2. A second call right
    // after it returns none.
    std::vector<RecordedRequest> fresh(all.begin() + static_cast<long>(seen_requests_), all.end());
    seen_requests_ = all.size();
    return fresh;
  }

  // The text area's content without the newline a text widget always keeps at its end.
  std::string shown() const { return text({gui->display, "get", "1.0", "end-1c"}); }

  std::vector<std::string> transcript_screen() const {
    // Listed in packing order, since callers compare it with the frame's slaves as a sequence. The
    // names are read from `gui` on each call because every Enter that succeeds builds new widgets.
    return {gui->btn_prev, gui->btn_next, gui->btn_clear_document_widgets, gui->display};
  }

  // Types `code` and `password`, answers with `body` and presses Enter; the transcript screen
  // must then show its first page.
  void open_transcript(const std::string& code, const std::string& password,
                       const std::string& body) {
    // The reply must be in place before Enter is pressed, as the request is answered within
    // press_enter().
    endpoint().set_reply(EndpointReply{.status = 200, .body = body});
    type_into(gui->entry_code, code);
    type_into(gui->entry_access_password, password);
    const std::string reported = press_enter();
    // A failed ASSERT leaves only this helper, not the test that called it, which is why callers
    // wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(reported, "");
    // The boxes are not cleared here, so one left over from an earlier step of the test fails this
    // check as well.
    ASSERT_THAT(boxes, IsEmpty());
    ASSERT_EQ(pack_slaves(gui->frame), transcript_screen());
  }

  static std::unique_ptr<TestEndpoint> endpoint_;
  static std::unique_ptr<TokenMaker> maker_;
  static std::string key_;
  static std::string other_key_;
  // Belongs to the single test, unlike the static members above, and is therefore set again in
  // SetUp.
  std::size_t seen_requests_ = 0;
};

std::unique_ptr<TestEndpoint> RetrievalTest::endpoint_;
std::unique_ptr<TokenMaker> RetrievalTest::maker_;
std::string RetrievalTest::key_;
std::string RetrievalTest::other_key_;

// Runs the successful road twice in one window, with a plain code and with one of four-byte
// characters, and checks the screen, the request and that the password stays on this side. Ten
// characters count as ten whatever their UTF-8 length: the second code is 40 bytes long and still
// passes the code test.
TEST_F(RetrievalTest, EnterPostsOnlyTheCodeAndShowsTheFirstPage) {
  const std::string plaintext = numbered_text(60);
  const std::string body = maker().body(key(), plaintext);
  struct {
    const char* name;
    std::string code;
    std::string sent_body;
  } cases[] = {
      {"ASCII letters and digits", "AbC123xyZ9", "code=AbC123xyZ9"},
      {"letters beyond U+FFFF",
       "\U0001D400\U0001D401\U0001D402\U0001D403\U0001D404\U0001D405\U0001D406\U0001D407"
       "\U0001D408\U0001D409",
       "code=%F0%9D%90%80%F0%9D%90%81%F0%9D%90%82%F0%9D%90%83%F0%9D%90%84%F0%9D%90%85"
       "%F0%9D%90%86%F0%9D%90%87%F0%9D%90%88%F0%9D%90%89"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied before Enter, because Home builds a new form and the list in `gui` then names other
    // widgets.
    const viewer::WidgetList form = gui->list_submit_widgets;
    ASSERT_NO_FATAL_FAILURE(open_transcript(c.code, key(), body));

    EXPECT_EQ(shown(), joined(numbered_lines(1, 25)));
    EXPECT_EQ(text({gui->display, "cget", "-state"}), "disabled");
    EXPECT_EQ(gui->page_num, 0u);
    // 60 lines at 25 to a page make pages of 25, 25 and 10.
    ASSERT_EQ(gui->pages.read().size(), 3u);
    for (const std::string& widget : form) {
      EXPECT_EQ(integer({"winfo", "ismapped", widget}), 0) << widget;
      EXPECT_EQ(integer({"winfo", "exists", widget}), 1) << widget << " is hidden, not destroyed";
    }
    for (const std::string& widget : transcript_screen()) EXPECT_TRUE(wait_for_viewable(widget));

    const std::vector<RecordedRequest> requests = new_requests();
    // Fatal, since the next line takes the first element.
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/retrieve_transcript.php");
    EXPECT_EQ(request.body, c.sent_body);
    EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
    // The key's Base64 characters all travel unchanged in a form or a URL, so its first 43
    // would show in any encoding of it.
    const std::string key_text = key().substr(0, 43);
    // A Fernet key has 44 characters, the last of them "=". Form encoding would turn that one into
    // %3D, so searching for the full key could miss an encoded copy.
    EXPECT_EQ(request.path.find(key_text), std::string::npos);
    EXPECT_EQ(request.body.find(key_text), std::string::npos);
    for (const auto& [name, value] : request.headers) {
      EXPECT_EQ(name.find(key_text), std::string::npos) << name;
      EXPECT_EQ(value.find(key_text), std::string::npos) << name << ": " << value;
    }

    // Goes back Home so that the next row finds a code form on screen to type into.
    root->call({gui->btn_clear_document_widgets, "invoke"});
    update();
  }
}

// Where the client under test sends its request.
enum class Route {
  kEndpoint,
  // The endpoint, but trusting an authority that did not sign its certificate.
  kOtherAuthority,
  // The URL for this route ends in .invalid, a top-level domain reserved so that it never
  // resolves.
  kUnresolvedName,
  // The URL for this route takes its port from unused_port().
  kRefusedPort,
};

// One row of the failure table. `box` decides the kind: with a message the reply arrived and the
// short limits are not needed; with nullptr the request itself failed, kFaultLimits apply and
// `reported` must be set, because it is then searched for without a null check.
struct FailureCase {
  const char* name;
  std::optional<std::string> code;      // nullopt: not typed into
  std::optional<std::string> password;  // nullopt: not typed into
  EndpointReply reply;
  const char* box;                       // the box's message; nullptr: no box
  // The row whose endpoint never answers has nullopt here although it is the normal endpoint that
  // is contacted: nothing is expected in its list of requests.
  std::optional<std::string> sent_body;  // what the endpoint receives; nullopt: nothing
  Route route = Route::kEndpoint;
  // For the rows without a box: what standard error names as the request's failure.
  const char* reported = nullptr;
};

// Brings the window into a state with a past, a transcript read and left through Home, then runs
// each row in that same window. After every row the form, the typed text, the removed pages and
// the page number must be as before, so a failure that disturbs any of them also shows up in the
// rows that follow.
TEST_F(RetrievalTest, EveryFailureLeavesTheFormAsTyped) {
  const std::string plaintext = numbered_text(70);
  const std::vector<std::string> bodies =
      maker().bodies(key(), {plaintext, std::string("\xff\xfe", 2)});
  const std::string& valid = bodies[0];
  const std::string& not_utf8 = bodies[1];
  // The bare token, for rows that wrap it in a document of their own making.
  const std::string token = maker().tokens(key(), {plaintext}).at(0);
  std::string damaged_token = token;
  char& changed = damaged_token[damaged_token.size() / 2];
  // Picks a different letter that is still in the Base64 alphabet and keeps the length, so the
  // damaged token still decodes and has to be caught by its authentication code.
  changed = changed == 'A' ? 'B' : 'A';

  // The state every row must leave alone: a transcript read to its third page, then Home.
  ASSERT_NO_FATAL_FAILURE(open_transcript("ABCDE12345", key(), valid));
  // 70 lines make pages of 25, 25 and 20, so two clicks lead from page 0 to the last one, page 2.
  root->call({gui->btn_next, "invoke"});
  root->call({gui->btn_next, "invoke"});
  root->call({gui->btn_clear_document_widgets, "invoke"});
  update();
  ASSERT_TRUE(gui->pages.is_removed());
  // Home removes the pages but leaves the number at 2. Any value other than 0 serves the check
  // below, since a load that went through would set it to 0.
  ASSERT_EQ(gui->page_num, 2u);
  // Discards the request made by the set-up above, so the first row counts only its own.
  new_requests();

  const EndpointReply valid_200{.status = 200, .body = valid};
  // For codes that pass the test: the body would open, so the status alone makes the row fail, and
  // the form stays in place for the next row.
  const EndpointReply valid_404{.status = 404, .body = valid};
  const std::string unresolved_url = "https://velmora-test.invalid/retrieve_transcript.php";
  const std::string refused_url =
      "https://127.0.0.1:" + std::to_string(unused_port()) + "/retrieve_transcript.php";

  // A code that fails its test is typed with the right key and answered with a valid
  // transcript, so a request made in spite of the test would open it.
  const FailureCase cases[] = {
      {"untouched form", std::nullopt, std::nullopt, valid_200, kImproperCode, std::nullopt},
      {"9 characters", "ABCDE1234", key(), valid_200, kImproperCode, std::nullopt},
      {"11 characters", "ABCDE123456", key(), valid_200, kImproperCode, std::nullopt},
      {"leading blank", " ABCDE12345", key(), valid_200, kImproperCode, std::nullopt},
      {"trailing blank", "ABCDE12345 ", key(), valid_200, kImproperCode, std::nullopt},
      {"blank inside", "ABCDE 1234", key(), valid_200, kImproperCode, std::nullopt},
      {"hyphen", "ABCD-12345", key(), valid_200, kImproperCode, std::nullopt},
      {"underscore", "ABCD_12345", key(), valid_200, kImproperCode, std::nullopt},
      {"base letter and combining accent", "cafe\u0301ABCDE", key(), valid_200, kImproperCode,
       std::nullopt},
      {"pasted with its line break", "ABCDE12345\n", key(), valid_200, kImproperCode, std::nullopt},
      {"nine and a line break", "ABCDE1234\n", key(), valid_200, kImproperCode, std::nullopt},
      {"empty password", "ABCDE12345", "", valid_200, kImproperCode, std::nullopt},
      {"Cyrillic letters", "ЖжЯяБбДдЩщ", key(), valid_404, kRetrievalFailed,
       "code=%D0%96%D0%B6%D0%AF%D1%8F%D0%91%D0%B1%D0%94%D0%B4%D0%A9%D1%89"},
      {"CJK ideographs", "漢字文書記録番号確認", key(), valid_404, kRetrievalFailed,
       "code=%E6%BC%A2%E5%AD%97%E6%96%87%E6%9B%B8%E8%A8%98%E9%8C%B2%E7%95%AA%E5%8F%B7%E7%A2%BA"
       "%E8%AA%8D"},
      {"precomposed accented letters", "éèêëàâäçñö", key(), valid_404, kRetrievalFailed,
       "code=%C3%A9%C3%A8%C3%AA%C3%AB%C3%A0%C3%A2%C3%A4%C3%A7%C3%B1%C3%B6"},
      {"superscripts, fractions, circled and Roman numerals", "¹²³½¾①②③⅓Ⅻ", key(), valid_404,
       kRetrievalFailed,
       "code=%C2%B9%C2%B2%C2%B3%C2%BD%C2%BE%E2%91%A0%E2%91%A1%E2%91%A2%E2%85%93%E2%85%AB"},
      {"letters beyond U+FFFF",
       "\U0001D400\U0001D401\U0001D402\U0001D403\U0001D404\U0001D405\U0001D406\U0001D407"
       "\U0001D408\U0001D409",
       key(), valid_404, kRetrievalFailed,
       "code=%F0%9D%90%80%F0%9D%90%81%F0%9D%90%82%F0%9D%90%83%F0%9D%90%84%F0%9D%90%85"
       "%F0%9D%90%86%F0%9D%90%87%F0%9D%90%88%F0%9D%90%89"},
      {"password as the form first shows it", "ABCDE12345", kPasswordInitial, valid_200,
       kRetrievalFailed, "code=ABCDE12345"},
      {"status 201",
       "ABCDE12345",
       key(),
       {.status = 201, .body = valid},
       kRetrievalFailed,
       "code=ABCDE12345"},
      {"status 204",
       "ABCDE12345",
       key(),
       {.status = 204, .body = valid},
       kRetrievalFailed,
       "code=ABCDE12345"},
      {"status 404", "ABCDE12345", key(), valid_404, kRetrievalFailed, "code=ABCDE12345"},
      {"status 500",
       "ABCDE12345",
       key(),
       {.status = 500, .body = valid},
       kRetrievalFailed,
       "code=ABCDE12345"},
      {"redirection, not followed",
       "ABCDE12345",
       key(),
       {.status = 302,
        .body = valid,
        .headers = {{"Location", endpoint().url("/elsewhere/retrieve_transcript.php")}}},
       kRetrievalFailed,
       "code=ABCDE12345"},
      {"body is the document itself",
       "ABCDE12345",
       key(),
       {.status = 200, .body = R"({"key":")" + token + R"("})"},
       kRetrievalFailed,
       "code=ABCDE12345"},
      {"empty body",
       "ABCDE12345",
       key(),
       {.status = 200, .body = ""},
       kRetrievalFailed,
       "code=ABCDE12345"},
      {"string that is not JSON text",
       "ABCDE12345",
       key(),
       {.status = 200, .body = body_of_document("not a token document")},
       kRetrievalFailed,
       "code=ABCDE12345"},
      {"document without key",
       "ABCDE12345",
       key(),
       {.status = 200, .body = body_of_document(R"({"token":")" + token + R"("})")},
       kRetrievalFailed,
       "code=ABCDE12345"},
      {"key not a string",
       "ABCDE12345",
       key(),
       {.status = 200, .body = body_of_document(R"({"key":5})")},
       kRetrievalFailed,
       "code=ABCDE12345"},
      {"wrong key", "ABCDE12345", other_key(), valid_200, kRetrievalFailed, "code=ABCDE12345"},
      // The key is used exactly as the field holds it: nothing around it is trimmed.
      {"key with a blank before it", "ABCDE12345", " " + key(), valid_200, kRetrievalFailed,
       "code=ABCDE12345"},
      {"key with a blank after it", "ABCDE12345", key() + " ", valid_200, kRetrievalFailed,
       "code=ABCDE12345"},
      {"key with a tab before it", "ABCDE12345", "\t" + key(), valid_200, kRetrievalFailed,
       "code=ABCDE12345"},
      {"key with a line break after it", "ABCDE12345", key() + "\n", valid_200, kRetrievalFailed,
       "code=ABCDE12345"},
      {"token with one character changed",
       "ABCDE12345",
       key(),
       {.status = 200, .body = body_of_document(R"({"key":")" + damaged_token + R"("})")},
       kRetrievalFailed,
       "code=ABCDE12345"},
      {"plaintext not UTF-8",
       "ABCDE12345",
       key(),
       {.status = 200, .body = not_utf8},
       kRetrievalFailed,
       "code=ABCDE12345"},
      {"endpoint does not answer",
       "ABCDE12345",
       key(),
       {.body = valid, .mode = EndpointReply::Mode::kNoAnswer},
       nullptr,
       std::nullopt,
       Route::kEndpoint,
       "timeout was reached"},
      {"stall after the headers",
       "ABCDE12345",
       key(),
       {.body = valid, .mode = EndpointReply::Mode::kStallAfterHeaders},
       nullptr,
       "code=ABCDE12345",
       Route::kEndpoint,
       "timeout was reached"},
      {"connection closed midway",
       "ABCDE12345",
       key(),
       {.body = valid, .mode = EndpointReply::Mode::kCloseMidway},
       nullptr,
       "code=ABCDE12345",
       Route::kEndpoint,
       "partial file"},
      {"Content-Length larger than the body",
       "ABCDE12345",
       key(),
       {.body = valid, .mode = EndpointReply::Mode::kWrongLength},
       nullptr,
       "code=ABCDE12345",
       Route::kEndpoint,
       "partial file"},
      {"certificate of another authority", "ABCDE12345", key(), valid_200, nullptr, std::nullopt,
       Route::kOtherAuthority, "ssl peer certificate"},
      {"name that does not resolve", "ABCDE12345", key(), valid_200, nullptr, std::nullopt,
       Route::kUnresolvedName, "resolv"},
      {"connection refused", "ABCDE12345", key(), valid_200, nullptr, std::nullopt,
       Route::kRefusedPort, "couldn't connect"},
  };

  // Taken after Home, so this is the second form, the one all rows type into.
  const viewer::WidgetList form = gui->list_submit_widgets;
  // Includes hidden widgets: 5 of the first form, 4 of the transcript screen and 5 of the second
  // form. A screen built and then hidden again would still lengthen this list.
  const std::vector<std::string> frame_children = children(gui->frame);
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Boxes collect across rows; without this the comparison with exactly one box would fail from
    // the second row on.
    boxes.clear();
    endpoint().set_reply(c.reply);
    const bool faulty = c.box == nullptr;
    use_client(
        c.route == Route::kOtherAuthority ? endpoint().other_ca_path() : endpoint().ca_path(),
        faulty ? kFaultLimits : kAnsweringLimits);
    // The row with the other authority also uses the endpoint's own URL; only its CA bundle
    // differs.
    gui->website_post_url = c.route == Route::kUnresolvedName ? unresolved_url
                            : c.route == Route::kRefusedPort  ? refused_url
                                                              : endpoint().url();
    // A field that is not typed into keeps what the previous row left, so a row with nullopt
    // matches the initial texts only while it comes first in the table.
    if (c.code) type_into(gui->entry_code, *c.code);
    if (c.password) type_into(gui->entry_access_password, *c.password);
    const std::string expected_code = c.code.value_or(kCodeInitial);
    const std::string expected_password = c.password.value_or(kPasswordInitial);

    const std::string reported = press_enter();

    if (faulty) {
      EXPECT_THAT(boxes, IsEmpty());
      // rfind with position 0 can match only at the very start, so this tests for a prefix.
      EXPECT_EQ(reported.rfind("velmora: HTTPS request failed: ", 0), 0u) << reported;
      // The message is lowered before the search, so the texts in `reported` have to be written in
      // lower case.
      EXPECT_NE(lower_case(reported).find(c.reported), std::string::npos) << reported;
      // One line break means one report: a failure must not be written twice or spread over
      // several lines.
      EXPECT_EQ(std::count(reported.begin(), reported.end(), '\n'), 1) << reported;
      // Keeps the password out of the log. This needs a password that is not empty, since an empty
      // one would be found in any text.
      EXPECT_EQ(reported.find(expected_password), std::string::npos) << reported;
    } else {
      EXPECT_EQ(reported, "");
      // Compares the whole list, so a second box, or a different icon, title or button type, fails
      // too.
      EXPECT_THAT(
          boxes,
          ElementsAreArray({MessageBox{
              .icon = "info", .type = "ok", .title = "Error", .message = c.box, .parent = ""}}));
    }
    // Checked after every row, because a handler that left the loop stuck would otherwise show
    // only as a strange failure in a later row.
    EXPECT_TRUE(event_loop_goes_on());

    // Called for every row, also where nothing should arrive, so that a stray request is blamed on
    // the row that caused it.
    const std::vector<RecordedRequest> requests = new_requests();
    if (c.sent_body) {
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].method, "POST");
      EXPECT_EQ(requests[0].path, "/retrieve_transcript.php");
      EXPECT_EQ(requests[0].body, *c.sent_body);
    } else {
      EXPECT_THAT(requests, IsEmpty());
    }

    EXPECT_EQ(pack_slaves(gui->frame), form);
    EXPECT_EQ(gui->list_submit_widgets, form) << "no new form built";
    EXPECT_EQ(children(gui->frame), frame_children) << "no transcript screen built";
    // Includes blanks and line breaks as typed: "ABCDE12345\n" must come back with its line break,
    // not trimmed.
    EXPECT_EQ(content(gui->entry_code), expected_code);
    EXPECT_EQ(content(gui->entry_access_password), expected_password);
    EXPECT_TRUE(gui->pages.is_removed());
    EXPECT_EQ(gui->page_num, 2u);
  }
}

// Fixes the rule for splitting: only "\n" ends a line, what follows the last one is a line too,
// and each line is given a "\n". So "a\n" becomes "a\n" and "\n", empty text becomes one page with
// "\n", and 25 lines with a final line break spill over to a second page. CR, form feed, U+2028,
// NUL and a byte-order mark stay inside their line.
TEST_F(RetrievalTest, PlaintextBecomesLinesAndPages) {
  struct {
    const char* name;
    std::string plaintext;
    std::vector<std::vector<std::string>> pages;
  } cases[] = {
      {"empty plaintext", "", {{"\n"}}},
      {"25 lines", numbered_text(25), {numbered_lines(1, 25)}},
      {"25 lines and a final line break", numbered_text(25, true), {numbered_lines(1, 25), {"\n"}}},
      {"26 lines", numbered_text(26), {numbered_lines(1, 25), numbered_lines(26, 26)}},
      {"50 lines", numbered_text(50), {numbered_lines(1, 25), numbered_lines(26, 50)}},
      {"CR LF line ends", "first\r\nsecond\r\n", {{"first\r\n", "second\r\n", "\n"}}},
      {"empty lines and other separators",
       "a\n\n\x0c"
       "b\xe2\x80\xa8"
       "c\rd\n",
       {{"a\n", "\n",
         "\x0c"
         "b\xe2\x80\xa8"
         "c\rd\n",
         "\n"}}},
      {"byte-order mark",
       "\xef\xbb\xbf"
       "first\nsecond",
       {{"\xef\xbb\xbf"
         "first\n",
         "second\n"}}},
      {"NUL characters",
       std::string("a\0b\n\0", 5),
       {{std::string("a\0b\n", 4), std::string("\0\n", 2)}}},
  };
  std::vector<std::string> plaintexts;
  for (const auto& c : cases) plaintexts.push_back(c.plaintext);
  // One run of the tool makes all bodies, in the order of `cases`, so bodies[i] belongs to
  // cases[i].
  const std::vector<std::string> bodies = maker().bodies(key(), plaintexts);

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(open_transcript("ABCDE12345", key(), bodies[i]));
    const viewer::Pages& pages = gui->pages.read();
    // Fatal, because the loop below indexes the expected pages by the real page count.
    ASSERT_EQ(pages.size(), c.pages.size());
    for (std::size_t k = 0; k < pages.size(); ++k) {
      const std::vector<std::string_view> lines = pages.lines(k);
      // The lines are views into the stored text and are copied into strings here, so that they
      // compare by content, NUL bytes included.
      EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()), c.pages[k]) << "page " << k;
    }
    EXPECT_EQ(gui->page_num, 0u);
    EXPECT_EQ(shown(), joined(c.pages[0]));
    // Leaves the transcript only after the checks above, as Home removes the pages that `pages`
    // refers to.
    root->call({gui->btn_clear_document_widgets, "invoke"});
    update();
  }
}

TEST_F(RetrievalTest, TheSameCodeAgainAfterHomeFetchesAnewAndShowsPageZero) {
  const std::vector<std::string> bodies =
      maker().bodies(key(), {numbered_text(120), "a second transcript\nof two lines"});
  ASSERT_NO_FATAL_FAILURE(open_transcript("ABCDE12345", key(), bodies[0]));
  for (int i = 0; i < 3; ++i) root->call({gui->btn_next, "invoke"});
  ASSERT_EQ(gui->page_num, 3u);
  ASSERT_EQ(shown(), joined(numbered_lines(76, 100)));
  root->call({gui->btn_clear_document_widgets, "invoke"});
  update();
  EXPECT_EQ(gui->page_num, 3u) << "Home leaves the page number alone";
  // Besides checking the first fetch, this marks it as seen, so the count after the second Enter
  // is again 1.
  ASSERT_EQ(new_requests().size(), 1u);

  // The same transcript code now answers with another text: what is shown comes from the new
  // reply, not from anything kept of the first.
  ASSERT_NO_FATAL_FAILURE(open_transcript("ABCDE12345", key(), bodies[1]));
  EXPECT_EQ(new_requests().size(), 1u);
  EXPECT_EQ(gui->page_num, 0u);
  EXPECT_EQ(gui->pages.read().size(), 1u);
  // The text sent has no final line break; the one at the end was added to its last line.
  EXPECT_EQ(shown(), "a second transcript\nof two lines\n");
}

// Guards against resources that pile up as screens are rebuilt. Widgets may accumulate by a known
// number in each cycle, while named fonts and menus must stay exactly as they were before the
// first Enter.
TEST_F(RetrievalTest, EnterAndHomeAgainAndAgainMakeNoNewFontOrMenu) {
  // Every widget of class Menu in the window, wherever it sits.
  const std::function<std::vector<std::string>(const std::string&)> menus_under =
      [&](const std::string& parent) {
        std::vector<std::string> menus;
        for (const std::string& child : children(parent)) {
          if (text({"winfo", "class", child}) == "Menu") menus.push_back(child);
          // Goes down into every child, menus included, so a menu nested in another widget is
          // found as well. The lambda is held in a std::function because it has to call itself by
          // name.
          for (std::string& menu : menus_under(child)) menus.push_back(std::move(menu));
        }
        return menus;
      };
  const auto font_names = [&] {
    std::vector<std::string> names = list({"font", "names"});
    // Sorted so that only the set of names counts, not the order in which Tk lists them.
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> fonts = font_names();
  // The paste menu is the only one at the start, which makes the later comparisons meaningful.
  ASSERT_EQ(menus_under(tk::MainWindow::path), std::vector<std::string>{gui->context_menu_paste});

  const std::string body = maker().body(key(), numbered_text(30));
  for (int cycle = 1; cycle <= 3; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ASSERT_NO_FATAL_FAILURE(open_transcript("ABCDE12345", key(), body));
    EXPECT_EQ(font_names(), fonts) << "after Enter";
    EXPECT_EQ(menus_under(tk::MainWindow::path), std::vector<std::string>{gui->context_menu_paste})
        << "after Enter";
    root->call({gui->btn_clear_document_widgets, "invoke"});
    update();
    EXPECT_EQ(font_names(), fonts) << "after Home";
    EXPECT_EQ(menus_under(tk::MainWindow::path), std::vector<std::string>{gui->context_menu_paste})
        << "after Home";
  }
  // The first form has 5 widgets, and each cycle adds 4 for the transcript and 5 for the new form:
  // 5 + 3 * 9 = 32.
  EXPECT_EQ(children(gui->frame).size(), 5u + 3 * (4 + 5)) << "every screen built is kept";
}

// The counterpart to the refused documents: unknown members and white space are tolerated, and
// only the "key" at the top level counts, even after a nested one. The stamps 0 and 4102444800
// open too, so a token's age must not be checked against the clock.
TEST_F(RetrievalTest, TokenDocumentsThatOpen) {
  const std::string plaintext = "the transcript\nthat opens";
  const std::string token = maker().tokens(key(), {plaintext}).at(0);
  struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"other members around key",
       body_of_document(R"({"code":"ABCDE12345","pages":[1,2],"text":"not this",)"
                        R"("nested":{"key":"not a token"},"key":")" +
                        token + R"(","after":null})")},
      {"white space in the document and the body",
       " \n" + body_of_document("{ \"key\" :\t\"" + token + "\" }") + "\r\n"},
      {"token stamped in 1970", maker().bodies(key(), {plaintext}, 0).at(0)},
      {"token stamped in 2100", maker().bodies(key(), {plaintext}, 4102444800LL).at(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(open_transcript("ABCDE12345", key(), c.body));
    // The same text is expected for every row, since the rows differ only in how the token is
    // wrapped or stamped.
    EXPECT_EQ(shown(), "the transcript\nthat opens\n");
    EXPECT_EQ(gui->pages.read().size(), 1u);
    root->call({gui->btn_clear_document_widgets, "invoke"});
    update();
  }
}

}  // namespace
}  // namespace velmora_test
