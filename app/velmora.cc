// The start-up program: starts Velmora and runs the event loop until the main window is gone.
// Exit status 0 after the loop; 1, with a one-line report on standard error, when starting
// fails.

#include <cstdio>
#include <exception>

#include "app/startup.h"

int main() {
  try {
    velmora::Started started = velmora::start();
    started.root->run_event_loop();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "velmora: cannot start: %s\n", failure.what());
    return 1;
  }
  return 0;
}
