// The viewer object: its shared resources, the header and main area, font scaling, help, and
// hiding a screen.

#include "viewer/gui.h"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace viewer {

// The reference points into the stored state, so it is good only until the next set() or remove().
// Of the two failing states, only removal gets its own message.
const Pages& PagesAttribute::read() const {
  if (const Pages* loaded = std::get_if<Pages>(&state_)) return *loaded;
  throw std::logic_error(is_removed() ? "the transcript has been removed"
                                      : "no transcript has been loaded");
}

// The callbacks registered during construction capture `this`, so the object has to stay at its
// address for as long as the interpreter can run them.
Gui::Gui(tk::MainWindow& root_window, ViewerSettings settings)
    : root(root_window), https_client(net::shipped_ca_bundle_path().string()) {
  // The settings are moved from here on, so later steps must read the members and not `settings`.
  color_background_main = std::move(settings.color_background_main);
  color_title_background = std::move(settings.color_title_background);
  color_text = std::move(settings.color_text);
  color_background_transcript = std::move(settings.color_background_transcript);
  app_title_name = std::move(settings.app_title_name);
  website_post_url = std::move(settings.website_post_url);
  font_family_name = std::move(settings.font_family_name);
  adjustable_font_size_param = 0.017;

  good = {"<ButtonRelease-1>", "<Leave>",     "<Control-c>",
          "<Control-C>",       "<Control-x>", "<Control-X>"};
  // Copied before the insertion, so it holds the six sequences of `good` followed by eight
  // Shift-key ones.
  better = good;
  better.insert(better.end(), {"<Shift-Left>", "<Shift-Up>", "<Shift-Right>", "<Shift-Down>",
                               "<Shift-Home>", "<Shift-End>", "<Shift-Next>", "<Shift-Prior>"});

  root.call({tk::MainWindow::path, "configure", "-bg", color_background_main});

  // Without a name of its own, `font create` returns a generated one, which is kept as the handle.
  // This font has to exist before construct_main binds <Configure>, whose handler resizes it; 11
  // is only its size until then.
  label_size_changing_font =
      root.call_text({"font", "create", "-family", font_family_name, "-size", 11});
  main_font = root.call_text({"font", "create", "-family", font_family_name, "-size", 13});
  smaller_font = root.call_text({"font", "create", "-family", font_family_name, "-size", 8});

  // Made before construct_main installs main_font as the default, so the menu keeps Tk's
  // own menu font.
  context_menu_paste = root.child_path(tk::MainWindow::path, "context_menu_paste");
  root.call({"menu", context_menu_paste, "-tearoff", 0});
  const std::string paste = root.create_command(
      "paste_text_to_widget", [this](const tk::CommandCall&) { paste_text_to_widget(); });
  root.call({context_menu_paste, "add", "command", "-label", "Paste", "-command", paste});
  // The right-click handler gives the posted menu the focus, so moving the focus elsewhere takes
  // the menu down.
  root.bind(context_menu_paste, "<FocusOut>", tk::Binding::kAdd,
            [this](const tk::Event& event) { close_context_menu(event); });

  // Has to precede the code form, whose widgets are children of `frame` and take the default font
  // set here.
  construct_main();
  construct_submit_widgets();
  pages = PagesAttribute();
  page_num = 0;
}

void Gui::construct_main() {
  frame = root.child_path(tk::MainWindow::path, "frame");
  root.call({"frame", frame, "-bg", color_background_main});
  // Every widget created from here on without a font of its own takes main_font.
  root.call({"option", "add", "*Font", main_font});

  frame_header = root.child_path(tk::MainWindow::path, "frame_header");
  root.call({"frame", frame_header, "-bg", color_title_background});

  lbl_title = root.child_path(frame_header, "lbl_title");
  root.call({"label", lbl_title, "-text", app_title_name, "-height", 2, "-padx", 25, "-bg",
             color_title_background, "-fg", color_text});
  root.call({"grid", lbl_title, "-column", 1, "-row", 0});

  btn_help = root.child_path(frame_header, "btn_help");
  const std::string help =
      root.create_command("display_help", [this](const tk::CommandCall&) { display_help(); });
  root.call({"button", btn_help, "-text", "?", "-command", help});
  root.call({"grid", btn_help, "-column", 2, "-row", 0});

  // Packed before `frame`, although created after it: pack gives out space in packing order, so
  // the header keeps the top edge and `frame` takes the rest.
  root.call({"pack", frame_header, "-fill", "x"});
  // The empty outer columns share the spare width, which centres the title and "?".
  root.call({"grid", "columnconfigure", frame_header, 0, "-weight", 1});
  root.call({"grid", "columnconfigure", frame_header, 3, "-weight", 1});
  root.call({"pack", frame, "-fill", "both", "-expand", 1});

  root.bind(frame, "<Configure>", tk::Binding::kReplace,
            [this](const tk::Event& event) { resize_label(event); });
}

void Gui::resize_label(const tk::Event& event) {
  const double product = static_cast<double>(event.height()) * adjustable_font_size_param;
  const double truncated = std::trunc(product);
  // Checked before the cast, because converting a double that does not fit the integer type is
  // undefined. The negated comparison also rejects NaN.
  if (!(std::fabs(truncated) < 1e9)) throw std::range_error("font size out of range");
  // A height of 600 gives 10.2 and so size 10. Below 59 pixels the result is 0, which Tk takes as
  // a request for its default size.
  const long long font_size = static_cast<long long>(truncated);
  root.call({"font", "configure", label_size_changing_font, "-size", font_size});
}

void Gui::display_help() {
  show_info_box("Help",
                "1. Write any corrections on the errata sheet\n"
                "2. Use 'prev' and 'next' to change pages\n"
                "3. Use 'home' to exit the transcript");
}

// The widgets are only unmapped and still exist, so a hidden form can be followed by a fresh one
// under new names. A pointer obtained from `pages` dangles after the removal.
void Gui::forget_widgets(const WidgetList& widget_list, const Pages* var_to_delete) {
  for (const Widget& widget : widget_list) root.call({"pack", "forget", widget});
  if (var_to_delete != nullptr) pages.remove();
}

// The box is modal: the call returns once the user has dismissed it, and Tk handles other events
// in the meantime.
void Gui::show_info_box(const std::string& title, const std::string& message) {
  root.call(
      {"tk_messageBox", "-icon", "info", "-type", "ok", "-title", title, "-message", message});
}

}  // namespace viewer
