// The transcript screen: its layout, the page it shows, its defence against selecting and
// copying (driven with real keyboard and mouse input through the X server), paging with Prev
// and Next, and Home.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/gui_fixture.h"
#include "tests/process.h"
#include "tests/sample_text.h"
#include "viewer/pages.h"

// Last: Xlib's macros (None, Status, ...) would clash with names in the headers above.
#include <X11/Xlib.h>

namespace velmora_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

class TranscriptScreenTest : public GuiTest {
 protected:
  // Does what a successful Enter does once `plaintext` has been opened.
  void load(std::string plaintext) {
    gui->pages.set(viewer::Pages::from_text(std::move(plaintext)));
    gui->forget_widgets(gui->list_submit_widgets);
    gui->construct_displaying_document_widgets();
    gui->page_num = 0;
    gui->update_display();
    update();
  }

  // The text area's content without the final newline that a text widget always keeps.
  std::string shown() const { return text({gui->display, "get", "1.0", "end-1c"}); }
  std::string display_state() const { return text({gui->display, "cget", "-state"}); }
  std::vector<std::string> selection_ranges() const {
    return list({gui->display, "tag", "ranges", "sel"});
  }
  bool is_mapped(const std::string& widget) const {
    return integer({"winfo", "ismapped", widget}) == 1;
  }

  void set_clipboard(const std::string& content) const {
    root->call({"clipboard", "clear"});
    root->call({"clipboard", "append", "--", content});
  }
  // The clipboard's text, or nullopt when nobody holds it.
  std::optional<std::string> clipboard_text() const {
    try {
      return text({"clipboard", "get"});
    } catch (const tk::Error&) {
      return std::nullopt;
    }
  }
  // The text of the X selection `selection`, or nullopt when nobody holds it.
  std::optional<std::string> selection_text(const char* selection) const {
    try {
      return text({"selection", "get", "-selection", selection});
    } catch (const tk::Error&) {
      return std::nullopt;
    }
  }
};

// The four widgets of the screen as they must be packed, one row each.
struct PackedAs {
  const char* name;
  std::string viewer::Gui::*widget;
  const char* side;
  const char* padx;
  const char* pady;
  const char* fill;
  const char* expand;
  std::string viewer::Gui::*font;
};

TEST_F(TranscriptScreenTest, ScreenIsBuiltAndPackedInItsOrder) {
  load(numbered_text(3));

  EXPECT_THAT(pack_slaves(gui->frame), ElementsAre(gui->btn_prev, gui->btn_next,
                                                   gui->btn_clear_document_widgets, gui->display));
  EXPECT_THAT(gui->list_document_widgets, ElementsAre(gui->btn_prev, gui->btn_next, gui->display,
                                                      gui->btn_clear_document_widgets));

  const PackedAs packed[] = {
      {"Prev", &viewer::Gui::btn_prev, "left", "10", "0", "none", "0", &viewer::Gui::main_font},
      {"Next", &viewer::Gui::btn_next, "right", "10", "0", "none", "0", &viewer::Gui::main_font},
      {"Home", &viewer::Gui::btn_clear_document_widgets, "bottom", "0", "10", "none", "0",
       &viewer::Gui::smaller_font},
      // pack reports the pair "5 5" as 5.
      {"text area", &viewer::Gui::display, "top", "5", "5", "both", "1",
       &viewer::Gui::label_size_changing_font},
  };
  for (const PackedAs& row : packed) {
    SCOPED_TRACE(row.name);
    const std::string& widget = (*gui).*row.widget;
    EXPECT_EQ(text({"winfo", "parent", widget}), gui->frame);
    auto info = manager_info("pack", widget);
    EXPECT_EQ(info["-in"], gui->frame);
    EXPECT_EQ(info["-side"], row.side);
    EXPECT_EQ(info["-padx"], row.padx);
    EXPECT_EQ(info["-pady"], row.pady);
    EXPECT_EQ(info["-fill"], row.fill);
    EXPECT_EQ(info["-expand"], row.expand);
    EXPECT_EQ(info["-ipadx"], "0");
    EXPECT_EQ(info["-ipady"], "0");
    EXPECT_EQ(text({widget, "cget", "-font"}), (*gui).*row.font);
  }

  struct {
    std::string viewer::Gui::*button;
    const char* label;
  } buttons[] = {{&viewer::Gui::btn_prev, "Prev"},
                 {&viewer::Gui::btn_next, "Next"},
                 {&viewer::Gui::btn_clear_document_widgets, "Home"}};
  for (const auto& button : buttons) {
    SCOPED_TRACE(button.label);
    EXPECT_EQ(text({"winfo", "class", (*gui).*button.button}), "Button");
    EXPECT_EQ(text({(*gui).*button.button, "cget", "-text"}), button.label);
  }

  const std::string& display = gui->display;
  EXPECT_EQ(text({"winfo", "class", display}), "Text");
  struct {
    const char* option;
    std::string value;
  } options[] = {
      {"-background", "#414141"},
      {"-foreground", "#b8b8b9"},
      {"-borderwidth", "1"},
      {"-relief", "solid"},
      {"-height", "27"},
      {"-width", "100"},
      // A selection, if one is made, looks exactly like unselected text.
      {"-selectforeground", text({display, "cget", "-foreground"})},
      {"-selectbackground", text({display, "cget", "-background"})},
      {"-exportselection", "0"},
      {"-cursor", "arrow"},
      {"-state", "disabled"},
  };
  for (const auto& option : options) {
    EXPECT_EQ(text({display, "cget", option.option}), option.value) << option.option;
  }
}

