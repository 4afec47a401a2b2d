// The code form and its right-click Paste menu, driven with real X input (xdotool) on the
// test's own display: how a build lays out the form, what typing and the Return key do, where
// the menu opens, and what Paste leaves in the two fields for all kinds of clipboard text, held
// by the viewer itself or by another program on the display.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/gui_fixture.h"
#include "tests/process.h"

namespace velmora_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr const char* kCodeInitial = "Transcript Code";
constexpr const char* kPasswordInitial = "Password";

// Whatever this process writes to standard error while the capture lives, read back by
// `text()`. Tk's background-error handler writes there.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    file_ = std::tmpfile();
    if (saved_ < 0 || file_ == nullptr) throw std::runtime_error("cannot capture stderr");
    dup2(fileno(file_), STDERR_FILENO);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() {
    restore();
    std::fclose(file_);
  }

  // Ends the capture and returns what was written.
  std::string text() {
    restore();
    std::string captured;
    std::rewind(file_);
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) captured.append(buffer, n);
    return captured;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }

  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

// A TCP port on 127.0.0.1 that counts the connections made to it and closes each at once, so
// a request sent there fails quickly and leaves a trace.
class CountingListener {
 public:
  CountingListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, 20) <= 0) continue;
        const int connection = accept(fd_, nullptr, nullptr);
        if (connection >= 0) {
          ++connections_;
          close(connection);
        }
      }
    });
  }
  CountingListener(const CountingListener&) = delete;
  CountingListener& operator=(const CountingListener&) = delete;
  ~CountingListener() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

  std::string url() const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/retrieve_transcript.php";
  }
  int connections() const { return connections_; }
  // Waits up to `limit` for `count` connections to have been made; returns whether they were.
  ::testing::AssertionResult wait_for_connections(int count,
                                                  std::chrono::milliseconds limit) const {
    return wait_until(
        std::to_string(count) + " connection(s)", [&] { return connections_ >= count; }, limit);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// The viewer's window shown and focused on the test display, with the pointer and the
// keyboard driven through xdotool as a user would drive them.
class CodeFormTest : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    focus_after_construction = text({"focus", "-lastfor", tk::MainWindow::path});
    root->call({"wm", "geometry", tk::MainWindow::path, "550x550+40+40"});
    root->call({"wm", "deiconify", tk::MainWindow::path});
    root->call({"raise", tk::MainWindow::path});
    ASSERT_TRUE(wait_for_main_window());
    // The window manager may still move the window to where it was asked to be; wait until
    // it holds still.
    std::vector<std::string> last_place;
    ASSERT_TRUE(wait_for("the main window to hold still", [&] {
      const std::vector<std::string> place = {text({"winfo", "rootx", tk::MainWindow::path}),
                                              text({"winfo", "rooty", tk::MainWindow::path})};
      const bool still = place == last_place;
      last_place = place;
      return still;
    }));
    root->call({"focus", "-force", tk::MainWindow::path});
    ASSERT_TRUE(wait_for("the keyboard focus in the main window",
                         [&] { return !text({"focus"}).empty(); }));
    // Every key release Tk handles, by keysym: a key's handlers have run once its release is
    // recorded. The "all" tag comes last for every widget, after their own bindings.
    root->call({"set", "::velmora_test_released", ""});
    root->call({"bind", "all", "<KeyRelease>", "+lappend ::velmora_test_released %K"});
  }

  // Handles events until Tk has handled the release of the key `keysym` since the last call.
  ::testing::AssertionResult wait_for_key_release(const std::string& keysym) const {
    ::testing::AssertionResult released = wait_for("the release of " + keysym, [&] {
      const std::vector<std::string> keys = list({"set", "::velmora_test_released"});
      return std::find(keys.begin(), keys.end(), keysym) != keys.end();
    });
    root->call({"set", "::velmora_test_released", ""});
    return released;
  }

  static void xdotool(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const Finished finished = run(argv);
    if (finished.status != 0) throw std::runtime_error("xdotool failed: " + finished.err);
  }

  // Puts the pointer over `widget`, `fraction` of the way across it and half-way down, and
  // makes sure Tk sees it there (the window manager may still move the window, so the place
  // is worked out anew on each try).
  void move_pointer_over(const std::string& widget, double fraction = 0.5) const {
    const ::testing::AssertionResult over = wait_for("the pointer over " + widget, [&] {
      const long long x = integer({"winfo", "rootx", widget}) +
                          static_cast<long long>(fraction * integer({"winfo", "width", widget}));
      const long long y =
          integer({"winfo", "rooty", widget}) + integer({"winfo", "height", widget}) / 2;
      const std::vector<std::string> target = {std::to_string(x), std::to_string(y)};
      if (list({"winfo", "pointerxy", tk::MainWindow::path}) != target) {
        // Not --sync: it waits for a movement that never comes when the pointer is there
        // already.
        xdotool({"mousemove", target[0], target[1]});
        return false;
      }
      return text({"winfo", "containing", x, y}) == widget;
    });
    if (!over) throw std::runtime_error(over.message());
  }

  bool menu_posted() const { return integer({"winfo", "ismapped", gui->context_menu_paste}) == 1; }

  // A press and release of the right button over `field`; waits for the menu to be posted.
  void right_click(const std::string& field) const {
    move_pointer_over(field);
    xdotool({"click", "3"});
    if (const auto posted = wait_for_mapped(gui->context_menu_paste); !posted) {
      throw std::runtime_error("no menu after a right click on " + field + ": " + posted.message());
    }
  }

  // A left click on the menu's entry "Paste"; waits for the menu to close.
  void choose_paste() const {
    move_pointer_over(gui->context_menu_paste);
    xdotool({"click", "1"});
    if (const auto unposted = wait_for_mapped(gui->context_menu_paste, false); !unposted) {
      throw std::runtime_error(std::string("the menu stayed posted after Paste: ") +
                               unposted.message());
    }
  }

  // Holds `content` on the clipboard as data of `type` (STRING is text), or nothing at all
  // when it is nullopt.
  void set_clipboard(const std::optional<std::string>& content,
                     const std::string& type = "STRING") const {
    root->call({"clipboard", "clear"});
    if (content) root->call({"clipboard", "append", "-type", type, "--", *content});
  }

  std::string content(const std::string& field) const { return text({field, "get"}); }
  void set_content(const std::string& field, const std::string& value) const {
    root->call({field, "delete", 0, "end"});
    root->call({field, "insert", 0, value});
  }

  std::string recorded_field() const { return text({gui->context_menu_paste, "cget", "-title"}); }

  // The window that would get the focus, as the viewer's constructor left it.
  std::string focus_after_construction;
};

