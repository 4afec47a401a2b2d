// The transcript viewer window: class Gui builds the header, the code form and the
// transcript screen inside Tk's main window, fetches and opens a transcript, pages through
// it, keeps its text from being selected or copied, and rescales the transcript font with the
// height of the main area.
//
// Where it lives: gui.cc holds the shared resources, the header, the main area, the font
// scaling and help; code_form.cc the code form; transcript_screen.cc the transcript screen;
// retrieval.cc the Enter button's road from code to first page. What needs no window has
// headers of its own beside this one: transcript_code.h (the code test), pages.h (the pages),
// reply.h (the reply decoded down to the pages) and load_error.h (LoadError).
//
// Thread: everything here runs on the thread of the Tk event loop; nothing is locked.

#ifndef VELMORA_VIEWER_GUI_H_
#define VELMORA_VIEWER_GUI_H_

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "net/https.h"
#include "tk/tk.h"
#include "viewer/pages.h"

namespace viewer {

// A Tk widget's path name.
using Widget = std::string;
using WidgetList = std::vector<Widget>;

// The settings the viewer is built from, each named as the constructor argument it stands
// for. Colours are Tk colour strings ("#rrggbb").
struct ViewerSettings {
  std::string app_title_name;               // the header's text
  std::string website_post_url;             // the retrieval endpoint
  std::string font_family_name;             // the family of all three fonts
  std::string color_background_main;        // main window, main area, spacers
  std::string color_title_background;       // the header
  std::string color_text;                   // header text and transcript text
  std::string color_background_transcript;  // transcript background, entry text
};

// The transcript on view, in one of three states: nothing loaded yet, a loaded transcript,
// or removed by Home. Reading it while removed is a failure of the reader.
class PagesAttribute {
 public:
  // True while nothing has been loaded yet.
  bool holds_no_value() const { return std::holds_alternative<NoValue>(state_); }
  bool is_removed() const { return std::holds_alternative<Removed>(state_); }
  // The loaded pages. Throws std::logic_error when nothing is loaded or the pages were
  // removed.
  const Pages& read() const;
  void set(Pages pages) { state_ = std::move(pages); }
  void remove() { state_ = Removed{}; }

 private:
  struct NoValue {};
  struct Removed {};
  std::variant<NoValue, Pages, Removed> state_;
};

class Gui {
 public:
  // Colours `root`, creates the fonts, the Paste menu and the event-sequence lists, and builds
  // the header, the main area and the first code form. Throws tk::Error when Tk refuses a
  // step (a colour it does not know, say); the steps before it are not undone.
  Gui(tk::MainWindow& root, ViewerSettings settings);

  Gui(const Gui&) = delete;
  Gui& operator=(const Gui&) = delete;

  // Builds the header and the main area `frame`, makes `main_font` the default font of every
  // widget created afterwards and binds the main area's <Configure> to resize_label.
  void construct_main();
  // Builds a fresh code form in `frame`.
  void construct_submit_widgets();
  // Builds a fresh transcript screen in `frame`: Prev, Next, the text area and Home.
  void construct_displaying_document_widgets();
  // Hides the widgets of `widget_list` (pack forget); when `var_to_delete` holds a value,
  // also removes `pages`. The value itself is never used.
  void forget_widgets(const WidgetList& widget_list, const Pages* var_to_delete = nullptr);
  // Opens the token document `token` with `access_password` as the Fernet key and replaces
  // `pages`. Throws LoadError; `pages` is then unchanged. Takes `token` over: the plaintext
  // is written over it, so no new memory is touched.
  void load_lines(std::string token, std::string_view access_password);
  // Shows page `page_num` of `pages` in `display`; does nothing while nothing is loaded.
  void update_display();
  // The commands of Prev, Next and Home.
  void prev_page();
  void next_page();
  void clear_document_widgets();
  // The command of Enter: checks the code and the password, fetches and opens the
  // transcript and switches to the transcript screen.
  void submit_code();
  // The main area's <Configure> handler: sets the transcript font's size to the area's height
  // times adjustable_font_size_param, truncated toward zero.
  void resize_label(const tk::Event& event);
  // The command of "?": the help box.
  void display_help();
  // The command of the Paste menu's entry: replaces the content of the field the menu was
  // opened on with the clipboard's text.
  void paste_text_to_widget();
  // Unposts the menu that `event` was reported to.
  void close_context_menu(const tk::Event& event);
  // Drops any selection in the current text area.
  void unselect(const tk::Event& event);

  tk::MainWindow& root;
  std::string app_title_name;
  std::string website_post_url;
  std::string font_family_name;
  std::string color_background_main;
  std::string color_title_background;
  std::string color_text;
  std::string color_background_transcript;
  // The transcript font's size per pixel of main-area height.
  double adjustable_font_size_param = 0;

  std::vector<std::string> good;
  // The events on which a text area drops its selection.
  std::vector<std::string> better;

  // Named fonts, by name.
  std::string label_size_changing_font;
  std::string main_font;
  std::string smaller_font;

  Widget context_menu_paste;

  Widget frame;
  Widget frame_header;
  Widget lbl_title;
  Widget btn_help;

  Widget lbl_spacer_top;
  Widget entry_code;
  Widget entry_access_password;
  Widget btn_enter_code;
  Widget lbl_spacer_bottom;
  WidgetList list_submit_widgets;

  Widget btn_prev;
  Widget btn_next;
  Widget display;
  Widget btn_clear_document_widgets;
  WidgetList list_document_widgets;

  PagesAttribute pages;
  std::size_t page_num = 0;

  // The client that talks to the retrieval endpoint; it trusts only the bundle shipped
  // beside the program. Tests put a client for their own endpoint here.
  net::HttpsClient https_client;

 private:
  // Shows Tk's standard information box with one OK button.
  void show_info_box(const std::string& title, const std::string& message);
};

}  // namespace viewer

#endif  // VELMORA_VIEWER_GUI_H_
