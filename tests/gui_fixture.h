// A fixture for the window's tests: a real Tk main window on the test's X display, the viewer
// built in it as the program builds it, and the message boxes it shows recorded instead of
// waited for (the Tcl command tk_messageBox is replaced by a recorder that answers "ok").

#ifndef VELMORA_TESTS_GUI_FIXTURE_H_
#define VELMORA_TESTS_GUI_FIXTURE_H_

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/window_wait.h"
#include "tk/tk.h"
#include "viewer/gui.h"

namespace velmora_test {

// One tk_messageBox call, by its options.
struct MessageBox {
  std::string icon;
  std::string type;
  std::string title;
  std::string message;
  std::string parent;
  bool operator==(const MessageBox&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const MessageBox& box) {
  return out << "{icon=" << box.icon << " type=" << box.type << " title=\"" << box.title
             << "\" message=\"" << box.message << "\" parent=" << box.parent << "}";
}

// The settings the program itself uses.
inline viewer::ViewerSettings program_settings() {
  return viewer::ViewerSettings{
      .app_title_name = "Velmora",
      .website_post_url = "https://velmora-service.invalid/retrieve_transcript.php",
      .font_family_name = "Microsoft Sans Serif",
      .color_background_main = "#b8b8b9",
      .color_title_background = "#414141",
      .color_text = "#b8b8b9",
      .color_background_transcript = "#414141",
  };
}

// Makes a main window whose tk_messageBox records into `boxes`.
inline std::unique_ptr<tk::MainWindow> make_recording_main_window(std::vector<MessageBox>& boxes) {
  auto root = std::make_unique<tk::MainWindow>(tk::MainWindow::create());
  root->create_named_command("tk_messageBox", [&boxes](const tk::CommandCall& call) {
    MessageBox box;
    for (std::size_t i = 0; i + 1 < call.size(); i += 2) {
      const std::string option = call.text(i);
      const std::string value = call.text(i + 1);
      if (option == "-icon") box.icon = value;
      if (option == "-type") box.type = value;
      if (option == "-title") box.title = value;
      if (option == "-message") box.message = value;
      if (option == "-parent") box.parent = value;
    }
    boxes.push_back(box);
    call.set_result("ok");
  });
  return root;
}

class GuiTest : public ::testing::Test {
 protected:
  // The size the main window is given, as the program gives it.
  static constexpr long long kWindowWidth = 550;
  static constexpr long long kWindowHeight = 550;

  void SetUp() override {
    root = make_recording_main_window(boxes);
    root->call({"wm", "geometry", tk::MainWindow::path,
                std::to_string(kWindowWidth) + "x" + std::to_string(kWindowHeight)});
    gui = std::make_unique<viewer::Gui>(*root, program_settings());
  }

  void TearDown() override {
    if (root) {
      try {
        root->call({"destroy", tk::MainWindow::path});
      } catch (const tk::Error&) {
        // Already destroyed by the test.
      }
    }
    gui.reset();
    root.reset();
  }

  // Handles every pending event, as the event loop would.
  void update() const { root->call({"update"}); }

  // Handles events until `done` holds (see handle_events_until); use as
  // ASSERT_TRUE(wait_for("what", [&] { ... })).
  ::testing::AssertionResult wait_for(std::string_view what,
                                      const std::function<bool()>& done) const {
    return handle_events_until(*root, what, done);
  }
  // Handles events until `widget` is mapped on the screen (it and every ancestor mapped).
  ::testing::AssertionResult wait_for_viewable(const std::string& widget) const {
    return wait_for(widget + " viewable", [&] {
      return root->call({"winfo", "viewable", widget}).integer() == 1;
    });
  }
  // Handles events until the main window is on the screen at the size SetUp gave it, its
  // content laid out for that size (its first real <Configure>, see
  // handle_events_until_shown_at).
  ::testing::AssertionResult wait_for_main_window() const {
    return handle_events_until_shown_at(*root, tk::MainWindow::path, kWindowWidth, kWindowHeight);
  }
  // Handles events until `widget` is mapped (a menu: posted) or, with `mapped` false, unmapped
  // (a menu: unposted).
  ::testing::AssertionResult wait_for_mapped(const std::string& widget, bool mapped = true) const {
    return wait_for(widget + (mapped ? " mapped" : " unmapped"), [&] {
      return (root->call({"winfo", "ismapped", widget}).integer() == 1) == mapped;
    });
  }
  // Handles events until `widget` has the keyboard focus of the application.
  ::testing::AssertionResult wait_for_focus(const std::string& widget) const {
    std::string focus;
    ::testing::AssertionResult got = wait_for("the keyboard focus on " + widget, [&] {
      focus = root->call({"focus"}).text();
      return focus == widget;
    });
    if (!got) got << " (it is on \"" << focus << "\")";
    return got;
  }
  // Handles events until at least `count` message boxes have been shown in all.
  ::testing::AssertionResult wait_for_boxes(std::size_t count) const {
    return wait_for(std::to_string(count) + " message box(es)",
                    [&] { return boxes.size() >= count; });
  }

  std::string text(std::initializer_list<tk::Word> words) const { return root->call(words).text(); }
  long long integer(std::initializer_list<tk::Word> words) const {
    return root->call(words).integer();
  }
  std::vector<std::string> list(std::initializer_list<tk::Word> words) const {
    std::vector<std::string> items;
    for (const tk::Obj& item : root->call(words).elements()) items.push_back(item.text());
    return items;
  }
  // The widgets packed in `parent`, in packing order.
  std::vector<std::string> pack_slaves(const std::string& parent) const {
    return list({"pack", "slaves", parent});
  }
  std::vector<std::string> children(const std::string& parent) const {
    return list({"winfo", "children", parent});
  }
  // The option values that `pack info` (or `grid info`) gives for `widget`, as a map.
  std::map<std::string, std::string> manager_info(const char* manager,
                                                  const std::string& widget) const {
    std::map<std::string, std::string> info;
    const std::vector<std::string> items = list({manager, "info", widget});
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) info[items[i]] = items[i + 1];
    return info;
  }

  std::vector<MessageBox> boxes;
  std::unique_ptr<tk::MainWindow> root;
  std::unique_ptr<viewer::Gui> gui;
};

}  // namespace velmora_test

#endif  // VELMORA_TESTS_GUI_FIXTURE_H_
