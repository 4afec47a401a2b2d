#include "viewer/transcript.h"

#include <openssl/crypto.h>
#include <simdjson.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "fernet/fernet.h"

namespace viewer {

namespace {

constexpr std::size_t n_of_code_points_in_code = 10;

bool is_letter_or_numeric(UChar32 c) {
  if ((U_GET_GC_MASK(c) & U_GC_L_MASK) != 0) return true;
  switch (u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE)) {
    case U_NT_DECIMAL:
    case U_NT_DIGIT:
    case U_NT_NUMERIC:
      return true;
    default:
      return false;
  }
}

bool is_continuation_byte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Wipes every byte the string owns, including those past its size, and empties it.
void wipe(std::string& text) noexcept {
  text.resize(text.capacity());
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

// Follows `text`, past its size, with the zeroed bytes that the JSON parser may read beyond the
// end of its input. Moves it only when its buffer has no room for them.
void pad(std::string& text) {
  const std::size_t size = text.size();
  text.reserve(size + simdjson::SIMDJSON_PADDING);
  text.append(simdjson::SIMDJSON_PADDING, '\0');
  text.resize(size);
}

// ---- JSON text read where it lies ---------------------------------------------------------
//
// A reply of tens of MiB is almost all one JSON string, the token document, which is itself
// almost all one string, the token. The DOM parser copies every string into memory of its own,
// and here touching new memory costs more than parsing does. So a text is split: each string
// of long_string_size bytes or more is checked here with the parser's rules and, in a copy of
// the text that the parser then checks in full, holds only a sample of each kind of fault found
// in it. Strings are delimited the same way in both and everything else is the same, so the
// parser accepts the copy exactly when it would accept the text, and reports the same fault; a
// long string that is needed is unescaped where it lies.

constexpr std::size_t long_string_size = 1024;
// A long string is read a piece at a time, so each piece is still in cache when it is checked
// and moved.
constexpr std::size_t piece_size = std::size_t{64} << 10;

bool is_special(char byte) {
  return byte == '"' || byte == '\\' || static_cast<unsigned char>(byte) < 0x20;
}

// Returns the first quote, backslash or control character in [p, end), or `end`.
const char* find_special(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i above_controls = _mm_set1_epi8(static_cast<char>(0xE0));
  const __m128i zero = _mm_setzero_si128();
  const auto specials = [&](const char* at) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
        _mm_cmpeq_epi8(_mm_and_si128(bytes, above_controls), zero));
  };
  for (; end - p >= 64; p += 64) {
    const __m128i any = _mm_or_si128(_mm_or_si128(specials(p), specials(p + 16)),
                                     _mm_or_si128(specials(p + 32), specials(p + 48)));
    if (_mm_movemask_epi8(any) != 0) break;
  }
  for (; end - p >= 16; p += 16) {
    const int mask = _mm_movemask_epi8(specials(p));
    if (mask != 0) return p + std::countr_zero(static_cast<unsigned>(mask));
  }
#endif
  while (p != end && !is_special(*p)) ++p;
  return p;
}

// Where the unescaped content of a string goes: nowhere,
struct Discard {
  static constexpr bool keeps = false;
  void write(const char*, std::size_t) {}
};

// over the text the string is read from, never ahead of the byte being read,
class WriteInPlace {
 public:
  static constexpr bool keeps = true;
  explicit WriteInPlace(char* out) : begin_(out), end_(out) {}
  void write(const char* bytes, std::size_t n) {
    if (bytes != end_) std::memmove(end_, bytes, n);
    end_ += n;
  }
  std::size_t size() const { return end_ - begin_; }

 private:
  char* begin_;
  char* end_;
};

// or at the end of a string of its own.
class Append {
 public:
  static constexpr bool keeps = true;
  explicit Append(std::string& out) : out_(&out) {}
  void write(const char* bytes, std::size_t n) { out_->append(bytes, n); }

 private:
  std::string* out_;
};

// Returns the number the four hexadecimal digits at `p` write, or -1.
std::int32_t read_hex4(const char* p) {
  std::int32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    std::int32_t digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    value = value << 4 | digit;
  }
  return value;
}