// The five widgets of one build, in the order of the group.
std::vector<std::string> form_of(const viewer::Gui& gui) {
  return {gui.lbl_spacer_top, gui.entry_code, gui.entry_access_password, gui.btn_enter_code,
          gui.lbl_spacer_bottom};
}

TEST_F(CodeFormTest, BuildLaysOutTheFormAndRebuildMakesAFreshOne) {
  std::vector<std::string> old_form;
  for (const char* build : {"first build", "after a rebuild"}) {
    SCOPED_TRACE(build);
    if (!old_form.empty()) {
      // What was typed into the old form does not carry over.
      set_content(gui->entry_code, "ABCDE12345");
      set_content(gui->entry_access_password, "typed");
      root->call({"focus", gui->btn_help});
      update();
      gui->forget_widgets(gui->list_submit_widgets);
      gui->construct_submit_widgets();
    }
    const std::vector<std::string> form = form_of(*gui);
    ASSERT_TRUE(wait_for("the form on the screen", [&] {
      return std::all_of(form.begin(), form.end(), [&](const std::string& widget) {
        return integer({"winfo", "viewable", widget}) == 1;
      });
    }));
    EXPECT_EQ(gui->list_submit_widgets, form);
    EXPECT_EQ(pack_slaves(gui->frame), form);

    struct {
      std::string widget;
      std::string widget_class;
      // Expected pack options.
      std::map<std::string, std::string> pack;
      // Options that differ from Tk's default, with their values; -font comes from the
      // option database.
      std::map<std::string, std::string> options;
      std::vector<std::string> bindings;
    } cases[] = {
        {gui->lbl_spacer_top,
         "Label",
         {{"-fill", "y"}, {"-expand", "1"}, {"-padx", "0"}, {"-pady", "0"}, {"-side", "top"}},
         {{"-background", "#b8b8b9"}, {"-font", gui->main_font}},
         {}},
        {gui->entry_code,
         "Entry",
         {{"-fill", "none"}, {"-expand", "0"}, {"-padx", "10"}, {"-pady", "10"}, {"-side", "top"}},
         {{"-foreground", "#414141"}, {"-font", gui->main_font}},
         {"<Button-3>"}},
        {gui->entry_access_password,
         "Entry",
         {{"-fill", "none"}, {"-expand", "0"}, {"-padx", "10"}, {"-pady", "10"}, {"-side", "top"}},
         {{"-foreground", "#414141"},
          {"-font", gui->main_font},
          {"-show", text({gui->entry_access_password, "cget", "-show"})}},
         {"<Button-3>"}},
        {gui->btn_enter_code,
         "Button",
         {{"-fill", "none"}, {"-expand", "0"}, {"-padx", "0"}, {"-pady", "15"}, {"-side", "top"}},
         {{"-text", "Enter"},
          {"-font", gui->main_font},
          {"-command", text({gui->btn_enter_code, "cget", "-command"})}},
         {}},
        {gui->lbl_spacer_bottom,
         "Label",
         {{"-fill", "y"}, {"-expand", "1"}, {"-padx", "0"}, {"-pady", "0"}, {"-side", "top"}},
         {{"-background", "#b8b8b9"}, {"-font", gui->main_font}},
         {}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.widget);
      EXPECT_EQ(text({"winfo", "class", c.widget}), c.widget_class);
      EXPECT_EQ(text({"winfo", "parent", c.widget}), gui->frame);
      EXPECT_EQ(integer({"winfo", "ismapped", c.widget}), 1);
      auto packed = manager_info("pack", c.widget);
      for (const auto& [option, value] : c.pack) EXPECT_EQ(packed[option], value) << option;
      // Every option whose value is not Tk's default must be one of those expected.
      std::map<std::string, std::string> changed;
      for (const tk::Obj& record : root->call({c.widget, "configure"}).elements()) {
        const std::vector<tk::Obj> fields = record.elements();
        if (fields.size() != 5) continue;  // an alias such as -bg
        if (fields[3].text() != fields[4].text()) changed[fields[0].text()] = fields[4].text();
      }
      EXPECT_EQ(changed, c.options);
      EXPECT_EQ(list({"bind", c.widget}), c.bindings);
      EXPECT_THAT(list({"bindtags", c.widget}),
                  ElementsAre(c.widget, c.widget_class, tk::MainWindow::path, "all"));
    }
    EXPECT_EQ(text({gui->lbl_spacer_top, "cget", "-text"}), "");
    EXPECT_EQ(text({gui->lbl_spacer_bottom, "cget", "-text"}), "");
    EXPECT_FALSE(text({gui->entry_access_password, "cget", "-show"}).empty());
    EXPECT_FALSE(text({gui->btn_enter_code, "cget", "-command"}).empty());

    EXPECT_EQ(content(gui->entry_code), kCodeInitial);
    EXPECT_EQ(content(gui->entry_access_password), kPasswordInitial);
    // The password field shows one mask character for each character it holds.
    const std::string mask = text({gui->entry_access_password, "cget", "-show"});
    const long long mask_width = integer({"font", "measure", gui->main_font, mask.substr(0, 1)});
    for (int index = 0; index < 8; ++index) {
      const std::vector<std::string> box =
          list({gui->entry_access_password, "bbox", static_cast<long long>(index)});
      ASSERT_EQ(box.size(), 4u);
      EXPECT_EQ(std::stoll(box[2]), mask_width) << "character " << index;
    }
    EXPECT_NE(std::stoll(list({gui->entry_code, "bbox", 0})[2]),
              std::stoll(list({gui->entry_code, "bbox", 1})[2]))
        << "the code field shows its own characters";

    // The spacers share the spare height, so the fields stay in the middle.
    EXPECT_NEAR(static_cast<double>(integer({"winfo", "height", gui->lbl_spacer_top})),
                static_cast<double>(integer({"winfo", "height", gui->lbl_spacer_bottom})), 1.0);

    // The build gives no widget the focus.
    if (old_form.empty()) {
      EXPECT_EQ(focus_after_construction, tk::MainWindow::path);
    } else {
      EXPECT_EQ(text({"focus", "-lastfor", tk::MainWindow::path}), gui->btn_help);
    }

    if (!old_form.empty()) {
      std::vector<std::string> expected_children = old_form;
      expected_children.insert(expected_children.end(), form.begin(), form.end());
      EXPECT_EQ(children(gui->frame), expected_children);
      for (const std::string& widget : old_form) {
        EXPECT_EQ(integer({"winfo", "ismapped", widget}), 0) << widget;
        EXPECT_EQ(text({"winfo", "manager", widget}), "") << widget;
      }
      EXPECT_EQ(list({"bind", old_form[1]}), std::vector<std::string>{"<Button-3>"});
      EXPECT_EQ(content(old_form[1]), "ABCDE12345");
      EXPECT_EQ(content(old_form[2]), "typed");
    } else {
      EXPECT_EQ(children(gui->frame), form);
    }
    // Enter submits the form as it stands, and the initial code is refused.
    EXPECT_THAT(boxes, IsEmpty());
    root->call({gui->btn_enter_code, "invoke"});
    EXPECT_THAT(boxes, ElementsAre(MessageBox{.icon = "info",
                                              .type = "ok",
                                              .title = "Error",
                                              .message = "Error: improper code format",
                                              .parent = ""}));
    boxes.clear();
    old_form = form;
  }
}

