/*
 * Turns the fixed settings into a running window by sending Tcl commands to the main window,
 * building the viewer on it and queuing its destruction after 86400000 * 3 = 259200000 ms.
 */
#include "app/startup.h"

#include <string>

#include "app/settings.h"

namespace velmora {

Started start() { return start(std::make_unique<tk::MainWindow>(tk::MainWindow::create())); }

// `root` is owned here, so a throw from a later step destroys the viewer, if built, and then the
// window.
Started start(std::unique_ptr<tk::MainWindow> root) {
  root->call({"wm", "geometry", tk::MainWindow::path, start_dimensions});
  root->call({"wm", "title", tk::MainWindow::path, app_title});

  auto gui = std::make_unique<viewer::Gui>(
      *root, viewer::ViewerSettings{
                 .app_title_name = std::string(app_title),
                 .website_post_url = std::string(target_url),
                 .font_family_name = std::string(adj_font_family_name),
                 .color_background_main = std::string(adj_color_background_main),
                 .color_title_background = std::string(adj_color_title_background),
                 .color_text = std::string(adj_color_text),
                 .color_background_transcript = std::string(adj_color_background_transcript),
             });
  // The setting is 0.021, so the viewer's factor is replaced after construction; at exactly 0.017
  // it would keep its own.
  if (adj_font_size_param != 0.017) gui->adjustable_font_size_param = adj_font_size_param;

  // Nothing cancels or re-arms it: the run ends when it fires, whatever is on screen.
  root->call({"after", auto_close_app_ms, "destroy", tk::MainWindow::path});
  // Moving the pointers leaves the window at its address, so the viewer's reference stays valid.
  return Started{std::move(root), std::move(gui)};
}

}  // namespace velmora
