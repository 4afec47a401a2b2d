// Starting the program: its window, its settings, the auto-close timer, how it ends, and what
// other clients of the display cannot do to it.

#include "app/startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "tests/gui_fixture.h"
#include "tests/process.h"

namespace velmora_test {
namespace {

using namespace std::chrono_literals;

// Starts the program in this process with every `after` call recorded before it is made.
struct RecordedStart {
  RecordedStart() {
    auto window = make_recording_main_window(boxes);
    window->call({"rename", "after", "::velmora_test_after"});
    window->create_named_command("after", [this, &window = *window](const tk::CommandCall& call) {
      std::vector<std::string> words;
      std::vector<tk::Word> forwarded;
      forwarded.emplace_back("::velmora_test_after");
      for (std::size_t i = 0; i < call.size(); ++i) {
        words.push_back(call.text(i));
        forwarded.emplace_back(call.object(i));
      }
      after_calls.push_back(words);
      call.set_result(window.call(std::span<const tk::Word>(forwarded)).text());
    });
    started = velmora::start(std::move(window));
  }
  // Gone from the display before the next test looks for windows.
  ~RecordedStart() {
    try {
      started.root->call({"destroy", "."});
      started.root->call({"update"});
    } catch (const tk::Error&) {
      // The test destroyed it already.
    }
  }