TEST_F(CodeFormTest, RefusedBuildStopsAtTheRefusedWidget) {
  struct {
    const char* broken_setting;
    // How many attributes, in the order of the group, point at new widgets afterwards.
    std::size_t new_widgets;
  } cases[] = {
      {"color_background_main", 0},
      {"color_background_transcript", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.broken_setting);
    gui->color_background_main = "#b8b8b9";
    gui->color_background_transcript = "#414141";
    gui->forget_widgets(gui->list_submit_widgets);
    gui->construct_submit_widgets();
    const std::vector<std::string> previous = form_of(*gui);
    const std::vector<std::string> children_before = children(gui->frame);
    gui->forget_widgets(gui->list_submit_widgets);

    (std::string(c.broken_setting) == "color_background_main" ? gui->color_background_main
                                                              : gui->color_background_transcript) =
        "no such colour";
    EXPECT_THROW(gui->construct_submit_widgets(), tk::Error);
    update();

    EXPECT_EQ(gui->list_submit_widgets, previous);
    const std::vector<std::string> now = form_of(*gui);
    for (std::size_t i = 0; i < now.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(integer({"winfo", "exists", now[i]}), 1) << now[i];
      if (i < c.new_widgets) {
        EXPECT_NE(now[i], previous[i]);
      } else {
        EXPECT_EQ(now[i], previous[i]);
      }
    }
    EXPECT_EQ(children(gui->frame).size(), children_before.size() + c.new_widgets);
  }
}

