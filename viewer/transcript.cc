#include "viewer/transcript.h"

#include <openssl/crypto.h>
#include <simdjson.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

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

// Makes `buffer` hold `text`, padded. Reuses the buffer's memory when it is large enough.
// REQUIRES: `text` does not lie in `buffer`.
void assign_padded(std::string& buffer, std::string_view text) {
  buffer.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  buffer.assign(text);
  pad(buffer);
}

// Returns the root of `json` parsed whole by `parser`. The DOM copies every string it holds
// into the parser, so `json` may be freed or overwritten once this returns.
// REQUIRES: json.capacity() >= json.size() + SIMDJSON_PADDING.
simdjson::dom::element parse_padded(simdjson::dom::parser& parser, const std::string& json,
                                    const char* what) {
  assert(json.capacity() >= json.size() + simdjson::SIMDJSON_PADDING);
  simdjson::dom::element root;
  const simdjson::error_code error = parser.parse(json.data(), json.size(), false).get(root);
  if (error != simdjson::SUCCESS) {
    throw LoadError(std::string(what) + " is not JSON text: " + simdjson::error_message(error));
  }
  return root;
}

// Returns the token document that the reply body in `padded_body` writes as a string; the
// view lies in `parser` and lasts until its next parse.
std::string_view parse_reply_body(simdjson::dom::parser& parser, const std::string& padded_body) {
  std::string_view document;
  if (parse_padded(parser, padded_body, "the reply body").get_string().get(document) !=
      simdjson::SUCCESS) {
    throw LoadError("the reply body is not a JSON string");
  }
  return document;
}

// Returns the plaintext of the token in the token document `padded_token`, which it frees as
// soon as it is parsed.
std::string open_padded_token_document(simdjson::dom::parser& parser, std::string&& padded_token,
                                       std::string_view access_password) {
  const simdjson::dom::element root = parse_padded(parser, padded_token, "the token document");
  std::string().swap(padded_token);

  simdjson::dom::object document;
  if (root.get_object().get(document) != simdjson::SUCCESS) {
    throw LoadError("the token document is not a JSON object");
  }
  // Of repeated names the last counts, as with the common JSON readers.
  std::optional<simdjson::dom::element> key_member;
  for (const simdjson::dom::key_value_pair field : document) {
    if (field.key == "key") key_member = field.value;
  }
  if (!key_member) throw LoadError("the token document has no member \"key\"");
  std::string_view token_value;
  if (key_member->get_string().get(token_value) != simdjson::SUCCESS) {
    throw LoadError("the member \"key\" of the token document is not a string");
  }

  std::optional<fernet::Key> key;
  try {
    key.emplace(fernet::Key::from_text(access_password));
  } catch (const fernet::Error& e) {
    throw LoadError(std::string("the password is not a key: ") + e.what());
  }
  try {
    return fernet::open(*key, token_value);
  } catch (const fernet::Error& e) {
    throw LoadError(std::string("the token does not open: ") + e.what());
  }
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
  std::size_t n_of_lines_in_page = 0;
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
    const char* const end = text + chunk_end;
    for (const char* p = text + chunk_begin;
         (p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr;) {
      ++p;
      ++line_count_;
      if (++n_of_lines_in_page == n_of_page_lines) {
        n_of_lines_in_page = 0;
        if (p != text + size) page_starts_.push_back(p - text);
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
  simdjson::dom::parser parser;
  std::string padded_body;
  assign_padded(padded_body, body);
  const std::string_view document = parse_reply_body(parser, padded_body);
  std::string().swap(padded_body);
  std::string padded_document;
  assign_padded(padded_document, document);
  return padded_document;
}

Pages load_token_document(std::string_view token, std::string_view access_password) {
  std::string plaintext;
  {
    simdjson::dom::parser parser;
    std::string padded_token;
    assign_padded(padded_token, token);
    plaintext = open_padded_token_document(parser, std::move(padded_token), access_password);
  }
  return Pages::from_utf8_text(std::move(plaintext));
}

Pages load_token_document(std::string&& token, std::string_view access_password) {
  std::string plaintext;
  {
    simdjson::dom::parser parser;
    std::string padded_token = std::move(token);
    pad(padded_token);
    plaintext = open_padded_token_document(parser, std::move(padded_token), access_password);
  }
  return Pages::from_utf8_text(std::move(plaintext));
}

Pages load_reply(std::string_view body, std::string_view access_password) {
  std::string plaintext;
  {
    // One parser and one input buffer serve both documents: memory touched for the first
    // is reused for the second instead of new memory being touched, which costs more here
    // than the parsing does.
    simdjson::dom::parser parser;
    std::string buffer;
    assign_padded(buffer, body);
    // The token document is never longer than the body that escapes it.
    assign_padded(buffer, parse_reply_body(parser, buffer));
    plaintext = open_padded_token_document(parser, std::move(buffer), access_password);
  }
  return Pages::from_utf8_text(std::move(plaintext));
}

}  // namespace viewer
