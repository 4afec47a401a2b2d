// Faults of the peer: each ends as a failed request (no box) or a failed load ("Error
// retrieving transcript") within the time limit, and the window answers again afterwards with
// the code form as the reader left it.

#include <chrono>
#include <string>

#include "tests/gui_fixture.h"
#include "tests/road_support.h"

namespace velmora_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class PeerFaultTest : public GuiTest {
 protected:
  // Presses Enter from the event loop, as a click does, and returns how long the handler
  // took and what it wrote on standard error.
  std::pair<std::chrono::milliseconds, std::string> press_enter() {
    root->call({gui->entry_code, "delete", 0, "end"});
    root->call({gui->entry_code, "insert", 0, "AB12CD34EF"});
    root->call({gui->entry_access_password, "delete", 0, "end"});
    root->call({gui->entry_access_password, "insert", 0, key});
    testing::internal::CaptureStderr();
    const auto start = Clock::now();
    root->call({"after", 0, gui->btn_enter_code, "invoke"});
    root->call({"update"});
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return {took, testing::internal::GetCapturedStderr()};
  }

  // The window handles events again and shows the form with what was typed.
  void expect_form_as_typed() {
    root->call({"after", 0, "set", "::velmora_answered", "1"});
    root->call({"update"});
    EXPECT_EQ(text({"set", "::velmora_answered"}), "1");
    EXPECT_EQ(pack_slaves(gui->frame), gui->list_submit_widgets);
    EXPECT_EQ(text({gui->entry_code, "get"}), "AB12CD34EF");
    EXPECT_EQ(text({gui->entry_access_password, "get"}), key);
    EXPECT_TRUE(gui->pages.holds_no_value());
  }

  TestEndpoint endpoint;
  std::string key = make_key();
};

TEST_F(PeerFaultTest, BrokenRepliesEndAsFailedRequestsWithinTheLimit) {
  using Mode = EndpointReply::Mode;
  struct {
    const char* name;
    EndpointReply reply;
  } cases[] = {
      {"closes mid-reply", {.body = std::string(100000, 'x'), .mode = Mode::kCloseMidway}},
      {"wrong Content-Length", {.body = "\"short\"", .mode = Mode::kWrongLength}},
      {"stalls after the headers", {.body = "\"stalled\"", .mode = Mode::kStallAfterHeaders}},
      {"never answers", {.mode = Mode::kNoAnswer}},
      {"answers too late", {.body = "\"late\"", .delay = 5s}},
  };
  const auto limit = 1500ms;
  use_endpoint(*gui, endpoint, limit);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boxes.clear();
    endpoint.set_reply(c.reply);
    const auto [took, reported] = press_enter();
    EXPECT_TRUE(boxes.empty()) << boxes[0];
    EXPECT_NE(reported.find("velmora: HTTPS request failed"), std::string::npos) << reported;
    EXPECT_LT(took, limit + 1000ms);
    expect_form_as_typed();
  }
}

TEST_F(PeerFaultTest, HundredsOfMegabytesThatAreNoTokenEndAsAFailedLoad) {
  use_endpoint(*gui, endpoint, 25s);
  endpoint.set_reply({.mode = EndpointReply::Mode::kHuge, .huge_size = 300ull << 20});
  const auto [took, reported] = press_enter();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].message, "Error retrieving transcript");
  EXPECT_LT(took, 25s);
  EXPECT_EQ(reported, "");
  expect_form_as_typed();
}

TEST_F(PeerFaultTest, TheProgramsOwnLimitBoundsAStalledReply) {
  // The limits the program itself uses: 10 s to connect and 30 s for the whole request.
  gui->website_post_url = endpoint.url();
  gui->https_client = net::HttpsClient(endpoint.ca_path().string());
  endpoint.set_reply({.body = "\"stalled\"", .mode = EndpointReply::Mode::kStallAfterHeaders});
  const auto [took, reported] = press_enter();
  EXPECT_TRUE(boxes.empty());
  EXPECT_GE(took, 29s);
  EXPECT_LT(took, 32s);
  EXPECT_NE(reported.find("velmora: HTTPS request failed"), std::string::npos) << reported;
  expect_form_as_typed();
}

}  // namespace
}  // namespace velmora_test