TEST_F(CodeFormTest, FormTakesItsFontFromTheOptionDatabase) {
  root->call({"option", "add", "*Font", "TkFixedFont"});
  gui->forget_widgets(gui->list_submit_widgets);
  gui->construct_submit_widgets();
  for (const std::string& widget : form_of(*gui)) {
    EXPECT_EQ(text({widget, "cget", "-font"}), "TkFixedFont") << widget;
  }
}

TEST_F(CodeFormTest, TypedCharactersGoInBesideTheInitialText) {
  struct {
    const char* where;
    double fraction;   // of the field's width, where the left click lands
    long long cursor;  // where the click puts the insertion cursor
    std::string expected;
  } cases[] = {
      {"click at the right end", 0.97, 15, "Transcript CodeABCDE12345"},
      {"click at the left end", 0.01, 0, "ABCDE12345Transcript Code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    set_content(gui->entry_code, kCodeInitial);
    move_pointer_over(gui->entry_code, c.fraction);
    xdotool({"click", "1"});
    // The focus may be there from the case before; the cursor shows that this click arrived.
    ASSERT_TRUE(wait_for_focus(gui->entry_code));
    ASSERT_TRUE(wait_for("the insertion cursor at " + std::to_string(c.cursor), [&] {
      return integer({gui->entry_code, "index", "insert"}) == c.cursor;
    }));
    xdotool({"type", "--delay", "20", "ABCDE12345"});
    EXPECT_TRUE(wait_for("25 characters in the code field", [&] {
      return content(gui->entry_code).size() == 25;
    })) << content(gui->entry_code);
    EXPECT_EQ(content(gui->entry_code), c.expected);
    EXPECT_EQ(content(gui->entry_access_password), kPasswordInitial);
  }
  EXPECT_THAT(boxes, IsEmpty());
}

TEST_F(CodeFormTest, ReturnInAFieldDoesNotSubmit) {
  CountingListener endpoint;
  gui->website_post_url = endpoint.url();
  const std::vector<std::string> form = form_of(*gui);
  struct {
    std::string code;
    std::string password;
    const char* field;
    const char* key;
  } cases[] = {
      // A malformed code would show a box if submitted; a well-formed one would be posted.
      {kCodeInitial, kPasswordInitial, "entry_code", "Return"},
      {kCodeInitial, kPasswordInitial, "entry_access_password", "Return"},
      {"ABCDE12345", "secret", "entry_code", "Return"},
      {"ABCDE12345", "secret", "entry_access_password", "Return"},
      {"ABCDE12345", "secret", "entry_code", "KP_Enter"},
      {"ABCDE12345", "secret", "entry_access_password", "KP_Enter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + " / " + c.field + " / " + c.key);
    set_content(gui->entry_code, c.code);
    set_content(gui->entry_access_password, c.password);
    const std::string& field =
        std::string(c.field) == "entry_code" ? gui->entry_code : gui->entry_access_password;
    move_pointer_over(field);
    xdotool({"click", "1"});
    ASSERT_TRUE(wait_for_focus(field));
    xdotool({"key", c.key});
    ASSERT_TRUE(wait_for_key_release(c.key));
    // Time for a request to reach the endpoint, had one been made.
    EXPECT_FALSE(endpoint.wait_for_connections(1, std::chrono::milliseconds(100)));
    EXPECT_THAT(boxes, IsEmpty());
    EXPECT_EQ(content(gui->entry_code), c.code);
    EXPECT_EQ(content(gui->entry_access_password), c.password);
    EXPECT_EQ(pack_slaves(gui->frame), form);
  }

  // The same well-formed code through the Enter button does reach the endpoint; the request
  // then fails, which ends the handler with an error and no box.
  EXPECT_THROW(root->call({gui->btn_enter_code, "invoke"}), tk::Error);
  EXPECT_TRUE(endpoint.wait_for_connections(1, std::chrono::seconds(2)));
  EXPECT_EQ(endpoint.connections(), 1);
  EXPECT_THAT(boxes, IsEmpty());
}

TEST_F(CodeFormTest, RightClickPostsTheMenuAtThePointerWithTheFocus) {
  EXPECT_EQ(recorded_field(), "");
  // Only a right click opens the menu: no key reaches it or its entry.
  EXPECT_EQ(list({"bind", gui->context_menu_paste}), std::vector<std::string>{"<FocusOut>"});
  EXPECT_EQ(text({gui->context_menu_paste, "entrycget", 0, "-accelerator"}), "");
  struct {
    const char* name;
    const std::string& field;
  } cases[] = {
      {"entry_code", gui->entry_code},
      {"entry_access_password", gui->entry_access_password},
      {"entry_code", gui->entry_code},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The focus goes elsewhere first, which also closes a menu still posted.
    root->call({"focus", gui->btn_help});
    ASSERT_TRUE(wait_for_mapped(gui->context_menu_paste, false));
    right_click(c.field);
    const std::vector<std::string> pointer = list({"winfo", "pointerxy", tk::MainWindow::path});
    ASSERT_EQ(pointer.size(), 2u);
    EXPECT_EQ(text({"winfo", "rootx", gui->context_menu_paste}), pointer[0]);
    EXPECT_EQ(text({"winfo", "rooty", gui->context_menu_paste}), pointer[1]);
    EXPECT_TRUE(wait_for_focus(gui->context_menu_paste));
    EXPECT_EQ(recorded_field(), c.name);
    EXPECT_EQ(content(gui->entry_code), kCodeInitial);
    EXPECT_EQ(content(gui->entry_access_password), kPasswordInitial);
  }
  EXPECT_THAT(boxes, IsEmpty());
}

TEST_F(CodeFormTest, PasteReplacesTheClickedFieldWithExactlyTheClipboardText) {
  const std::string long_text(10000, 'x');
  const std::string code = kCodeInitial;
  const std::string password = kPasswordInitial;
  struct {
    const char* field;
    std::optional<std::string> clipboard;
    std::string code_after;
    std::string password_after;
    bool failure_reported;
    const char* clipboard_type = "STRING";
  } cases[] = {
      {"entry_code", "abc", "abc", password, false},
      {"entry_access_password", "abc", code, "abc", false},
      {"entry_code", "[exit 3]", "[exit 3]", password, false},
      {"entry_access_password", "[exit 3]", code, "[exit 3]", false},
      {"entry_code", "$x", "$x", password, false},
      {"entry_access_password", "$x", code, "$x", false},
      {"entry_code", "{", "{", password, false},
      {"entry_access_password", "}", code, "}", false},
      {"entry_code", "}", "}", password, false},
      {"entry_access_password", "{", code, "{", false},
      {"entry_code", "\\", "\\", password, false},
      {"entry_access_password", "\\", code, "\\", false},
      {"entry_code", "%W %x", "%W %x", password, false},
      {"entry_access_password", "%W %x", code, "%W %x", false},
      {"entry_code", "ABCDE12345\n", "ABCDE12345\n", password, false},
      {"entry_access_password", "one\ntwo", code, "one\ntwo", false},
      {"entry_code", "  ABCDE12345 \t", "  ABCDE12345 \t", password, false},
      {"entry_access_password", " secret ", code, " secret ", false},
      {"entry_code", "\U0001D400\U0001F600", "\U0001D400\U0001F600", password, false},
      {"entry_access_password", "k\U0001F600y", code, "k\U0001F600y", false},
      {"entry_code", "-title", "-title", password, false},
      {"entry_access_password", long_text, code, long_text, false},
      {"entry_code", std::nullopt, code, password, true},
      {"entry_access_password", std::nullopt, code, password, true},
      {"entry_code", "not text", code, password, true, "image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " with " +
                 (c.clipboard ? "\"" + c.clipboard->substr(0, 20) + "\" as " + c.clipboard_type
                              : "nothing"));
    set_content(gui->entry_code, code);
    set_content(gui->entry_access_password, password);
    set_clipboard(c.clipboard, c.clipboard_type);
    const std::string& field =
        std::string(c.field) == "entry_code" ? gui->entry_code : gui->entry_access_password;
    right_click(field);
    ASSERT_EQ(recorded_field(), c.field);

    StderrCapture errors;
    choose_paste();
    update();
    const std::string reported = errors.text();

    EXPECT_EQ(content(gui->entry_code), c.code_after);
    EXPECT_EQ(content(gui->entry_access_password), c.password_after);
    EXPECT_THAT(boxes, IsEmpty());
    if (c.failure_reported) {
      EXPECT_THAT(reported, StartsWith("velmora: "));
      EXPECT_EQ(reported.find('\n'), reported.size() - 1) << reported;
    } else {
      EXPECT_EQ(reported, "");
    }
    EXPECT_EQ(recorded_field(), c.field);
  }
}

// The clipboard held by another client of the display, as when a user copies in another
// program: xclip owns the X selection CLIPBOARD with `text` on offer (as UTF8_STRING), and Tk
// fetches it from that process when Paste reads the clipboard. It serves until it is ended.
class ClipboardOfAnotherProgram {
 public:
  explicit ClipboardOfAnotherProgram(const std::string& text)
      : file_(std::filesystem::temp_directory_path() /
              ("velmora-clipboard-" + std::to_string(getpid()))) {
    std::ofstream(file_, std::ios::binary) << text;
    xclip_ = std::make_unique<Child>(
        std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-i", file_});
  }
  ClipboardOfAnotherProgram(const ClipboardOfAnotherProgram&) = delete;
  ClipboardOfAnotherProgram& operator=(const ClipboardOfAnotherProgram&) = delete;
  ~ClipboardOfAnotherProgram() {
    xclip_.reset();
    std::filesystem::remove(file_);
  }

 private:
  std::filesystem::path file_;
  std::unique_ptr<Child> xclip_;
};

TEST_F(CodeFormTest, PasteOfTextThatAnotherProgramHolds) {
  const std::string code = kCodeInitial;
  const std::string password = kPasswordInitial;
  const std::string metacharacters = "[exit 3] $env(HOME) {\\ %W [set ::velmora_evaluated 1]";
  const std::string long_text(100000, 'x');
  // Tk reads a selection of at most 400,000 bytes at once; xclip hands over that much and
  // more in one piece.
  const std::string largest(400000, 'y');
  const std::string too_large(400001, 'z');
  const std::string far_too_large(1000000, 'z');
  struct {
    const char* name;
    const char* field;
    std::string offered;
    std::string code_after;
    std::string password_after;
    // What the one line on standard error names; nullptr: nothing is reported.
    const char* reported;
  } cases[] = {
      {"plain text", "entry_code", "ABCDE12345", "ABCDE12345", password, nullptr},
      {"plain text", "entry_access_password", "a pass phrase", code, "a pass phrase", nullptr},
      {"Tcl metacharacters", "entry_code", metacharacters, metacharacters, password, nullptr},
      {"Tcl metacharacters", "entry_access_password", "}{\"[set ::velmora_evaluated 2]", code,
       "}{\"[set ::velmora_evaluated 2]", nullptr},
      {"beyond U+FFFF, blanks and a line break", "entry_code", " k\U0001F600y\nnext ",
       " k\U0001F600y\nnext ", password, nullptr},
      {"a long text", "entry_access_password", long_text, code, long_text, nullptr},
      {"400,000 bytes", "entry_code", largest, largest, password, nullptr},
      // Tk ends the text at the first NUL before the program sees it.
      {"NUL inside", "entry_code", std::string("ABCDE12345\0XYZ", 14), "ABCDE12345", password,
       nullptr},
      {"NUL first", "entry_access_password", std::string("\0secret", 7), code, "", nullptr},
      {"empty text", "entry_code", "", "", password, nullptr},
      {"400,001 bytes", "entry_code", too_large, code, password, "selection property too large"},
      {"a million bytes", "entry_access_password", far_too_large, code, password,
       "selection property too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " into " + c.field);
    set_content(gui->entry_code, code);
    set_content(gui->entry_access_password, password);
    // The clipboard is this process's own until the other program takes it over.
    set_clipboard(kCodeInitial);
    const ClipboardOfAnotherProgram other(c.offered);
    ASSERT_TRUE(wait_for("the other program to take the clipboard", [&] {
      try {
        return text({"clipboard", "get"}) != kCodeInitial;
      } catch (const tk::Error&) {
        return true;  // taken, with a text that Tk refuses
      }
    }));
    const std::string& field =
        std::string(c.field) == "entry_code" ? gui->entry_code : gui->entry_access_password;
    right_click(field);

    StderrCapture errors;
    choose_paste();
    update();
    const std::string reported = errors.text();

    EXPECT_TRUE(content(gui->entry_code) == c.code_after)
        << content(gui->entry_code).size() << " characters in the code field";
    EXPECT_TRUE(content(gui->entry_access_password) == c.password_after)
        << content(gui->entry_access_password).size() << " characters in the password field";
    EXPECT_THAT(boxes, IsEmpty());
    if (c.reported != nullptr) {
      EXPECT_THAT(reported, StartsWith("velmora: "));
      EXPECT_THAT(reported, ::testing::HasSubstr(c.reported));
      EXPECT_EQ(reported.find('\n'), reported.size() - 1) << reported;
    } else {
      EXPECT_EQ(reported, "");
    }
  }
  EXPECT_EQ(integer({"info", "exists", "::velmora_evaluated"}), 0);
}

TEST_F(CodeFormTest, PasteActsOnlyOnTheFieldTheRecordNamesExactly) {
  struct {
    std::string record;
    std::string code_after;
    std::string password_after;
  } cases[] = {
      {"entry_code", "pasted", kPasswordInitial},
      {"entry_access_password", kCodeInitial, "pasted"},
      {"", kCodeInitial, kPasswordInitial},
      {"Entry_code", kCodeInitial, kPasswordInitial},
      {"entry_code ", kCodeInitial, kPasswordInitial},
      {"entry", kCodeInitial, kPasswordInitial},
      {"entry_access_password\n", kCodeInitial, kPasswordInitial},
      {"entry_code entry_access_password", kCodeInitial, kPasswordInitial},
  };
  set_clipboard("pasted");
  right_click(gui->entry_code);
  for (const auto& c : cases) {
    SCOPED_TRACE("record \"" + c.record + "\"");
    set_content(gui->entry_code, kCodeInitial);
    set_content(gui->entry_access_password, kPasswordInitial);
    root->call({gui->context_menu_paste, "configure", "-title", c.record});
    EXPECT_NO_THROW(gui->paste_text_to_widget());
    EXPECT_EQ(content(gui->entry_code), c.code_after);
    EXPECT_EQ(content(gui->entry_access_password), c.password_after);
    // Closing the menu is the toolkit's part when the entry is chosen, not the command's.
    EXPECT_TRUE(menu_posted());
  }
  EXPECT_THAT(boxes, IsEmpty());
}

TEST_F(CodeFormTest, MenuClosedWithoutPasteThenPasteOnTheOtherField) {
  set_clipboard("pasted");
  right_click(gui->entry_code);
  EXPECT_EQ(recorded_field(), "entry_code");

  // A click into the password field takes the focus from the menu, which closes it.
  move_pointer_over(gui->entry_access_password);
  xdotool({"click", "1"});
  ASSERT_TRUE(wait_for_mapped(gui->context_menu_paste, false));
  EXPECT_TRUE(wait_for_focus(gui->entry_access_password));
  EXPECT_EQ(recorded_field(), "entry_code");
  EXPECT_EQ(content(gui->entry_code), kCodeInitial);
  EXPECT_EQ(content(gui->entry_access_password), kPasswordInitial);

  right_click(gui->entry_access_password);
  choose_paste();
  update();
  EXPECT_EQ(content(gui->entry_code), kCodeInitial);
  EXPECT_EQ(content(gui->entry_access_password), "pasted");
  EXPECT_THAT(boxes, IsEmpty());
}

TEST_F(CodeFormTest, PasteActsOnTheFieldsOfTheLatestForm) {
  const std::string old_code = gui->entry_code;
  const std::string old_password = gui->entry_access_password;
  set_content(old_code, "old code");
  gui->forget_widgets(gui->list_submit_widgets);
  gui->construct_submit_widgets();
  update();
  ASSERT_NE(gui->entry_code, old_code);

  struct {
    const char* name;
    const std::string& field;
    std::string clipboard;
  } cases[] = {
      {"entry_code", gui->entry_code, "new code"},
      {"entry_access_password", gui->entry_access_password, "new password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_clipboard(c.clipboard);
    right_click(c.field);
    choose_paste();
    update();
    EXPECT_EQ(content(c.field), c.clipboard);
  }
  EXPECT_EQ(content(gui->entry_code), "new code");
  EXPECT_EQ(content(gui->entry_access_password), "new password");
  EXPECT_EQ(content(old_code), "old code");
  EXPECT_EQ(content(old_password), kPasswordInitial);
  EXPECT_THAT(boxes, IsEmpty());
}

TEST_F(CodeFormTest, FocusOutAfterPasteUnpostsAgainAndChangesNothing) {
  const std::string& menu = gui->context_menu_paste;
  // Records every call of the menu's widget command and of its focus-out callback, whose
  // name is the first word of the menu's <FocusOut> script.
  std::string script = text({"bind", menu, "<FocusOut>"});
  script.erase(0, script.find_first_not_of(" \n+"));
  const std::string focus_out_callback = script.substr(0, script.find(' '));
  std::vector<std::string> calls;
  const std::string recorder = root->create_command(
      "record_call", [&calls](const tk::CommandCall& call) { calls.push_back(call.text(0)); });
  root->call({"trace", "add", "execution", menu, "enter", recorder});
  root->call({"trace", "add", "execution", focus_out_callback, "enter", recorder});
  auto focus_out_then_unpost = [&](std::vector<std::string>::const_iterator from) {
    for (auto call = from; call != calls.end() && call + 1 != calls.end(); ++call) {
      if (call->starts_with(focus_out_callback + " " + menu) && call[1] == menu + " unpost") {
        return true;
      }
    }
    return false;
  };

  set_clipboard("abc");
  right_click(gui->entry_code);
  calls.clear();
  StderrCapture errors;
  choose_paste();
  // Closing the menu gives the focus back to the main window, so the menu's <FocusOut>
  // comes after Paste and unposts the menu that Paste already closed.
  const std::string paste = menu + " invoke active";
  ASSERT_TRUE(wait_for("Paste, then the menu's <FocusOut> and unpost", [&] {
    return focus_out_then_unpost(std::find(calls.begin(), calls.end(), paste));
  })) << ::testing::PrintToString(calls);
  EXPECT_NE(std::find(calls.begin(), calls.end(), paste), calls.end());
  EXPECT_NE(text({"focus"}), menu);

  // Once more, after the menu has long been closed.
  calls.clear();
  root->call({"event", "generate", menu, "<FocusOut>"});
  update();
  EXPECT_TRUE(focus_out_then_unpost(calls.begin())) << ::testing::PrintToString(calls);

  EXPECT_EQ(errors.text(), "");
  EXPECT_FALSE(menu_posted());
  EXPECT_EQ(content(gui->entry_code), "abc");
  EXPECT_EQ(content(gui->entry_access_password), kPasswordInitial);
  EXPECT_EQ(recorded_field(), "entry_code");
  EXPECT_THAT(boxes, IsEmpty());
}

}  // namespace
}  // namespace velmora_test
