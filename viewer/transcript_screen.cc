// The transcript screen: Prev, Next, the read-only text area that shows one page and keeps
// it from being selected or copied, and Home.

#include <string>

#include "viewer/gui.h"

namespace viewer {

void Gui::construct_displaying_document_widgets() {
  btn_prev = root.child_path(frame, "btn_prev");
  const std::string prev =
      root.create_command("prev_page", [this](const tk::CommandCall&) { prev_page(); });
  root.call({"button", btn_prev, "-text", "Prev", "-command", prev});
  root.call({"pack", btn_prev, "-side", "left", "-padx", 10});

  btn_next = root.child_path(frame, "btn_next");
  const std::string next =
      root.create_command("next_page", [this](const tk::CommandCall&) { next_page(); });
  root.call({"button", btn_next, "-text", "Next", "-command", next});
  root.call({"pack", btn_next, "-side", "right", "-padx", 10});

  display = root.child_path(frame, "display");
  root.call({"text", display, "-background", color_background_transcript, "-foreground", color_text,
             "-font", label_size_changing_font, "-borderwidth", 1, "-relief", "solid", "-height",
             27, "-width", 100});

  // Each event clears the selection before the Text class's own binding for it runs, so the
  // class's copy and cut find nothing to take.
  root.bind(display, better, tk::Binding::kAdd,
            [this](const tk::Event& event) { unselect(event); });
  // Tk copies and cuts through these virtual events, which other keys raise too; here the
  // event stops, so the class binding never sees it.
  const std::vector<std::string> copy_events = {"<<Copy>>", "<<Cut>>"};
  root.bind(
      display, copy_events, tk::Binding::kAdd, [this](const tk::Event& event) { unselect(event); },
      tk::AfterHandler::kBreak);

  // A selection, should one exist, is drawn exactly like unselected text.
  const tk::Obj foreground = root.call({display, "cget", "-foreground"});
  const tk::Obj background = root.call({display, "cget", "-background"});
  root.call(
      {display, "configure", "-selectforeground", foreground, "-selectbackground", background});
  root.call({display, "configure", "-exportselection", 0, "-cursor", "arrow"});

  btn_clear_document_widgets = root.child_path(frame, "btn_clear_document_widgets");
  const std::string home = root.create_command(
      "clear_document_widgets", [this](const tk::CommandCall&) { clear_document_widgets(); });
  root.call({"button", btn_clear_document_widgets, "-text", "Home", "-font", smaller_font,
             "-command", home});
  root.call({"pack", btn_clear_document_widgets, "-pady", 10, "-side", "bottom"});

  root.call({"pack", display, "-fill", "both", "-expand", 1, "-padx", "5 5", "-pady", "5 5"});

  list_document_widgets = {btn_prev, btn_next, display, btn_clear_document_widgets};
}

void Gui::unselect(const tk::Event&) { root.call({display, "tag", "remove", "sel", "1.0", "end"}); }

void Gui::update_display() {
  if (pages.holds_no_value()) return;
  const Pages& loaded = pages.read();
  if (page_num >= loaded.size()) throw std::out_of_range("no such page");
  const std::string_view formatted_pages = loaded.page_text(page_num);
  root.call({display, "configure", "-state", "normal"});
  root.call({display, "delete", "1.0", "end"});
  // The page goes in as one word of its own: nothing in it is ever evaluated.
  root.call({display, "insert", "1.0", formatted_pages});
  root.call({display, "configure", "-state", "disabled"});
}

void Gui::prev_page() {
  if (page_num > 0) {
    --page_num;
    update_display();
  } else {
    show_info_box("Info", "This is the first page.");
  }
}

void Gui::next_page() {
  if (page_num + 1 < pages.read().size()) {
    ++page_num;
    update_display();
  } else {
    show_info_box("Info", "This is the last page.");
  }
}

void Gui::clear_document_widgets() {
  const WidgetList widgets = list_document_widgets;
  // Fails, changing nothing, once the transcript has been removed.
  const Pages& current = pages.read();
  forget_widgets(widgets, &current);
  construct_submit_widgets();
}

}  // namespace viewer