TEST_F(TranscriptScreenTest, HomeStaysVisibleWhenTheWindowIsLow) {
  load(numbered_text(40));
  struct {
    int window_height;
    bool text_area_shrinks;
  } cases[] = {{550, false}, {300, true}, {200, true}, {150, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("window height " + std::to_string(c.window_height));
    root->call({"wm", "geometry", tk::MainWindow::path, "550x" + std::to_string(c.window_height)});
    ASSERT_TRUE(handle_events_until_shown_at(*root, tk::MainWindow::path, 550, c.window_height));

    auto y = [this](const std::string& w) { return integer({"winfo", "y", w}); };
    auto x = [this](const std::string& w) { return integer({"winfo", "x", w}); };
    auto height = [this](const std::string& w) { return integer({"winfo", "height", w}); };
    auto width = [this](const std::string& w) { return integer({"winfo", "width", w}); };
    auto req_height = [this](const std::string& w) { return integer({"winfo", "reqheight", w}); };
    auto req_width = [this](const std::string& w) { return integer({"winfo", "reqwidth", w}); };
    const std::string& home = gui->btn_clear_document_widgets;
    const std::string& display = gui->display;
    const long long frame_height = height(gui->frame);

    // Too low for the text area's request, it gets less than it asks for...
    EXPECT_EQ(height(display) < req_height(display), c.text_area_shrinks)
        << height(display) << " of " << req_height(display);
    // ...while Home keeps its size and sits 10 pixels above the bottom of the main area.
    EXPECT_TRUE(is_mapped(home));
    EXPECT_EQ(height(home), req_height(home));
    EXPECT_EQ(y(home) + height(home) + 10, frame_height);
    // The text area takes what is left above Home, 5 pixels in from each side.
    EXPECT_TRUE(is_mapped(display));
    EXPECT_EQ(y(display), 5);
    EXPECT_EQ(y(display) + height(display) + 5 + 10, y(home));
    EXPECT_EQ(x(display), x(gui->btn_prev) + width(gui->btn_prev) + 10 + 5);
    EXPECT_EQ(x(display) + width(display) + 5 + 10, x(gui->btn_next));
    // Prev and Next keep their sizes in columns along the edges.
    for (const std::string& button : {gui->btn_prev, gui->btn_next}) {
      EXPECT_EQ(width(button), req_width(button)) << button;
      EXPECT_EQ(height(button), req_height(button)) << button;
    }
    EXPECT_EQ(x(gui->btn_prev), 10);
    EXPECT_EQ(x(gui->btn_next) + width(gui->btn_next) + 10, width(gui->frame));
  }
}

TEST_F(TranscriptScreenTest, ShowsExactlyTheLinesOfThePage) {
  struct {
    const char* name;
    std::string plaintext;
    int next_presses;
    std::string expected;
  } cases[] = {
      {"first of two pages", numbered_text(30), 0, numbered_page(1, 25)},
      {"last, shorter page after a full one", numbered_text(30), 1, numbered_page(26, 30)},
      {"middle page", numbered_text(60), 1, numbered_page(26, 50)},
      {"one page", "one\ntwo", 0, "one\ntwo\n"},
      {"empty plaintext: one empty line", "", 0, "\n"},
      {"empty lines are kept", "\n\n", 0, "\n\n\n"},
      {"a final newline ends in an empty line", "a\n", 0, "a\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load(c.plaintext);
    for (int i = 0; i < c.next_presses; ++i) root->call({gui->btn_next, "invoke"});
    EXPECT_EQ(shown(), c.expected);
    // The widget's own final newline comes after the page's last line break.
    EXPECT_EQ(text({gui->display, "get", "1.0", "end"}), c.expected + "\n");
    EXPECT_EQ(display_state(), "disabled");
  }
  EXPECT_THAT(boxes, IsEmpty());
}

TEST_F(TranscriptScreenTest, TextAreaBindsEveryDroppingEventOnItsOwnTag) {
  load(numbered_text(3));
  // On the widget's own tag, which Tk serves before the class "Text": every sequence on
  // which a selection is dropped, and Tk's copy and cut events, in Tk's own spelling.
  EXPECT_THAT(list({"bindtags", gui->display}),
              ElementsAre(gui->display, "Text", tk::MainWindow::path, "all"));
  EXPECT_THAT(list({"bind", gui->display}),
              ::testing::UnorderedElementsAre(
                  "<ButtonRelease-1>", "<Leave>", "<Control-Key-c>", "<Control-Key-C>",
                  "<Control-Key-x>", "<Control-Key-X>", "<Shift-Key-Left>", "<Shift-Key-Up>",
                  "<Shift-Key-Right>", "<Shift-Key-Down>", "<Shift-Key-Home>", "<Shift-Key-End>",
                  "<Shift-Key-Next>", "<Shift-Key-Prior>", "<<Copy>>", "<<Cut>>"));
}

TEST_F(TranscriptScreenTest, UpdateWithNothingLoadedLeavesTheTextAreaAlone) {
  ASSERT_TRUE(gui->pages.holds_no_value());
  gui->forget_widgets(gui->list_submit_widgets);
  gui->construct_displaying_document_widgets();
  // A new text area is empty and can take text until the first update.
  EXPECT_EQ(shown(), "");
  EXPECT_EQ(display_state(), "normal");

  const char* states[] = {"normal", "disabled"};
  for (const char* state : states) {
    SCOPED_TRACE(state);
    root->call({gui->display, "configure", "-state", "normal"});
    root->call({gui->display, "delete", "1.0", "end"});
    root->call({gui->display, "insert", "1.0", "marker"});
    root->call({gui->display, "configure", "-state", state});
    gui->update_display();
    EXPECT_EQ(shown(), "marker");
    EXPECT_EQ(display_state(), state);
  }
}

TEST_F(TranscriptScreenTest, OutsideTextIsShownAsItCameAndNeverEvaluated) {
  int probe_calls = 0;
  root->create_named_command("velmora_probe",
                             [&probe_calls](const tk::CommandCall&) { ++probe_calls; });
  root->call({"set", "::velmora_value", "substituted"});
  const std::string lines[] = {
      "[velmora_probe]",
      "[exit 3]",
      "$::velmora_value ${::velmora_value}",
      "{",
      "}",
      "\\",
      "\\n \\x41 \\u0041",
      "%W %h %X %Y %%",
      "\ttab\tseparated\t",
      "carriage\rreturn\r",
      std::string("nul\0inside", 10),
      "\xF0\x9F\x98\x80 U+1F600, \xF0\x9D\x84\x9E U+1D11E, \xF4\x8F\xBF\xBF U+10FFFF",
      "\xEF\xBF\xBF U+FFFF, \xC3\xA9 U+E9, \xE2\x80\xAE U+202E",
      "\"quoted\" ; set x 1",
  };
  std::string plaintext;
  std::string expected;
  for (const std::string& line : lines) {
    if (!plaintext.empty()) plaintext += "\n";
    plaintext += line;
    expected += line + "\n";
  }
  load(plaintext);
  EXPECT_EQ(shown(), expected);
  EXPECT_EQ(probe_calls, 0);
  EXPECT_EQ(text({"set", "::velmora_value"}), "substituted");
  EXPECT_EQ(text({"info", "exists", "::x"}), "0");
}

// Real keyboard and mouse input: xdotool feeds the X server (XTEST), which delivers the
// events to the window that has the focus or the pointer, as for a user.
class RealInputTest : public TranscriptScreenTest {
 protected:
  void SetUp() override {
    TranscriptScreenTest::SetUp();
    // Every key release and button press or release that Tk handles, in order: an input's
    // handlers have run once it is recorded. The "all" tag comes last for every widget, after
    // their own bindings, and no binding here stops these events before it.
    root->call({"set", "::velmora_test_input", ""});
    root->call({"bind", "all", "<KeyRelease>", "+lappend ::velmora_test_input %K"});
    root->call({"bind", "all", "<ButtonPress>", "+lappend ::velmora_test_input press-%b"});
    root->call({"bind", "all", "<ButtonRelease>", "+lappend ::velmora_test_input release-%b"});
  }

  // Maps and raises the main window and waits until the text area can be seen.
  void show_window() {
    root->call({"wm", "deiconify", tk::MainWindow::path});
    root->call({"raise", tk::MainWindow::path});
    if (auto shown = wait_for_main_window(); !shown) throw std::runtime_error(shown.message());
    if (auto shown = wait_for_viewable(gui->display); !shown) {
      throw std::runtime_error(shown.message());
    }
  }

  // Gives `widget` the keyboard focus and checks that the X server agrees: a key event that
  // goes elsewhere would test nothing.
  void force_focus(const std::string& widget) {
    const ::testing::AssertionResult focused =
        wait_for("the keyboard focus on " + widget + ", for the X server too", [&] {
          root->call({"focus", "-force", widget});
          return text({"focus"}) == widget && x_focus_is_ours();
        });
    if (!focused) throw std::runtime_error(focused.message());
  }

  // Runs xdotool with `args` while Tk handles its events, then handles events until Tk has
  // handled the key releases and button events that it sent.
  void xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    root->call({"set", "::velmora_test_input", ""});
    Child child(argv);
    std::optional<Finished> finished;
    const ::testing::AssertionResult ended = wait_for("xdotool " + args.front() + " to end", [&] {
      finished = child.wait_for(5ms);
      return finished.has_value();
    });
    if (!ended || finished->status != 0) {
      throw std::runtime_error("xdotool " + args.front() +
                               " failed: " + (finished ? finished->err : ended.message()));
    }
    const std::size_t expected = input_events_of(args);
    const ::testing::AssertionResult handled =
        wait_for("Tk to handle the " + std::to_string(expected) + " input event(s) of xdotool " +
                     args.front(),
                 [&] {
                   return list({"set", "::velmora_test_input"}).size() >= expected;
                 });
    if (!handled) throw std::runtime_error(handled.message());
  }

  // Moves the pointer onto the character at `index` of the text area, near its left edge.
  void move_pointer_to(const std::string& index) {
    const std::vector<std::string> box = list({gui->display, "bbox", index});
    if (box.size() != 4) throw std::runtime_error("character " + index + " is not visible");
    const long long x = integer({"winfo", "rootx", gui->display}) + std::stoll(box[0]) + 1;
    const long long y =
        integer({"winfo", "rooty", gui->display}) + std::stoll(box[1]) + std::stoll(box[3]) / 2;
    move_pointer(x, y);
  }

  void click_centre_of(const std::string& widget) {
    const long long x =
        integer({"winfo", "rootx", widget}) + integer({"winfo", "width", widget}) / 2;
    const long long y =
        integer({"winfo", "rooty", widget}) + integer({"winfo", "height", widget}) / 2;
    move_pointer(x, y);
    xdotool({"click", "1"});
  }

  // Moves the pointer to (x, y) of the screen and waits until Tk sees it there and has handled
  // the motion.
  void move_pointer(long long x, long long y) {
    xdotool({"mousemove", std::to_string(x), std::to_string(y)});
    const std::vector<std::string> target = {std::to_string(x), std::to_string(y)};
    const ::testing::AssertionResult arrived =
        wait_for("the pointer at " + target[0] + "," + target[1], [&] {
          return list({"winfo", "pointerxy", tk::MainWindow::path}) == target;
        });
    if (!arrived) throw std::runtime_error(arrived.message());
    handle_events_sent_so_far(*root);
  }

 private:
  // How many key releases and button events xdotool sends for `args`: one release for each
  // key of each combination ("ctrl+c" is two keys), one a character typed (the texts typed
  // here need no Shift), and a press and a release for a click.
  static std::size_t input_events_of(const std::vector<std::string>& args) {
    const std::string& command = args.front();
    if (command == "click") return 2;
    if (command == "mousedown" || command == "mouseup") return 1;
    if (command == "type") return args.back().size();
    if (command == "key") {
      std::size_t keys = 0;
      for (std::size_t i = 1; i < args.size(); ++i) {
        keys += 1 + static_cast<std::size_t>(std::count(args[i].begin(), args[i].end(), '+'));
      }
      return keys;
    }
    return 0;
  }

  // Whether the X input focus is on the main window's wrapper, the parent of ".".
  bool x_focus_is_ours() const {
    const Finished focus = run({"xdotool", "getwindowfocus"});
    if (focus.status != 0) return false;
    const unsigned long focus_id = std::stoul(focus.out);
    const unsigned long toplevel_id = std::stoul(text({"winfo", "id", "."}), nullptr, 16);
    if (focus_id == toplevel_id) return true;
    const Finished tree = run({"xwininfo", "-tree", "-id", std::to_string(toplevel_id)});
    const std::string marker = "Parent window id: ";
    const std::size_t at = tree.out.find(marker);
    if (at == std::string::npos) return false;
    return std::stoul(tree.out.substr(at + marker.size()), nullptr, 16) == focus_id;
  }
};

TEST_F(RealInputTest, TypingChangesNothing) {
  const std::string page = "first line\nsecond line\n";
  load("first line\nsecond line");
  show_window();
  set_clipboard("pasted");
  force_focus(gui->display);
  const std::string typed = "typed text";
  xdotool({"type", "--delay", "5", typed});
  xdotool({"key", "Return", "BackSpace", "Delete", "space", "ctrl+v", "shift+Insert", "ctrl+h",
           "ctrl+d", "ctrl+k", "ctrl+o", "ctrl+t", "Insert"});
  EXPECT_EQ(text({"focus"}), gui->display);
  EXPECT_EQ(shown(), page);
  // Disabled: Tk takes no insertion and draws no insertion cursor.
  EXPECT_EQ(display_state(), "disabled");

  // The same keys do reach the text area: with the state a fresh text area has, they type.
  root->call({gui->display, "configure", "-state", "normal"});
  root->call({gui->display, "mark", "set", "insert", "1.0"});
  force_focus(gui->display);
  xdotool({"type", "--delay", "5", typed});
  EXPECT_EQ(shown(), typed + page);
}

// How a user may try to select page text, given as steps.
enum class Action { kMoveTo, kPress, kRelease, kKey, kProbe };
struct Step {
  Action action;
  const char* argument = "";
};
struct SelectWay {
  const char* name;
  std::vector<Step> steps;
  bool uses_mouse;
  // Whether, on the guarded text area, the selection is still there when the gesture ends.
  bool selection_survives_gesture;
};

// How a user may try to copy or cut: keys typed through the X server, or an event that Tk
// generates itself.
struct CopyWay {
  const char* name;
  std::vector<std::string> keys;
  const char* generated;
  // The keysym Tk must see, proving the key arrived as meant (nullptr for generated events).
  const char* keysym;
};

std::vector<SelectWay> select_ways() {
  using A = Action;
  return {
      {"drag with button 1",
       {{A::kMoveTo, "1.0"}, {A::kPress}, {A::kMoveTo, "1.14"}, {A::kProbe}, {A::kRelease}},
       true,
       false},
      {"double click",
       {{A::kMoveTo, "2.2"}, {A::kPress}, {A::kRelease}, {A::kPress}, {A::kProbe}, {A::kRelease}},
       true,
       false},
      {"triple click",
       {{A::kMoveTo, "3.3"},
        {A::kPress},
        {A::kRelease},
        {A::kPress},
        {A::kRelease},
        {A::kPress},
        {A::kProbe},
        {A::kRelease}},
       true,
       false},
      {"Shift+Right", {{A::kKey, "shift+Right"}, {A::kProbe}}, false, true},
      {"Shift+End", {{A::kKey, "shift+End"}, {A::kProbe}}, false, true},
      {"Ctrl+/ (select all)", {{A::kKey, "ctrl+slash"}, {A::kProbe}}, false, true},
  };
}

std::vector<CopyWay> copy_ways() {
  return {
      {"Ctrl+C", {"ctrl+c"}, nullptr, "c"},
      {"Ctrl+X", {"ctrl+x"}, nullptr, "x"},
      {"Ctrl+C with Caps Lock", {"Caps_Lock", "ctrl+c", "Caps_Lock"}, nullptr, "C"},
      {"Ctrl+X with Caps Lock", {"Caps_Lock", "ctrl+x", "Caps_Lock"}, nullptr, "X"},
      {"Control-Insert", {"ctrl+Insert"}, nullptr, "Insert"},
      {"Shift-Delete", {"shift+Delete"}, nullptr, "Delete"},
      {"Ctrl+W", {"ctrl+w"}, nullptr, "w"},
      {"F16", {"F16"}, nullptr, "F16"},
      {"F20", {"F20"}, nullptr, "F20"},
      {"<<Copy>> generated", {}, "<<Copy>>", nullptr},
      {"<<Cut>> generated", {}, "<<Cut>>", nullptr},
      {"Ctrl+C generated", {}, "<Control-Key-c>", nullptr},
      {"Ctrl+C with Caps Lock generated", {}, "<Control-Lock-Key-C>", nullptr},
  };
}

constexpr const char* kSentinel = "sentinel: the clipboard's own text";
constexpr const char* kCopyPage = "alpha bravo charlie delta\nsecond line of the page\nthird line";

// What one select-then-copy attempt left behind.
struct Attempt {
  std::string selected_at_probe;
  std::optional<std::string> primary_at_probe;
  std::string selected_before_copy;
  std::optional<std::string> clipboard_after;
  std::optional<std::string> primary_after;
  std::string shown_after;
  std::vector<std::string> selection_after;
  std::string state_after;
  std::vector<std::string> keysyms;
};

// Binds keysyms that the X server's keymap lacks to free keycodes while it lives, so that
// xdotool types them as ordinary keys. (For a keysym without a key, xdotool maps one only for
// the moment of the key press; a client that reads the event later sees no keysym.)
class ExtraKeysyms {
 public:
  explicit ExtraKeysyms(const std::vector<std::string>& names) : display_(XOpenDisplay(nullptr)) {
    if (!display_) throw std::runtime_error("cannot open the X display");
    int min_keycode = 0, max_keycode = 0, per_keycode = 0;
    XDisplayKeycodes(display_.get(), &min_keycode, &max_keycode);
    const int count = max_keycode - min_keycode + 1;
    const std::unique_ptr<KeySym, XFreeDeleter> map(XGetKeyboardMapping(
        display_.get(), static_cast<KeyCode>(min_keycode), count, &per_keycode));
    int next = 0;
    for (const std::string& name : names) {
      const KeySym keysym = XStringToKeysym(name.c_str());
      if (keysym == NoSymbol) throw std::runtime_error("no keysym " + name);
      if (XKeysymToKeycode(display_.get(), keysym) != 0) continue;
      auto is_free = [&](int index) {
        for (int k = 0; k < per_keycode; ++k) {
          if (map.get()[index * per_keycode + k] != NoSymbol) return false;
        }
        return true;
      };
      while (next < count && !is_free(next)) ++next;
      if (next == count) throw std::runtime_error("no free keycode for " + name);
      KeySym one = keysym;
      const int keycode = min_keycode + next++;
      XChangeKeyboardMapping(display_.get(), keycode, 1, &one, 1);
      bound_.push_back(keycode);
    }
    XSync(display_.get(), False);
  }
  ExtraKeysyms(const ExtraKeysyms&) = delete;
  ExtraKeysyms& operator=(const ExtraKeysyms&) = delete;
  ~ExtraKeysyms() {
    for (int keycode : bound_) {
      KeySym nothing = NoSymbol;
      XChangeKeyboardMapping(display_.get(), keycode, 1, &nothing, 1);
    }
    XSync(display_.get(), False);
  }

 private:
  struct DisplayCloser {
    void operator()(Display* display) const noexcept { XCloseDisplay(display); }
  };
  struct XFreeDeleter {
    void operator()(KeySym* data) const noexcept { XFree(data); }
  };
  std::unique_ptr<Display, DisplayCloser> display_;
  std::vector<int> bound_;
};

class CopyPreventionTest : public RealInputTest {
 protected:
  void SetUp() override {
    // Before Tk reads the keymap.
    extra_keysyms_ = std::make_unique<ExtraKeysyms>(std::vector<std::string>{"F16", "F20"});
    RealInputTest::SetUp();
    load(kCopyPage);
    show_window();
    page = shown();
  }

  // Takes the text area's own binding tag away and lets it export its selection: a plain text
  // widget, on which the same input must copy.
  void strip_guards() {
    root->call({"bindtags", gui->display, "Text . all"});
    root->call({gui->display, "configure", "-exportselection", 1});
    root->call({"bind", "all", "<KeyPress>", "+lappend ::velmora_keysyms %K"});
  }

  Attempt attempt(const SelectWay& select, const CopyWay& copy) {
    root->call({gui->display, "tag", "remove", "sel", "1.0", "end"});
    root->call({gui->display, "mark", "set", "insert", "1.0"});
    root->call({"selection", "clear", "-selection", "PRIMARY"});
    root->call({"set", "::velmora_keysyms", ""});
    set_clipboard(kSentinel);
    if (select.uses_mouse) wait_out_multi_click();
    force_focus(gui->display);

    Attempt result;
    for (const Step& step : select.steps) {
      switch (step.action) {
        case Action::kMoveTo:
          move_pointer_to(step.argument);
          break;
        case Action::kPress:
          xdotool({"mousedown", "1"});
          break;
        case Action::kRelease:
          xdotool({"mouseup", "1"});
          last_release_ = std::chrono::steady_clock::now();
          break;
        case Action::kKey:
          xdotool({"key", step.argument});
          break;
        case Action::kProbe:
          result.selected_at_probe = selected();
          result.primary_at_probe = selection_text("PRIMARY");
          break;
      }
    }
    result.selected_before_copy = selected();

    force_focus(gui->display);
    root->call({"set", "::velmora_keysyms", ""});
    if (copy.generated != nullptr) {
      root->call({"event", "generate", gui->display, copy.generated});
      update();
    } else {
      std::vector<std::string> args = {"key"};
      args.insert(args.end(), copy.keys.begin(), copy.keys.end());
      xdotool(args);
    }
    result.clipboard_after = clipboard_text();
    result.primary_after = selection_text("PRIMARY");
    result.shown_after = shown();
    result.selection_after = selection_ranges();
    result.state_after = display_state();
    result.keysyms = list({"set", "::velmora_keysyms"});
    return result;
  }

  // Whether `text` is any part of the page.
  bool is_page_text(const std::optional<std::string>& text) const {
    return text && !text->empty() && page.find(*text) != std::string::npos;
  }

  std::string page;

 private:
  std::string selected() const {
    if (selection_ranges().empty()) return "";
    return text({gui->display, "get", "sel.first", "sel.last"});
  }

  // Tk counts presses less than its multi-click time apart as one double or triple click;
  // each gesture starts afresh.
  void wait_out_multi_click() {
    const auto ready = last_release_ + 700ms;
    const auto now = std::chrono::steady_clock::now();
    if (now < ready) std::this_thread::sleep_for(ready - now);
  }

  std::chrono::steady_clock::time_point last_release_{};
  std::unique_ptr<ExtraKeysyms> extra_keysyms_;
};

TEST_F(CopyPreventionTest, NoWayOfSelectingAndCopyingReachesTheClipboard) {
  for (const SelectWay& select : select_ways()) {
    for (const CopyWay& copy : copy_ways()) {
      SCOPED_TRACE(std::string(select.name) + " then " + copy.name);
      const Attempt a = attempt(select, copy);
      // The gesture did select; a selection never becomes PRIMARY.
      EXPECT_FALSE(a.selected_at_probe.empty());
      EXPECT_FALSE(is_page_text(a.primary_at_probe)) << *a.primary_at_probe;
      EXPECT_EQ(!a.selected_before_copy.empty(), select.selection_survives_gesture)
          << "selected: \"" << a.selected_before_copy << "\"";

      EXPECT_EQ(a.clipboard_after, kSentinel);
      EXPECT_EQ(a.shown_after, page);
      EXPECT_THAT(a.selection_after, IsEmpty());
      EXPECT_EQ(a.state_after, "disabled");
      EXPECT_FALSE(is_page_text(a.primary_after)) << *a.primary_after;
    }
  }
}

TEST_F(CopyPreventionTest, WithoutItsGuardsTheSameInputCopies) {
  strip_guards();
  for (const SelectWay& select : select_ways()) {
    for (const CopyWay& copy : copy_ways()) {
      SCOPED_TRACE(std::string(select.name) + " then " + copy.name);
      const Attempt a = attempt(select, copy);
      ASSERT_FALSE(a.selected_at_probe.empty());
      EXPECT_EQ(a.primary_at_probe, a.selected_at_probe);
      ASSERT_FALSE(a.selected_before_copy.empty());
      EXPECT_EQ(a.clipboard_after, a.selected_before_copy);
      // Disabled, so even a cut takes nothing away.
      EXPECT_EQ(a.shown_after, page);
      if (copy.keysym != nullptr) {
        EXPECT_THAT(a.keysyms, ::testing::Contains(copy.keysym));
      }
    }
  }
}

TEST_F(CopyPreventionTest, AShiftSelectionHoldsOnlyTheLastKeysStep) {
  // A full page whose lines wrap, so that it is taller than the text area and Shift+Next and
  // Shift+Prior have somewhere to go.
  std::string long_page;
  for (int k = 1; k <= 25; ++k) {
    if (k > 1) long_page += "\n";
    long_page += "line " + std::to_string(k) + " " + std::string(300, static_cast<char>('a' + k));
  }
  gui->pages.set(viewer::Pages::from_text(long_page));
  gui->update_display();
  // Each row starts where its key moves the insertion cursor at least once; later presses
  // may find it at the end of its way.
  const struct {
    const char* keysym;
    const char* start;
  } cases[] = {
      {"Left", "2.5"}, {"Right", "2.5"}, {"Up", "3.5"},   {"Down", "1.5"},
      {"Home", "2.5"}, {"End", "2.5"},   {"Next", "1.5"}, {"Prior", "25.5"},
  };
  // Every key that reaches the window, after the text area's own bindings and its class's.
  root->call({"bind", "all", "<KeyPress>", "+lappend ::velmora_keysyms %K"});
  const auto insert = [&] { return text({gui->display, "index", "insert"}); };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("Shift+") + c.keysym + " from " + c.start);
    root->call({gui->display, "tag", "remove", "sel", "1.0", "end"});
    root->call({gui->display, "mark", "set", "insert", c.start});
    root->call({gui->display, "see", "insert"});
    force_focus(gui->display);
    for (int press = 1; press <= 3; ++press) {
      SCOPED_TRACE("press " + std::to_string(press));
      const std::string before = insert();
      root->call({"set", "::velmora_keysyms", ""});
      xdotool({"key", std::string("shift+") + c.keysym});
      ASSERT_TRUE(wait_for(std::string("the key ") + c.keysym, [&] {
        const std::vector<std::string> keys = list({"set", "::velmora_keysyms"});
        return std::find(keys.begin(), keys.end(), c.keysym) != keys.end();
      }));
      const std::string after = insert();
      if (press == 1) {
        ASSERT_NE(after, before) << "the key did not move the insertion cursor";
      }
      std::vector<std::string> step;
      if (after != before) {
        const bool backwards = integer({gui->display, "compare", after, "<", before}) == 1;
        step = backwards ? std::vector<std::string>{after, before}
                         : std::vector<std::string>{before, after};
      }
      EXPECT_EQ(selection_ranges(), step);
    }
    EXPECT_EQ(shown(), long_page + "\n");
    EXPECT_EQ(display_state(), "disabled");
  }
}

