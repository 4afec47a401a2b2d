// The pages of a transcript: lines split at "\n" only, grouped 25 a page, the UTF-8 check of
// the plaintext wherever its faults fall, and moving.

#include "viewer/pages.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/sample_text.h"

namespace viewer {
namespace {

using namespace std::string_literals;
using velmora_test::numbered_text;

// Returns lines first .. last as the pages hold them.
std::vector<std::string> numbered_lines(int first, int last) {
  std::vector<std::string> lines;
  for (int i = first; i <= last; ++i) lines.push_back("line " + std::to_string(i) + "\n");
  return lines;
}

// Checks that `pages` holds exactly `expected`, through both ways of reading a page.
void expect_pages(const Pages& pages, const std::vector<std::vector<std::string>>& expected,
                  const std::string& name) {
  // The count must match before anything is read: the loop below indexes `pages` by the positions
  // of `expected`. A failure here returns from this helper only, so the calling test goes on with
  // its next case.
  ASSERT_EQ(pages.size(), expected.size()) << name;
  std::size_t n_of_lines = 0;
  for (std::size_t k = 0; k < expected.size(); ++k) {
    std::vector<std::string> lines;
    std::string joined;
    // The views are copied into strings so that whole pages can be compared at once, and joined in
    // the same pass to give the text that page_text must return for this page.
    for (std::string_view line : pages.lines(k)) {
      lines.emplace_back(line);
      joined += line;
    }
    EXPECT_EQ(lines, expected[k]) << name << ", page " << k;
    EXPECT_EQ(pages.page_text(k), joined) << name << ", page " << k;
    n_of_lines += expected[k].size();
  }
  // The total is summed from the expected lines, not from size() * 25, so a last page that is only
  // partly filled counts with its true length: 26 lines make two pages but a line_count of 26.
  EXPECT_EQ(pages.line_count(), n_of_lines) << name;
}

// The table pins down one rule: the pages hold the text with one "\n" appended, split after each
// "\n". So "abc" is one line, "abc\n" is two, the second being just "\n", and the empty text still
// has one page with one line. By the same rule 25 lines with a final newline spill over to a
// second page.
TEST(PagesFromText, Table) {
  std::vector<std::string> lines_1_to_25_and_empty = numbered_lines(1, 25);
  const struct {
    const char* name;
    // Cases with a NUL byte use the `s` literal, which carries its length; built from a plain
    // literal, the string would end before the first NUL.
    std::string text;
    std::vector<std::vector<std::string>> expected;
  } cases[] = {
      {"empty plaintext", "", {{"\n"}}},
      {"one line without final newline", "abc", {{"abc\n"}}},
      {"one line with final newline", "abc\n", {{"abc\n", "\n"}}},
      {"only newlines", "\n\n", {{"\n", "\n", "\n"}}},
      {"empty lines stay", "a\n\nb", {{"a\n", "\n", "b\n"}}},
      {"25 lines without final newline", numbered_text(25, false), {numbered_lines(1, 25)}},
      {"25 lines with final newline", numbered_text(25, true), {numbered_lines(1, 25), {"\n"}}},
      {"26 lines", numbered_text(26, false), {numbered_lines(1, 25), numbered_lines(26, 26)}},
      {"50 lines without final newline",
       numbered_text(50, false),
       {numbered_lines(1, 25), numbered_lines(26, 50)}},
      {"51 lines",
       numbered_text(51, false),
       {numbered_lines(1, 25), numbered_lines(26, 50), numbered_lines(51, 51)}},
      {"CR LF endings keep CR", "a\r\nb\r\n", {{"a\r\n", "b\r\n", "\n"}}},
      {"CR, form feed and line separator do not split",
       "a\rb\fc\u2028d\u0085e\vf",
       {{"a\rb\fc\u2028d\u0085e\vf\n"}}},
      {"byte-order mark stays first", "\ufeffa\nb", {{"\ufeffa\n", "b\n"}}},
      {"NUL bytes stay", "a\0b\n\0"s, {{"a\0b\n"s, "\0\n"s}}},
  };
  for (const auto& c : cases) {
    expect_pages(Pages::from_text(c.text), c.expected, c.name);
  }
}

TEST(PagesFromText, TextWithAndWithoutSpareRoomGiveTheSamePages) {
  const std::string text = numbered_text(60, false);
  std::string with_room = text;
  // Room is reserved on the copy that is later moved, since copying a string need not carry its
  // capacity over. The appended "\n" then fits without new memory here, while the string below has
  // no byte to spare for it.
  with_room.reserve(text.size() * 2);
  std::string without_room = text;
  without_room.shrink_to_fit();
  // shrink_to_fit is only a request. Without this check the second case could silently repeat the
  // first one.
  ASSERT_EQ(without_room.capacity(), without_room.size());
  const std::vector<std::vector<std::string>> expected = {
      numbered_lines(1, 25), numbered_lines(26, 50), numbered_lines(51, 60)};
  expect_pages(Pages::from_text(std::move(with_room)), expected, "with room");
  expect_pages(Pages::from_text(std::move(without_room)), expected, "without room");
}

TEST(PagesFromText, ManyPagesEachHoldTheirOwnLines) {
  const int n_of_lines = 100'000;
  const Pages pages = Pages::from_text(numbered_text(n_of_lines, false));
  // 100,000 lines at 25 a page fill 4000 pages exactly, with no partial one. The check is fatal
  // because page 3999 is read below.
  ASSERT_EQ(pages.size(), 4000u);
  EXPECT_EQ(pages.line_count(), static_cast<std::size_t>(n_of_lines));
  for (std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{1234}, std::size_t{3999}}) {
    std::vector<std::string> lines;
    for (std::string_view line : pages.lines(k)) lines.emplace_back(line);
    const int first = static_cast<int>(k) * 25 + 1;
    EXPECT_EQ(lines, numbered_lines(first, first + 24)) << "page " << k;
  }
}

TEST(PagesFromUtf8Text, Table) {
  const struct {
    const char* name;
    // In the faulty cases a "z" often follows the last escape: it is no hex digit, so it ends the
    // \x escape, and it also shows that ordinary text after the fault does not hide it.
    std::string text;
    bool expected;  // true: the pages of from_text; false: LoadError
  } cases[] = {
      {"ASCII", "a\nb", true},
      {"empty", "", true},
      {"two-, three- and four-byte characters", "\u00e9\n\u20ac\n\U0001f600", true},
      {"byte-order mark", "\ufeffa", true},
      {"NUL", "a\0b"s, true},
      {"U+10FFFF", "\U0010ffff", true},
      {"bytes ff fe", "\xff\xfe", false},
      {"encoded high surrogate", "a\xed\xa0\x80z", false},
      {"encoded low surrogate", "a\xed\xb0\x80z", false},
      {"overlong slash", "a\xc0\xafz", false},
      {"overlong NUL", "a\xc0\x80z", false},
      {"overlong three-byte", "a\xe0\x80\xafz", false},
      {"beyond U+10FFFF", "a\xf4\x90\x80\x80z", false},
      {"lone continuation byte", "a\x80z", false},
      {"truncated at the end", "a\xe2\x82", false},
      {"truncated before a line break", "a\xe2\x82\nz", false},
      {"five-byte form", "a\xf8\x88\x80\x80\x80z", false},
  };
  for (const auto& c : cases) {
    try {
      const Pages pages = Pages::from_utf8_text(c.text);
      // Reached only when nothing was thrown, so this is what reports a faulty text that loaded;
      // the catch below reports the opposite mistake.
      EXPECT_TRUE(c.expected) << c.name << ": loaded";
      // The accepted texts have at most three lines, so page 0 holds the whole text.
      EXPECT_EQ(pages.page_text(0), c.text + "\n") << c.name;
    } catch (const LoadError& e) {
      EXPECT_FALSE(c.expected) << c.name << ": " << e.what();
    }
  }
}

// A large text is checked in pieces; characters and faults must be seen wherever they fall.
TEST(PagesFromUtf8Text, LargeTextsAtEveryAlignment) {
  const std::string unit = "\U0001f600\u20ac\u00e9a\n";  // 4 + 3 + 2 + 1 + 1 bytes
  std::string body;
  while (body.size() < 300'000) body += unit;
  // The unit is 11 bytes long, so the 11 shifts bring each of its bytes once to any given position
  // in the body. Wherever a piece ends, some shift makes it cut a character at each possible
  // place.
  for (std::size_t shift = 0; shift < unit.size(); ++shift) {
    const std::string text = std::string(shift, 'x') + body;
    EXPECT_NO_THROW(Pages::from_utf8_text(text)) << "shift " << shift;
  }
  const std::string ascii(300'000, 'x');
  // The positions stay below 163,840, well inside the 300,000 bytes, so the replacements never
  // reach the end of the text.
  for (std::size_t at = 4096; at < 160 * 1024; at += 4096) {
    for (std::size_t delta = 0; delta < 8; ++delta) {
      // Eight starts surround each multiple of 4096: for 4096 itself they run from 4092 to 4099.
      // At 4094 the three bytes lie across the boundary, two before it and one after.
      const std::size_t where = at + delta - 4;
      std::string truncated = ascii;
      // Three bytes replace three, so the length and all other positions stay as they were. The
      // "x" that follows stands where the fourth byte should be.
      truncated.replace(where, 3, "\xf0\x9f\x98");  // four-byte character missing its last byte
      EXPECT_THROW(Pages::from_utf8_text(truncated), LoadError) << "truncated at " << where;
      std::string stray = ascii;
      stray[where] = '\x80';
      EXPECT_THROW(Pages::from_utf8_text(stray), LoadError) << "continuation byte at " << where;
    }
  }
}

TEST(Pages, MoveTakesThePagesAndLeavesNone) {
  Pages source = Pages::from_text(numbered_text(30, false));
  Pages moved(std::move(source));
  // Reading a moved-from object is intended here: Pages promises to be empty after a move, not
  // merely valid.
  EXPECT_EQ(source.size(), 0u);
  EXPECT_EQ(source.line_count(), 0u);
  expect_pages(moved, {numbered_lines(1, 25), numbered_lines(26, 30)}, "moved");

  // The target already holds a page of its own, so the assignment has to replace content and not
  // just fill an empty object.
  Pages short_one = Pages::from_text("x");
  short_one = std::move(moved);
  EXPECT_EQ(moved.size(), 0u);
  expect_pages(short_one, {numbered_lines(1, 25), numbered_lines(26, 30)}, "assigned");

  // A text short enough to live inside the string object itself.
  Pages tiny = Pages::from_text("ab");
  // Moving such a string copies its characters to another address, unlike a long one whose heap
  // block changes hands. Lines that still referred to the old place would show up as wrong text in
  // the check below.
  Pages tiny_moved(std::move(tiny));
  EXPECT_EQ(tiny.size(), 0u);
  expect_pages(tiny_moved, {{"ab\n"}}, "tiny moved");
}

}  // namespace
}  // namespace viewer
