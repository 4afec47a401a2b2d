// Waiting for the window system. The X server and the window manager answer in their own time
// (a busy window manager may take seconds to map, place or size a window), so a window's test
// never reads a size, a position, a mapped state or the focus after a single `update`. It
// handles events, as the event loop would, until what it reads holds, for a bounded time, and
// fails naming what it waited for.

#ifndef VELMORA_TESTS_WINDOW_WAIT_H_
#define VELMORA_TESTS_WINDOW_WAIT_H_

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "tk/tk.h"

namespace velmora_test {

// How long a test waits for the window system before it fails.
inline constexpr std::chrono::milliseconds kWindowSystemLimit{10'000};

// Asks `done` every few milliseconds until it returns true, for at most `limit`. Returns
// success, or a failure that says it waited `limit` for `what`. `done` is asked once more after
// the limit, so a condition that holds at the last moment counts. For what another process
// does on the display (a test with an interpreter of its own uses handle_events_until).
inline ::testing::AssertionResult wait_until(std::string_view what,
                                             const std::function<bool()>& done,
                                             std::chrono::milliseconds limit = kWindowSystemLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const bool last_try = std::chrono::steady_clock::now() >= deadline;
    if (done()) return ::testing::AssertionSuccess();
    if (last_try) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ::testing::AssertionFailure()
         << "waited " << limit.count() << " ms for " << what << ", in vain";
}

// Handles every pending event of `root`'s interpreter until `done` returns true, for at most
// `limit` (see wait_until).
inline ::testing::AssertionResult handle_events_until(
    const tk::MainWindow& root, std::string_view what, const std::function<bool()>& done,
    std::chrono::milliseconds limit = kWindowSystemLimit) {
  return wait_until(
      what,
      [&] {
        root.call({"update"});
        return done();
      },
      limit);
}

// Handles every event that the X server has sent to `root`'s display connection up to now.
// Tk resizes and maps the windows inside a top-level itself, without the window manager, and
// the server answers each such request with its <Configure> or <Map> at once; a round trip
// (XQueryPointer, through `winfo pointerxy`) brings all those events into Tk's queue, and
// `update` then handles them. Nothing that waits on another client is covered by this.
inline void handle_events_sent_so_far(const tk::MainWindow& root) {
  root.call({"winfo", "pointerxy", tk::MainWindow::path});
  root.call({"update"});
}

// Handles events until `window` is on the screen (it and its ancestors mapped) at `width` x
// `height`: the window manager has answered the geometry asked for, Tk has laid out the
// window's content for that size, and the content's own <Configure> events have been handled.
// A failure tells the last state seen.
inline ::testing::AssertionResult handle_events_until_shown_at(const tk::MainWindow& root,
                                                               const std::string& window,
                                                               long long width, long long height) {
  long long viewable = 0, seen_width = 0, seen_height = 0;
  ::testing::AssertionResult shown = handle_events_until(
      root, window + " on the screen at " + std::to_string(width) + "x" + std::to_string(height),
      [&] {
        viewable = root.call({"winfo", "viewable", window}).integer();
        seen_width = root.call({"winfo", "width", window}).integer();
        seen_height = root.call({"winfo", "height", window}).integer();
        return viewable == 1 && seen_width == width && seen_height == height;
      });
  if (!shown) {
    shown << " (last seen: " << (viewable == 1 ? "viewable" : "not viewable") << ", " << seen_width
          << "x" << seen_height << ")";
    return shown;
  }
  handle_events_sent_so_far(root);
  return shown;
}

}  // namespace velmora_test

#endif  // VELMORA_TESTS_WINDOW_WAIT_H_