  std::vector<MessageBox> boxes;
  std::vector<std::vector<std::string>> after_calls;
  velmora::Started started;
};

TEST(Startup, WindowSettingsAndAutoCloseTimer) {
  RecordedStart start;
  const tk::MainWindow& root = *start.started.root;
  viewer::Gui& gui = *start.started.gui;

  EXPECT_EQ(velmora::auto_close_app_ms, 259200000);
  ASSERT_EQ(start.after_calls.size(), 1u);
  EXPECT_EQ(start.after_calls[0], (std::vector<std::string>{"259200000", "destroy", "."}));

  EXPECT_EQ(root.call({"wm", "title", "."}).text(), "Velmora");
  EXPECT_EQ(gui.adjustable_font_size_param, 0.021);
  EXPECT_EQ(gui.website_post_url, std::string(velmora::target_url));
}

TEST(Startup, FirstConfigureUsesTheReplacedFactor) {
  RecordedStart start;
  const tk::MainWindow& root = *start.started.root;
  viewer::Gui& gui = *start.started.gui;
  // Before the first event, the font still has its size from creation.
  EXPECT_EQ(root.call({"font", "configure", gui.label_size_changing_font, "-size"}).integer(), 11);
  ASSERT_TRUE(handle_events_until_shown_at(root, ".", 550, 550));
  const long long area = root.call({"winfo", "height", gui.frame}).integer();
  EXPECT_EQ(root.call({"font", "configure", gui.label_size_changing_font, "-size"}).integer(),
            static_cast<long long>(static_cast<double>(area) * 0.021));
}

TEST(Startup, TheTimerDestroysTheMainWindowAndEndsTheLoop) {
  RecordedStart start;
  const tk::MainWindow& root = *start.started.root;
  const std::vector<tk::Obj> timers = root.call({"after", "info"}).elements();
  ASSERT_EQ(timers.size(), 1u);
  const std::vector<tk::Obj> timer = root.call({"after", "info", timers[0]}).elements();
  ASSERT_EQ(timer.size(), 2u);
  EXPECT_EQ(timer[0].text(), "destroy .");
  EXPECT_EQ(timer[1].text(), "timer");

  // Fire it now: the loop then has no main window left and returns.
  root.call({"after", "cancel", timers[0]});
  root.call({"after", 0, timer[0]});
  root.run_event_loop();
  EXPECT_THROW(root.call({"winfo", "exists", "."}), tk::Error) << "the main window is gone";
}

TEST(Startup, UncaughtHandlerFailureGoesToStandardErrorAndTheLoopGoesOn) {
  RecordedStart start;
  const tk::MainWindow& root = *start.started.root;
  viewer::Gui& gui = *start.started.gui;
  root.call({"clipboard", "clear"});
  testing::internal::CaptureStderr();
  // Paste with nothing on the clipboard fails inside a handler that the loop runs.
  root.call({"after", 0, gui.context_menu_paste, "invoke", 0});
  root.call({"update"});
  const std::string reported = testing::internal::GetCapturedStderr();
  EXPECT_EQ(reported.rfind("velmora: ", 0), 0u) << reported;
  EXPECT_EQ(std::count(reported.begin(), reported.end(), '\n'), 1) << reported;
  EXPECT_EQ(root.call({"winfo", "exists", ".bgerrorDialog"}).integer(), 0);
  EXPECT_TRUE(start.boxes.empty());
  root.call({"after", 0, "set", "::alive", "1"});
  root.call({"update"});
  EXPECT_EQ(root.call({"set", "::alive"}).text(), "1");
}

// The real program, as a user starts it.
class Program : public ::testing::Test {
 protected:
  // Waits for a top-level window named exactly `name` to be on the screen; sets `id` to its
  // id.
  static ::testing::AssertionResult wait_for_window(const std::string& name, std::string& id) {
    return wait_until("a window named " + name + " on the screen", [&] {
      Finished found = run({"xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"});
      if (found.status != 0 || found.out.empty()) return false;
      id = found.out.substr(0, found.out.find('\n'));
      return true;
    });
  }
};

TEST_F(Program, OpensItsWindowAndExitsZeroWhenClosed) {
  Child program({VELMORA_PROGRAM});
  std::string window;
  ASSERT_TRUE(wait_for_window("Velmora", window));
  // The window manager may show the window before it has given it the size asked for.
  Finished info;
  EXPECT_TRUE(wait_until("the window at 550x550", [&] {
    info = run({"xwininfo", "-id", window});
    return info.out.find("Width: 550") != std::string::npos &&
           info.out.find("Height: 550") != std::string::npos;
  }));
  EXPECT_NE(info.out.find("Width: 550"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Height: 550"), std::string::npos) << info.out;

  // Through the window manager, as a user closes it. The manager may not have taken the
  // window over yet when it first shows, so ask again until the program ends.
  std::optional<Finished> finished;
  ASSERT_TRUE(wait_until("the program to end once its window is closed", [&] {
    run({"wmctrl", "-i", "-c", window});
    finished = program.wait_for(500ms);
    return finished.has_value();
  }));
  EXPECT_EQ(finished->status, 0) << finished->err;
  EXPECT_EQ(finished->err, "");
}

TEST_F(Program, AsksForItsSizeAndLeavesThePlaceToTheWindowManager) {
  Child program({VELMORA_PROGRAM});
  std::string window;
  ASSERT_TRUE(wait_for_window("Velmora", window));
  // A position given with the geometry goes to the window manager as a user or program
  // specified location in the size hints, which the manager then obeys.
  const Finished hints = run({"xprop", "-id", window, "WM_NORMAL_HINTS"});
  ASSERT_EQ(hints.status, 0) << hints.err;
  ASSERT_NE(hints.out.find("WM_NORMAL_HINTS(WM_SIZE_HINTS)"), std::string::npos) << hints.out;
  EXPECT_EQ(hints.out.find("location"), std::string::npos) << hints.out;
}

TEST_F(Program, WithoutADisplayReportsOneLineAndExitsOne) {
  Child program({VELMORA_PROGRAM}, environment_without({"DISPLAY"}));
  const auto finished = program.wait_for(10s);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->status, 1);
  EXPECT_EQ(finished->err.rfind("velmora: cannot start: ", 0), 0u) << finished->err;
  EXPECT_EQ(std::count(finished->err.begin(), finished->err.end(), '\n'), 1) << finished->err;
}

// What another Tk program on the same display tries: list the applications and send a script.
constexpr const char* kSender = R"(
wm withdraw .
set target [lindex $argv 0]
puts "listed [expr {[lsearch -exact [winfo interps] $target] >= 0}]"
if {[catch {send $target {set ::sent 1}} message]} {
  puts "refused"
} else {
  puts "accepted"
}
exit
)";

TEST_F(Program, AnswersNoScriptSentByAnotherClient) {
  // The same sender does reach an ordinary Tk program, so a refusal below is real.
  Child control({"wish", "-name", "velmora_control"}, std::nullopt, "wm title . velmora_control\n");
  std::string window;
  ASSERT_TRUE(wait_for_window("velmora_control", window));
  const std::string sender_script = std::string(kSender);
  Finished reached =
      run({"wish", "-name", "sender"}, 20s, "set argv velmora_control\n" + sender_script);
  ASSERT_NE(reached.out.find("accepted"), std::string::npos) << reached.out << reached.err;

  Child program({VELMORA_PROGRAM});
  ASSERT_TRUE(wait_for_window("Velmora", window));
  Finished refused = run({"wish", "-name", "sender"}, 20s, "set argv velmora\n" + sender_script);
  EXPECT_NE(refused.out.find("listed 0"), std::string::npos) << refused.out << refused.err;
  EXPECT_NE(refused.out.find("refused"), std::string::npos) << refused.out << refused.err;
  EXPECT_FALSE(program.wait_for(100ms)) << "the program must still be running";
}

}  // namespace
}  // namespace velmora_test
