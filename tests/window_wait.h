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
#include <string_view>
#include <thread>

#include "tk/tk.h"

namespace velmora_test {

// How long a test waits for the window system before it fails.
inline constexpr std::chrono::milliseconds kWindowSystemLimit{10'000};

// Handles every pending event of `root`'s interpreter until `done` returns true, for at most
// `limit`. Returns success, or a failure that says it waited `limit` for `what`. `done` is
// asked once more after the limit, so a condition that holds at the last moment counts.
inline ::testing::AssertionResult handle_events_until(
    const tk::MainWindow& root, std::string_view what, const std::function<bool()>& done,
    std::chrono::milliseconds limit = kWindowSystemLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const bool last_try = std::chrono::steady_clock::now() >= deadline;
    root.call({"update"});
    if (done()) return ::testing::AssertionSuccess();
    if (last_try) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ::testing::AssertionFailure()
         << "waited " << limit.count() << " ms for " << what << ", in vain";
}

}  // namespace velmora_test

#endif  // VELMORA_TESTS_WINDOW_WAIT_H_