// Writes code point `c` (at most U+10FFFF, not a surrogate) as UTF-8 to `out`.
template <class Writer>
void write_utf8(std::int32_t c, Writer& out) {
  char bytes[4];
  std::size_t n;
  if (c < 0x80) {
    bytes[0] = static_cast<char>(c);
    n = 1;
  } else if (c < 0x800) {
    bytes[0] = static_cast<char>(0xC0 | c >> 6);
    bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
    n = 2;
  } else if (c < 0x10000) {
    bytes[0] = static_cast<char>(0xE0 | c >> 12);
    bytes[1] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (c & 0x3F));
    n = 3;
  } else {
    bytes[0] = static_cast<char>(0xF0 | c >> 18);
    bytes[1] = static_cast<char>(0x80 | (c >> 12 & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
    bytes[3] = static_cast<char>(0x80 | (c & 0x3F));
    n = 4;
  }
  out.write(bytes, n);
}

// Reads the escape sequence at `p`, a backslash, in a text that ends at `limit`, as the JSON
// parser does: one of \" \\ \/ \b \f \n \r \t, or \u and four hexadecimal digits for a code
// point that is not a surrogate, or two such escapes for a high and a low surrogate. Writes
// what it stands for to `out` and returns the byte after it; returns nullptr when it is none
// of these.
template <class Writer>
const char* read_escape(const char* p, const char* limit, Writer& out) {
  if (limit - p < 2) return nullptr;
  char single;
  switch (p[1]) {
    case '"':
    case '\\':
    case '/':
      single = p[1];
      break;
    case 'b':
      single = '\b';
      break;
    case 'f':
      single = '\f';
      break;
    case 'n':
      single = '\n';
      break;
    case 'r':
      single = '\r';
      break;
    case 't':
      single = '\t';
      break;
    case 'u': {
      if (limit - p < 6) return nullptr;
      std::int32_t c = read_hex4(p + 2);
      if (c < 0 || (c >= 0xDC00 && c < 0xE000)) return nullptr;
      const char* next = p + 6;
      if (c >= 0xD800 && c < 0xDC00) {
        if (limit - next < 6 || next[0] != '\\' || next[1] != 'u') return nullptr;
        const std::int32_t low = read_hex4(next + 2);
        if (low < 0xDC00 || low >= 0xE000) return nullptr;
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        next += 6;
      }
      if constexpr (Writer::keeps) write_utf8(c, out);
      return next;
    }
    default:
      return nullptr;
  }
  out.write(&single, 1);
  return p + 2;
}

// Returns the byte after the backslash at `p` and the byte it hides from delimiting, when its
// escape sequence is not one the parser accepts: a backslash always hides a quote or a
// backslash after it, and any other byte after it is read as content.
const char* skip_bad_escape(const char* p, const char* limit) {
  return limit - p >= 2 && (p[1] == '"' || p[1] == '\\') ? p + 2 : p + 1;
}

// What reading one string found.
struct StringRead {
  const char* quote = nullptr;  // its closing quote; nullptr when the text ends first
  bool is_long = false;         // it was not closed within long_string_size bytes
  bool has_escapes = false;
  // Faults the parser would find in it, looked for only in a long string.
  bool has_raw_control = false;
  bool has_bad_utf8 = false;
  bool has_bad_escape = false;
};

// Writes the string content [p, end), delimited as the parser does, unescaped to `out`; an
// escape sequence may be read up to `limit`. Writes nothing sensible for a bad escape.
template <class Writer>
void write_unescaped(const char* p, const char* const end, const char* const limit, Writer& out) {
  if constexpr (Writer::keeps) {
    while (p != end) {
      const char* special = find_special(p, end);
      out.write(p, special - p);
      if (special == end) break;
      if (*special == '\\') {
        p = read_escape(special, limit, out);
        if (p == nullptr) p = skip_bad_escape(special, limit);
      } else {
        out.write(special, 1);
        p = special + 1;
      }
    }
  }
}

// Reads the content of the string that starts at `content`, just past its opening quote, in a
// text that ends at `limit`: delimits it as the parser does and, once it has proved long,
// checks it and writes it unescaped to `out`, which may write over the text (it never passes
// the byte being read). Each piece is checked before `out` overwrites it; a short string is
// left to the caller.
template <class Writer>
StringRead read_string(const char* const content, const char* const limit, Writer& out) {
  StringRead result;
  bool raw_control = false;
  bool bad_escape = false;
  for (const char* p = content; p != limit;) {
    const char* piece_end = limit;
    const std::size_t size = p == content ? long_string_size : piece_size;
    if (static_cast<std::size_t>(limit - p) > size) {
      // Ending a piece before a lead byte keeps each piece UTF-8 exactly when the whole
      // string is; four continuation bytes in a row are never UTF-8, so three steps back
      // suffice.
      piece_end = p + size;
      for (int step = 0; step < 3 && is_continuation_byte(*piece_end); ++step) --piece_end;
    }

    // Delimit the piece; an escape sequence may carry `end` a little past piece_end.
    const char* end = p;
    bool is_plain = true;  // no escape and no control character
    for (;;) {
      end = find_special(end, piece_end);
      if (end == piece_end || *end == '"') break;
      is_plain = false;
      if (*end == '\\') {
        result.has_escapes = true;
        Discard nowhere;
        const char* next = read_escape(end, limit, nowhere);
        if (next == nullptr) {
          bad_escape = true;
          next = skip_bad_escape(end, limit);
        }
        end = next;
        if (end >= piece_end) break;
      } else {
        raw_control = true;
        ++end;
      }
    }
    const bool closed = end < piece_end && *end == '"';
    if (!closed || p != content) result.is_long = true;
    if (result.is_long && !result.has_bad_utf8 && !simdjson::validate_utf8(p, end - p)) {
      result.has_bad_utf8 = true;
    }

    if (result.is_long) {
      if (is_plain) {
        out.write(p, end - p);
      } else {
        write_unescaped(p, end, limit, out);
      }
    }
    if (closed) {
      result.quote = end;
      break;
    }
    p = end;
  }
  if (result.is_long) {
    result.has_raw_control = raw_control;
    result.has_bad_escape = bad_escape;
  }
  return result;
}

// A long string of a split text: its number among the text's strings (member names count),
// counted from 0 in the order they are written, and where its content lies.
struct LongString {
  std::size_t ordinal;
  std::size_t begin;  // offset of its content
  std::size_t end;    // offset of its closing quote
  bool has_escapes;
};

// A text split for parsing: its long strings, and a padded copy of it in which each holds
// one of each kind of fault found in it and nothing else. The parser then reports for the copy
// what it would have reported for the text: it reports raw control characters and ill-formed
// UTF-8 wherever they are, and a bad escape where it is met.
struct SplitText {
  std::string rest;
  std::vector<LongString> long_strings;
  bool has_unclosed_string = false;
};

// Splits `text`, writing its first string unescaped to `first_string_out`.
template <class Writer>
SplitText split_text(std::string_view text, Writer& first_string_out) {
  SplitText split;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin;
  for (std::size_t ordinal = 0;; ++ordinal) {
    // Outside strings too, the parser takes a quote after a backslash for an escaped one.
    const char* quote = p;
    for (;;) {
      quote = find_special(quote, end);
      if (quote == end || *quote == '"') break;
      quote += *quote == '\\' && end - quote >= 2 ? 2 : 1;
    }
    if (quote == end) break;
    split.rest.append(p, quote + 1);
    Discard nowhere;
    const StringRead string = ordinal == 0 ? read_string(quote + 1, end, first_string_out)
                                           : read_string(quote + 1, end, nowhere);
    if (string.quote == nullptr) {
      // The parser reports this before any other fault.
      split.has_unclosed_string = true;
      return split;
    }
    if (string.is_long) {
      split.long_strings.push_back({ordinal, static_cast<std::size_t>(quote + 1 - begin),
                                    static_cast<std::size_t>(string.quote - begin),
                                    string.has_escapes});
      if (string.has_raw_control) split.rest.push_back('\x01');
      if (string.has_bad_utf8) split.rest.push_back('\xFF');
      if (string.has_bad_escape) split.rest.append("\\q");
      split.rest.push_back('"');
    } else {
      split.rest.append(quote + 1, string.quote + 1);
      if (ordinal == 0) write_unescaped(quote + 1, string.quote, end, first_string_out);
    }
    p = string.quote + 1;
  }
  split.rest.append(p, end);
  pad(split.rest);
  return split;
}

// Returns the root of `text` parsed whole by `parser`, from its split; in the DOM each long
// string is empty. Throws LoadError naming `what` when `text` is not JSON text.
simdjson::dom::element parse_split(simdjson::dom::parser& parser, std::string_view text,
                                   const SplitText& split, const char* what) {
  simdjson::dom::element root;
  simdjson::error_code error = simdjson::SUCCESS;
  if (text.size() > parser.max_capacity()) {
    error = simdjson::CAPACITY;
  } else if (split.has_unclosed_string) {
    error = simdjson::UNCLOSED_STRING;
  } else {
    error = parser.parse(split.rest.data(), split.rest.size(), false).get(root);
  }
  if (error != simdjson::SUCCESS) {
    throw LoadError(std::string(what) + " is not JSON text: " + simdjson::error_message(error));
  }
  return root;
}

// Writes to `out` the content of the JSON string that `body` is; throws LoadError when `body`
// is not one.
template <class Writer>
void decode_body(std::string_view body, Writer& out) {
  // The string is the first in the body, so `out` receives exactly its content.
  const SplitText split = split_text(body, out);
  simdjson::dom::parser parser;
  if (!parse_split(parser, body, split, "the reply body").is_string()) {
    throw LoadError("the reply body is not a JSON string");
  }
}

// Adds to `n` the number of strings, member names included, in `element`.
void count_strings(simdjson::dom::element element, std::size_t& n) {
  simdjson::dom::array array;
  simdjson::dom::object object;
  if (element.is_string()) {
    ++n;
  } else if (element.get_array().get(array) == simdjson::SUCCESS) {
    for (const simdjson::dom::element item : array) count_strings(item, n);
  } else if (element.get_object().get(object) == simdjson::SUCCESS) {
    for (const simdjson::dom::key_value_pair field : object) {
      ++n;
      count_strings(field.value, n);
    }
  }
}

// The member "key" of a token document.
struct TokenMember {
  std::string_view value;                   // as the parser holds it
  const LongString* long_string = nullptr;  // or, when long, where it lies in the document
};

// Returns the member "key" of the token document `document`, split as `split`; `value` lies
// in `parser`. Throws LoadError when the document is not JSON text, not an object, has no
// member "key" or that member is not a string.
TokenMember find_token(simdjson::dom::parser& parser, std::string_view document,
                       const SplitText& split) {
  const simdjson::dom::element root = parse_split(parser, document, split, "the token document");
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) {
    throw LoadError("the token document is not a JSON object");
  }
  // Of repeated names the last counts, as with the common JSON readers. Strings are numbered
  // as the split numbered them, to find the member's content when it is long.
  std::optional<simdjson::dom::element> key_member;
  std::size_t key_ordinal = 0;
  std::size_t n_of_strings = 0;
  for (const simdjson::dom::key_value_pair field : object) {
    ++n_of_strings;
    if (field.key == "key") {
      key_member = field.value;
      key_ordinal = n_of_strings;
    }
    count_strings(field.value, n_of_strings);
  }
  if (!key_member) throw LoadError("the token document has no member \"key\"");
  TokenMember token;
  if (key_member->get_string().get(token.value) != simdjson::SUCCESS) {
    throw LoadError("the member \"key\" of the token document is not a string");
  }
  const auto found = std::lower_bound(
      split.long_strings.begin(), split.long_strings.end(), key_ordinal,
      [](const LongString& string, std::size_t ordinal) { return string.ordinal < ordinal; });
  if (found != split.long_strings.end() && found->ordinal == key_ordinal) {
    token.long_string = &*found;
  }
  return token;
}

