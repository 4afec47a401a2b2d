// A transcript's plaintext split into pages of n_of_page_lines lines for display: the text is
// held once, its pages found in one pass over it, and any page's text is then a view that
// costs the same whatever the transcript's length. The plaintext is UTF-8 text whose lines are
// separated by "\n"; it is wiped when it is freed.
//
// Thread safety: a Pages object is not synchronised: one thread at a time may use it.

#ifndef VELMORA_VIEWER_PAGES_H_
#define VELMORA_VIEWER_PAGES_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "viewer/load_error.h"

namespace viewer {

inline constexpr std::size_t n_of_page_lines = 25;

// A transcript as an ordered list of pages. Each page holds n_of_page_lines lines, except the
// last, which holds the remaining 1 to n_of_page_lines. Each line ends in exactly one "\n" and
// holds no other "\n". There is always at least one page.
//
// The text is held once, as one buffer; pages and lines are views into it, valid while the
// Pages object lives and is not moved from. Move-only; the text is wiped when it is freed. A
// moved-from Pages holds no pages.
class Pages {
 public:
  // Returns the pages of `text`: it is split at every "\n" (k of them give k + 1 lines, empty
  // lines included; no other character splits), "\n" is appended to every line including the
  // last, and the lines are grouped in order into pages. Takes `text` over without copying it
  // when it has room for one more byte.
  static Pages from_text(std::string text);

  // Returns from_text(text) when `text` is well-formed UTF-8, read strictly (nothing replaced;
  // a byte-order mark stays a character of the first line). Throws LoadError when it is not.
  static Pages from_utf8_text(std::string text);

  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;
  Pages(Pages&& other) noexcept;
  Pages& operator=(Pages&& other) noexcept;
  ~Pages();

  // Returns the number of pages.
  std::size_t size() const { return page_starts_.size(); }

  // Returns the number of lines over all pages.
  std::size_t line_count() const { return line_count_; }

  // Returns the lines of page `k` joined with nothing between them. Costs the same whatever
  // the size of the transcript.
  // REQUIRES: k < size().
  std::string_view page_text(std::size_t k) const;

  // Returns the lines of page `k`, each with its "\n".
  // REQUIRES: k < size().
  std::vector<std::string_view> lines(std::size_t k) const;

 private:
  Pages() = default;

  static Pages make(std::string text, bool check_utf8);

  // Finds where each page starts in text_ and counts the lines; with `check_utf8`, also checks
  // that text_ is UTF-8. Returns false when that check fails.
  bool index(bool check_utf8);

  // The plaintext with one "\n" appended: the concatenation of all lines.
  std::string text_;
  // Offset in text_ of the first line of each page.
  std::vector<std::size_t> page_starts_;
  std::size_t line_count_ = 0;
};

}  // namespace viewer

#endif  // VELMORA_VIEWER_PAGES_H_
