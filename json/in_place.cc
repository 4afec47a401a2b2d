// The JSON text read where it lies: strings delimited, checked and unescaped by the parser's
// rules, a long string read a piece at a time.

#include "json/in_place.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstdint>
#include <type_traits>

namespace json {
namespace {

bool is_continuation_byte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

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

// Where the unescaped content of a string goes when only its faults matter: nowhere.
struct Discard {
  void write(const char*, std::size_t) {}
};

// Whether a writer keeps what it is given, so that it is worth working out.
template <class Writer>
constexpr bool keeps = !std::is_same_v<Writer, Discard>;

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
      if constexpr (keeps<Writer>) write_utf8(c, out);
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
  if constexpr (keeps<Writer>) {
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

// Splits `text`, writing its first string unescaped to `first_string_out`.
template <class Writer>
SplitText split_with(std::string_view text, Writer& first_string_out) {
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

}  // namespace

void pad(std::string& text) {
  const std::size_t size = text.size();
  text.reserve(size + simdjson::SIMDJSON_PADDING);
  text.append(simdjson::SIMDJSON_PADDING, '\0');
  text.resize(size);
}

SplitText split_text(std::string_view text) {
  Discard nowhere;
  return split_with(text, nowhere);
}

SplitText split_text(std::string_view text, WriteInPlace& first_string_out) {
  return split_with(text, first_string_out);
}

SplitText split_text(std::string_view text, Append& first_string_out) {
  return split_with(text, first_string_out);
}

simdjson::error_code parse_split(simdjson::dom::parser& parser, std::string_view text,
                                 const SplitText& split, simdjson::dom::element& root) {
  if (text.size() > parser.max_capacity()) return simdjson::CAPACITY;
  if (split.has_unclosed_string) return simdjson::UNCLOSED_STRING;
  return parser.parse(split.rest.data(), split.rest.size(), false).get(root);
}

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

const LongString* find_long_string(const SplitText& split, std::size_t ordinal) {
  const auto found =
      std::lower_bound(split.long_strings.begin(), split.long_strings.end(), ordinal,
                       [](const LongString& string, std::size_t n) { return string.ordinal < n; });
  return found != split.long_strings.end() && found->ordinal == ordinal ? &*found : nullptr;
}

void write_long_string(std::string_view text, const LongString& string, WriteInPlace& out) {
  read_string(text.data() + string.begin, text.data() + text.size(), out);
}

void write_long_string(std::string_view text, const LongString& string, Append& out) {
  read_string(text.data() + string.begin, text.data() + text.size(), out);
}

}  // namespace json
