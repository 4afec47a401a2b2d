// A test's watch over freed memory: while a FreedMemoryWatch lives, every block that
// operator delete frees is searched for a text first, so a test can show that a buffer which
// held plaintext was wiped before it was freed. The allocation functions that do it live in
// freed_memory_watch.cc, which a test binary compiles in to use the watch.

#ifndef VELMORA_TESTS_FREED_MEMORY_WATCH_H_
#define VELMORA_TESTS_FREED_MEMORY_WATCH_H_

#include <string.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <utility>

// The watch needs the allocation functions in freed_memory_watch.cc; AddressSanitizer brings its
// own, which they must not replace.
#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_FREED_MEMORY_WATCH 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_FREED_MEMORY_WATCH 0
#endif
#endif
#ifndef VELMORA_FREED_MEMORY_WATCH
#define VELMORA_FREED_MEMORY_WATCH 1
#endif

// While a FreedMemoryWatch lives, each block the program frees is searched for its text first:
// a buffer that held plaintext must have been wiped by then.
class FreedMemoryWatch {
 public:
  explicit FreedMemoryWatch(std::string text) : text_(std::move(text)) { watch_ = this; }
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;
  ~FreedMemoryWatch() { watch_ = nullptr; }

  // Returns how many freed blocks held the text.
  int n_of_finds() const { return n_of_finds_; }

  static void check(const void* block, std::size_t size) noexcept {
    const FreedMemoryWatch* watch = watch_.load();
    if (watch != nullptr && block != nullptr &&
        memmem(block, size, watch->text_.data(), watch->text_.size()) != nullptr) {
      ++watch->n_of_finds_;
    }
  }

 private:
  static inline std::atomic<const FreedMemoryWatch*> watch_{nullptr};
  const std::string text_;
  mutable std::atomic<int> n_of_finds_{0};
};

#endif  // VELMORA_TESTS_FREED_MEMORY_WATCH_H_