TEST_F(CopyPreventionTest, ThePointerLeavingTheTextAreaDropsTheSelection) {
  move_pointer_to("1.0");
  force_focus(gui->display);
  root->call({gui->display, "mark", "set", "insert", "1.0"});
  xdotool({"key", "shift+End"});
  ASSERT_TRUE(wait_for("Shift+End to select the first line", [&] {
    return selection_ranges() == std::vector<std::string>{"1.0", "1.25"};
  }));
  const std::string& prev = gui->btn_prev;
  move_pointer(integer({"winfo", "rootx", prev}) + integer({"winfo", "width", prev}) / 2,
               integer({"winfo", "rooty", prev}) + integer({"winfo", "height", prev}) / 2);
  EXPECT_TRUE(wait_for("the selection dropped", [&] { return selection_ranges().empty(); }));
}

TEST_F(RealInputTest, HelpStillWorksOnTheTranscriptScreen) {
  load(numbered_text(30));
  show_window();
  click_centre_of(gui->btn_help);
  ASSERT_TRUE(wait_for_boxes(1));
  root->call({gui->btn_help, "invoke"});
  const MessageBox help{.icon = "info",
                        .type = "ok",
                        .title = "Help",
                        .message =
                            "1. Write any corrections on the errata sheet\n"
                            "2. Use 'prev' and 'next' to change pages\n"
                            "3. Use 'home' to exit the transcript",
                        .parent = ""};
  EXPECT_THAT(boxes, ElementsAre(help, help));
  EXPECT_EQ(shown(), numbered_page(1, 25));
  EXPECT_EQ(gui->page_num, 0u);
}