fernet::Key key_of(std::string_view access_password) {
  try {
    return fernet::Key::from_text(access_password);
  } catch (const fernet::Error& e) {
    throw LoadError(std::string("the password is not a key: ") + e.what());
  }
}

// Returns fernet::open(key, token, buffer) with its error as a LoadError.
std::string open_token(const fernet::Key& key, std::string_view token, std::string buffer) {
  try {
    return fernet::open(key, token, std::move(buffer));
  } catch (const fernet::Error& e) {
    throw LoadError(std::string("the token does not open: ") + e.what());
  }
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

bool is_well_formed_code(std::string_view code) {
  // Ten code points take at most 40 bytes; the bound also keeps offsets within int32_t.
  if (code.size() > 4 * n_of_code_points_in_code) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(code.data());
  const auto n_of_bytes = static_cast<std::int32_t>(code.size());
  std::int32_t offset = 0;
  std::size_t n_of_code_points = 0;
  while (offset < n_of_bytes) {
    UChar32 c;
    U8_NEXT(bytes, offset, n_of_bytes, c);
    if (c < 0 || !is_letter_or_numeric(c)) return false;
    ++n_of_code_points;
  }
  return n_of_code_points == n_of_code_points_in_code;
}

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

std::string decode_reply_body(std::string_view body) {
  std::string document;
  // Never longer than the body that escapes it.
  document.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  Append out(document);
  decode_body(body, out);
  pad(document);
  return document;
}

std::string decode_reply_body(std::string&& body) {
  std::string document = std::move(body);
  body.clear();
  WriteInPlace out(document.data());
  decode_body(document, out);
  document.resize(out.size());
  pad(document);
  return document;
}

Pages load_token_document(std::string_view document, std::string_view access_password) {
  std::string plaintext;
  {
    Discard nowhere;
    const SplitText split = split_text(document, nowhere);
    simdjson::dom::parser parser;
    const TokenMember token = find_token(parser, document, split);
    const fernet::Key key = key_of(access_password);
    const LongString* const long_token = token.long_string;
    if (long_token == nullptr) {
      plaintext = open_token(key, token.value, std::string());
    } else if (!long_token->has_escapes) {
      plaintext =
          open_token(key, document.substr(long_token->begin, long_token->end - long_token->begin),
                     std::string());
    } else {
      std::string unescaped;
      unescaped.reserve(long_token->end - long_token->begin);
      Append out(unescaped);
      read_string(document.data() + long_token->begin, document.data() + document.size(), out);
      const std::string_view text = unescaped;
      plaintext = open_token(key, text, std::move(unescaped));
    }
  }
  return Pages::from_utf8_text(std::move(plaintext));
}

Pages load_token_document(std::string&& token, std::string_view access_password) {
  std::string document = std::move(token);
  token.clear();
  std::string plaintext;
  {
    Discard nowhere;
    const SplitText split = split_text(document, nowhere);
    simdjson::dom::parser parser;
    const TokenMember member = find_token(parser, document, split);
    const fernet::Key key = key_of(access_password);
    // The plaintext is written over the document, which it never outgrows.
    std::string_view text = member.value;
    if (const LongString* const long_token = member.long_string) {
      if (long_token->has_escapes) {
        WriteInPlace out(document.data());
        read_string(document.data() + long_token->begin, document.data() + document.size(), out);
        text = std::string_view(document.data(), out.size());
      } else {
        text = std::string_view(document).substr(long_token->begin,
                                                 long_token->end - long_token->begin);
      }
    }
    plaintext = open_token(key, text, std::move(document));
  }
  return Pages::from_utf8_text(std::move(plaintext));
}

Pages load_reply(std::string_view body, std::string_view access_password) {
  // The document is decoded into one new buffer, which then holds the plaintext in turn.
  return load_token_document(decode_reply_body(body), access_password);
}

}  // namespace viewer
