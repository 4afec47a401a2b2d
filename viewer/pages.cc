// The pages: the text is checked as UTF-8 and its line breaks found a 64-byte block at a
// time, a cache-sized chunk at a time, so that it is read from memory once.

#include "viewer/pages.h"

#include <openssl/crypto.h>
#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdint>
#include <utility>

namespace viewer {

namespace {

bool is_continuation_byte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Wipes every byte the string owns, including those past its size, and empties it.
void wipe(std::string& text) noexcept {
  text.resize(text.capacity());
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

// Returns a mask with bit i set when text[i] is "\n", for the `n` <= 64 bytes at `text`.
std::uint64_t newline_mask(const char* text, std::size_t n) {
  std::uint64_t mask = 0;
#if defined(__SSE2__)
  if (n == 64) {
    const __m128i newline = _mm_set1_epi8('\n');
    for (int i = 0; i < 4; ++i) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 16 * i));
      const auto bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, newline)));
      mask |= std::uint64_t{bits} << (16 * i);
    }
    return mask;
  }
#endif
  for (std::size_t i = 0; i < n; ++i) {
    if (text[i] == '\n') mask |= std::uint64_t{1} << i;
  }
  return mask;
}

}  // namespace

Pages Pages::from_text(std::string text) { return make(std::move(text), false); }

Pages Pages::from_utf8_text(std::string text) { return make(std::move(text), true); }

Pages Pages::make(std::string text, bool check_utf8) {
  Pages pages;
  try {
    if (text.size() < text.capacity()) {
      pages.text_ = std::move(text);
    } else {
      // Growing `text` in place would free its bytes unwiped.
      pages.text_.reserve(text.size() + 1);
      pages.text_.append(text);
    }
    wipe(text);
    pages.text_.push_back('\n');
  } catch (...) {
    wipe(text);
    throw;
  }
  if (!pages.index(check_utf8)) throw LoadError("the transcript is not UTF-8 text");
  return pages;
}

bool Pages::index(bool check_utf8) {
  // A transcript may be far larger than the caches: checking and splitting it a chunk at a
  // time reads it from memory once instead of twice.
  constexpr std::size_t chunk_size = std::size_t{64} << 10;
  const char* const text = text_.data();
  const std::size_t size = text_.size();
  page_starts_.push_back(0);
  // Line breaks still to come before the current page ends.
  std::size_t until_page_end = n_of_page_lines;
  for (std::size_t chunk_begin = 0; chunk_begin < size;) {
    std::size_t chunk_end = std::min(size, chunk_begin + chunk_size);
    // Ending each chunk before a lead byte makes each chunk UTF-8 exactly when the whole text
    // is; four continuation bytes in a row are never UTF-8, so three steps back suffice.
    for (int step = 0; step < 3 && chunk_end < size && is_continuation_byte(text[chunk_end]);
         ++step) {
      --chunk_end;
    }
    if (check_utf8 && !simdjson::validate_utf8(text + chunk_begin, chunk_end - chunk_begin)) {
      return false;
    }
    // Sixty-four bytes at a time; a line is usually longer, so most blocks hold one break or
    // none.
    for (std::size_t block = chunk_begin; block < chunk_end; block += 64) {
      for (std::uint64_t mask =
               newline_mask(text + block, std::min<std::size_t>(64, chunk_end - block));
           mask != 0; mask &= mask - 1) {
        ++line_count_;
        if (--until_page_end == 0) {
          until_page_end = n_of_page_lines;
          const std::size_t next_line = block + std::countr_zero(mask) + 1;
          if (next_line != size) page_starts_.push_back(next_line);
        }
      }
    }
    chunk_begin = chunk_end;
  }
  return true;
}

Pages::Pages(Pages&& other) noexcept
    : text_(std::move(other.text_)),
      page_starts_(std::move(other.page_starts_)),
      line_count_(std::exchange(other.line_count_, 0)) {
  // A short text may have been copied out of the other's inline buffer rather than moved.
  wipe(other.text_);
  other.page_starts_.clear();
}

Pages& Pages::operator=(Pages&& other) noexcept {
  if (this != &other) {
    wipe(text_);
    text_ = std::move(other.text_);
    page_starts_ = std::move(other.page_starts_);
    line_count_ = std::exchange(other.line_count_, 0);
    wipe(other.text_);
    other.page_starts_.clear();
  }
  return *this;
}

Pages::~Pages() { wipe(text_); }

std::string_view Pages::page_text(std::size_t k) const {
  assert(k < size());
  const std::size_t begin = page_starts_[k];
  const std::size_t end = k + 1 < page_starts_.size() ? page_starts_[k + 1] : text_.size();
  return std::string_view(text_).substr(begin, end - begin);
}

std::vector<std::string_view> Pages::lines(std::size_t k) const {
  const std::string_view page = page_text(k);
  std::vector<std::string_view> result;
  result.reserve(n_of_page_lines);
  std::size_t begin = 0;
  while (begin < page.size()) {
    const std::size_t end = page.find('\n', begin) + 1;
    result.push_back(page.substr(begin, end - begin));
    begin = end;
  }
  return result;
}

}  // namespace viewer
