// Starting Velmora: the main window with its size and title, the one viewer built from the
// settings, and the timer that closes the window when the run's time is up.
//
// Thread: call from the thread that will run the event loop.

#ifndef VELMORA_APP_STARTUP_H_
#define VELMORA_APP_STARTUP_H_

#include <memory>

#include "tk/tk.h"
#include "viewer/gui.h"

namespace velmora {

// What a started program holds for the whole run. Both stay where they are: the viewer
// refers to the main window.
struct Started {
  std::unique_ptr<tk::MainWindow> root;
  std::unique_ptr<viewer::Gui> gui;
};

// Creates the main window, then starts as start(root) does.
Started start();

// Sizes and titles `root`, builds the viewer, sets its font-size factor and arms the
// auto-close timer; handles no event. Throws (tk::Error and others) when a step fails; the
// event loop must then not be entered.
Started start(std::unique_ptr<tk::MainWindow> root);

}  // namespace velmora

#endif  // VELMORA_APP_STARTUP_H_
