// The code form (code field, masked password field, Enter) and the Paste menu that both of
// its fields open on a right click.

#include <string>

#include "viewer/gui.h"

namespace viewer {
namespace {

constexpr const char* kCodeFieldName = "entry_code";
constexpr const char* kPasswordFieldName = "entry_access_password";

}  // namespace

void Gui::construct_submit_widgets() {
  // The menu's -title records which field it was opened on; Paste reads it back.
  auto assign_name_to_tkMenu_object = [this](const Widget& menu_object,
                                             const std::string& new_name) {
    root.call({menu_object, "configure", "-title", new_name});
  };
  auto bind_right_click = [this, assign_name_to_tkMenu_object](const Widget& field,
                                                                const std::string& field_name) {
    root.bind(field, "<Button-3>", tk::Binding::kReplace,
              [this, assign_name_to_tkMenu_object, field_name](const tk::Event& event) {
                root.call({context_menu_paste, "post", event.x_root(), event.y_root()});
                root.call({"focus", context_menu_paste});
                assign_name_to_tkMenu_object(context_menu_paste, field_name);
              });
  };

  // Each attribute takes its new widget only once Tk has made it, so a refused step leaves
  // the attribute on the widget of the previous build rather than on a name with no window.
  const Widget spacer_top = root.child_path(frame, "lbl_spacer_top");
  root.call({"label", spacer_top, "-bg", color_background_main});
  lbl_spacer_top = spacer_top;
  root.call({"pack", lbl_spacer_top, "-fill", "y", "-expand", 1});

  const Widget code_field = root.child_path(frame, "entry_code");
  root.call({"entry", code_field, "-fg", color_background_transcript});
  entry_code = code_field;
  root.call({entry_code, "insert", 0, "Transcript Code"});
  bind_right_click(entry_code, kCodeFieldName);
  root.call({"pack", entry_code, "-padx", 10, "-pady", 10});

  const Widget password_field = root.child_path(frame, "entry_access_password");
  root.call({"entry", password_field, "-fg", color_background_transcript, "-show", "*"});
  entry_access_password = password_field;
  root.call({entry_access_password, "insert", 0, "Password"});
  bind_right_click(entry_access_password, kPasswordFieldName);
  root.call({"pack", entry_access_password, "-padx", 10, "-pady", 10});

  const Widget enter_button = root.child_path(frame, "btn_enter_code");
  const std::string submit =
      root.create_command("submit_code", [this](const tk::CommandCall&) { submit_code(); });
  root.call({"button", enter_button, "-text", "Enter", "-command", submit});
  btn_enter_code = enter_button;
  root.call({"pack", btn_enter_code, "-pady", 15});

  const Widget spacer_bottom = root.child_path(frame, "lbl_spacer_bottom");
  root.call({"label", spacer_bottom, "-bg", color_background_main});
  lbl_spacer_bottom = spacer_bottom;
  root.call({"pack", lbl_spacer_bottom, "-fill", "y", "-expand", 1});

  list_submit_widgets = {lbl_spacer_top, entry_code, entry_access_password, btn_enter_code,
                         lbl_spacer_bottom};
}

void Gui::paste_text_to_widget() {
  // Fails, and so ends the command, when the clipboard holds no text.
  const tk::Obj text = root.call({"clipboard", "get", "-displayof", tk::MainWindow::path});
  auto recorded_field = [this] {
    const std::vector<tk::Obj> record = root.call({context_menu_paste, "configure", "-title"})
                                            .elements();
    return record.empty() ? std::string() : record.back().text();
  };
  // The clipboard's text goes in as a word of its own, exactly as it came.
  if (recorded_field() == kCodeFieldName) {
    root.call({entry_code, "delete", 0, "end"});
    root.call({entry_code, "insert", 0, text});
  } else if (recorded_field() == kPasswordFieldName) {
    root.call({entry_access_password, "delete", 0, "end"});
    root.call({entry_access_password, "insert", 0, text});
  }
}

void Gui::close_context_menu(const tk::Event& event) { root.call({event.widget(), "unpost"}); }

}  // namespace viewer