// One press of Prev or Next and what must follow.
struct Press {
  char button;  // 'P' or 'N'
  std::size_t page_after;
  const char* box;  // the Info message, or nullptr for none
};

constexpr const char* kFirst = "This is the first page.";
constexpr const char* kLast = "This is the last page.";

TEST_F(TranscriptScreenTest, PrevAndNextMoveOnePageAndStopAtTheEnds) {
  struct {
    const char* name;
    std::string plaintext;
    std::vector<std::string> pages;
    std::vector<Press> presses;
  } cases[] = {
      {"one page",
       "only\npage",
       {"only\npage\n"},
       {{'P', 0, kFirst}, {'N', 0, kLast}, {'P', 0, kFirst}, {'N', 0, kLast}, {'N', 0, kLast}}},
      {"two pages",
       numbered_text(30),
       {numbered_page(1, 25), numbered_page(26, 30)},
       {{'N', 1, nullptr},
        {'N', 1, kLast},
        {'N', 1, kLast},
        {'P', 0, nullptr},
        {'P', 0, kFirst},
        {'P', 0, kFirst},
        {'N', 1, nullptr}}},
      {"three pages",
       numbered_text(60),
       {numbered_page(1, 25), numbered_page(26, 50), numbered_page(51, 60)},
       {{'P', 0, kFirst},
        {'N', 1, nullptr},
        {'N', 2, nullptr},
        {'N', 2, kLast},
        {'P', 1, nullptr},
        {'N', 2, nullptr},
        {'P', 1, nullptr},
        {'P', 0, nullptr},
        {'P', 0, kFirst}}},
      {"25 lines with a final line break",
       numbered_text(25, true),
       {numbered_page(1, 25), "\n"},
       {{'N', 1, nullptr}, {'N', 1, kLast}, {'P', 0, nullptr}, {'N', 1, nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load(c.plaintext);
    boxes.clear();
    for (std::size_t i = 0; i < c.presses.size(); ++i) {
      const Press& press = c.presses[i];
      SCOPED_TRACE("press " + std::to_string(i + 1) + ": " + press.button);
      const std::size_t boxes_before = boxes.size();
      root->call({press.button == 'P' ? gui->btn_prev : gui->btn_next, "invoke"});
      EXPECT_EQ(gui->page_num, press.page_after);
      EXPECT_EQ(shown(), c.pages[press.page_after]);
      EXPECT_EQ(display_state(), "disabled");
      if (press.box == nullptr) {
        EXPECT_EQ(boxes.size(), boxes_before);
      } else {
        ASSERT_EQ(boxes.size(), boxes_before + 1);
        EXPECT_EQ(boxes.back(), (MessageBox{.icon = "info",
                                            .type = "ok",
                                            .title = "Info",
                                            .message = press.box,
                                            .parent = ""}));
      }
    }
  }
}

TEST_F(TranscriptScreenTest, HomeHidesTheScreenDropsThePagesAndShowsAFreshForm) {
  // What the reader typed into the form before the load.
  root->call({gui->entry_code, "delete", 0, "end"});
  root->call({gui->entry_code, "insert", 0, "ABCDE12345"});
  root->call({gui->entry_access_password, "delete", 0, "end"});
  root->call({gui->entry_access_password, "insert", 0, "typed password"});
  const viewer::WidgetList first_form = gui->list_submit_widgets;
  load(numbered_text(60));
  root->call({gui->btn_next, "invoke"});
  root->call({gui->btn_next, "invoke"});
  ASSERT_EQ(gui->page_num, 2u);
  const viewer::WidgetList screen = gui->list_document_widgets;

  root->call({gui->btn_clear_document_widgets, "invoke"});
  update();

  EXPECT_THAT(boxes, IsEmpty());
  EXPECT_TRUE(gui->pages.is_removed());
  EXPECT_FALSE(gui->pages.holds_no_value());
  EXPECT_EQ(gui->page_num, 2u);

  EXPECT_EQ(pack_slaves(gui->frame), gui->list_submit_widgets);
  ASSERT_EQ(gui->list_submit_widgets.size(), first_form.size());
  for (std::size_t i = 0; i < first_form.size(); ++i) {
    EXPECT_NE(gui->list_submit_widgets[i], first_form[i]) << "a fresh form is built";
  }
  EXPECT_EQ(text({gui->entry_code, "get"}), "Transcript Code");
  EXPECT_EQ(text({gui->entry_access_password, "get"}), "Password");

  const std::vector<std::string> kids = children(gui->frame);
  viewer::WidgetList hidden = screen;
  hidden.insert(hidden.end(), first_form.begin(), first_form.end());
  for (const std::string& widget : hidden) {
    SCOPED_TRACE(widget);
    EXPECT_EQ(integer({"winfo", "exists", widget}), 1);
    EXPECT_THAT(kids, ::testing::Contains(widget));
    EXPECT_EQ(text({"winfo", "manager", widget}), "");
    EXPECT_FALSE(is_mapped(widget));
  }
  // The attributes still name the hidden screen until the next load.
  EXPECT_EQ(gui->list_document_widgets, screen);
}

TEST_F(TranscriptScreenTest, ALoadAfterHomeOpensANewScreenOnItsFirstPage) {
  load(numbered_text(60));
  root->call({gui->btn_next, "invoke"});
  root->call({gui->btn_next, "invoke"});
  const viewer::WidgetList first_screen = gui->list_document_widgets;
  root->call({gui->btn_clear_document_widgets, "invoke"});

  load(numbered_text(40));
  EXPECT_EQ(gui->page_num, 0u);
  EXPECT_EQ(shown(), numbered_page(1, 25));
  EXPECT_EQ(display_state(), "disabled");
  EXPECT_THAT(pack_slaves(gui->frame), ElementsAre(gui->btn_prev, gui->btn_next,
                                                   gui->btn_clear_document_widgets, gui->display));
  EXPECT_EQ(manager_info("pack", gui->display)["-fill"], "both");
  for (std::size_t i = 0; i < first_screen.size(); ++i) {
    const std::string& old_widget = first_screen[i];
    SCOPED_TRACE(old_widget);
    EXPECT_NE(gui->list_document_widgets[i], old_widget);
    EXPECT_EQ(text({"winfo", "parent", old_widget}), gui->frame);
    EXPECT_FALSE(is_mapped(old_widget));
  }
  root->call({gui->btn_next, "invoke"});
  EXPECT_EQ(gui->page_num, 1u);
  EXPECT_EQ(shown(), numbered_page(26, 40));
  EXPECT_THAT(boxes, IsEmpty());

  // A binding left on the hidden text area clears the selection of the one on view.
  const std::string& old_display = first_screen[2];
  root->call({gui->display, "tag", "add", "sel", "1.0", "1.4"});
  root->call({old_display, "tag", "add", "sel", "1.0", "1.4"});
  root->call({"event", "generate", old_display, "<ButtonRelease-1>"});
  update();
  EXPECT_THAT(selection_ranges(), IsEmpty());
  EXPECT_THAT(list({old_display, "tag", "ranges", "sel"}), ElementsAre("1.0", "1.4"));
}

TEST_F(TranscriptScreenTest, HomeOrNextWithTheTranscriptRemovedFailAndChangeNothing) {
  load(numbered_text(30));
  root->call({gui->btn_next, "invoke"});
  root->call({gui->btn_clear_document_widgets, "invoke"});
  update();
  ASSERT_TRUE(gui->pages.is_removed());

  struct {
    const char* name;
    std::string button;
  } cases[] = {{"Home again", gui->btn_clear_document_widgets}, {"Next", gui->btn_next}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> packed = pack_slaves(gui->frame);
    const std::vector<std::string> kids = children(gui->frame);
    const viewer::WidgetList form = gui->list_submit_widgets;
    EXPECT_THROW(root->call({c.button, "invoke"}), tk::Error);
    update();
    EXPECT_EQ(pack_slaves(gui->frame), packed) << "no widget hidden";
    EXPECT_EQ(children(gui->frame), kids) << "no second form built";
    EXPECT_EQ(gui->list_submit_widgets, form);
    EXPECT_TRUE(gui->pages.is_removed());
    EXPECT_EQ(gui->page_num, 1u);
    EXPECT_THAT(boxes, IsEmpty());
  }
}

}  // namespace
}  // namespace velmora_test
