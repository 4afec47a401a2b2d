// JSON text read where it lies, for texts that are almost all one long string. simdjson's DOM
// parser copies every string into memory of its own, and for a text of tens of MiB touching
// that memory costs more than the parsing does. So a text is split: each string of
// long_string_size bytes or more is delimited and checked here with the parser's own rules
// and, in a padded copy of the text that the parser then reads in full, holds only a sample of
// each kind of fault found in it; everything else is copied as it stands. Strings are delimited
// the same way in both, so the parser accepts the copy exactly when it would accept the text
// and reports the same fault. A long string that is needed is unescaped where it lies, over
// the text itself if the caller wishes.
//
// Strings are numbered from 0 in the order they are written, member names included. A walk of
// the DOM that counts strings with count_strings() finds the number of any of them, and
// find_long_string() then tells whether it is long and where its content lies in the text.
//
// Thread safety: every function here may be called from any thread; nothing is shared.

#ifndef VELMORA_JSON_IN_PLACE_H_
#define VELMORA_JSON_IN_PLACE_H_

#include <simdjson.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace json {

// A string whose content, as written between its quotes, takes this many bytes or more is
// long: it is read here rather than by the parser. (So is one up to three bytes shorter that
// ends in a character of several bytes, since the first piece read ends before a lead byte.)
inline constexpr std::size_t long_string_size = 1024;

// Follows `text`, past its size, with the zeroed bytes that the parser may read beyond the end
// of its input. Moves it only when its buffer has no room for them.
void pad(std::string& text);

// Where a string's unescaped content goes: over the text it is read from, from a place at or
// before the string's content. Content is never longer than the string as written, so the
// writer never passes the byte being read.
class WriteInPlace {
 public:
  explicit WriteInPlace(char* out) : begin_(out), end_(out) {}
  void write(const char* bytes, std::size_t n) {
    if (bytes != end_) std::memmove(end_, bytes, n);
    end_ += n;
  }
  // Returns the number of bytes written so far.
  std::size_t size() const { return end_ - begin_; }

 private:
  char* begin_;
  char* end_;
};

// Where a string's unescaped content goes: at the end of a string of its own.
class Append {
 public:
  explicit Append(std::string& out) : out_(&out) {}
  void write(const char* bytes, std::size_t n) { out_->append(bytes, n); }

 private:
  std::string* out_;
};

// A long string of a split text: its number, and where its content lies in the text.
struct LongString {
  std::size_t ordinal;
  std::size_t begin;  // offset of its content
  std::size_t end;    // offset of its closing quote
  bool has_escapes;
};

// A text split for parsing: the padded copy that the parser reads, in which each long string
// holds one of each kind of fault found in it and nothing else, and the long strings in the
// order they are written. When the text ends inside a string, has_unclosed_string is set and
// the split stops there.
struct SplitText {
  std::string rest;
  std::vector<LongString> long_strings;
  bool has_unclosed_string = false;
};

// Returns `text` split.
SplitText split_text(std::string_view text);

// As above, and writes the content of the text's first string, unescaped, to
// `first_string_out`: exactly that content whenever parse_split() of the result succeeds.
// The writer may write over `text` itself, from a place at or before that string's content
// (each byte is read before it is written over); the content can then no longer be read from
// `text`, though parse_split() of the result is unaffected.
SplitText split_text(std::string_view text, WriteInPlace& first_string_out);
SplitText split_text(std::string_view text, Append& first_string_out);

// Parses `text`, split as `split`, with `parser` and sets `root` to its root. Returns what the
// parser returns for `text` read whole: SUCCESS, or the same error. In the DOM each long
// string is empty.
simdjson::error_code parse_split(simdjson::dom::parser& parser, std::string_view text,
                                 const SplitText& split, simdjson::dom::element& root);

// Adds to `n` the number of strings in `element`, member names included.
void count_strings(simdjson::dom::element element, std::size_t& n);

// Returns the long string numbered `ordinal` in `split`, or nullptr when that string is
// short or there is none.
const LongString* find_long_string(const SplitText& split, std::size_t ordinal);

// Writes the content of `string`, unescaped, to `out`, which may write over `text` from a
// place at or before that content.
// REQUIRES: `string` is a long string of split_text(text), and parse_split() of that split
// succeeded.
void write_long_string(std::string_view text, const LongString& string, WriteInPlace& out);
void write_long_string(std::string_view text, const LongString& string, Append& out);

}  // namespace json

#endif  // VELMORA_JSON_IN_PLACE_H_
