// Transcript logic that needs no window: the test of a transcript code's form, the decoding
// of the retrieval endpoint's reply down to the plaintext, and the plaintext split into pages
// of lines for display.
//
// The reply body is JSON text whose value is a string; that string is itself JSON text, the
// token document, an object whose member "key" holds a Fernet token. The token opens under
// the reader's password, which is the Fernet key written as text, and gives UTF-8 text whose
// lines are separated by "\n".
//
// Thread safety: the free functions may be called from any thread; nothing is shared. A
// Pages object is not synchronised: one thread at a time may use it.

#ifndef VELMORA_VIEWER_TRANSCRIPT_H_
#define VELMORA_VIEWER_TRANSCRIPT_H_

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace viewer {

// Returns true when `code`, read as UTF-8, is exactly 10 code points long and each of them is
// a letter (general category Lu, Ll, Lt, Lm or Lo) or numeric (numeric type Decimal, Digit or
// Numeric). Returns false for ill-formed UTF-8.
bool is_well_formed_code(std::string_view code);

inline constexpr std::size_t n_of_page_lines = 25;

// Thrown when a reply does not decode to a transcript. The message says which step failed; it
// never holds the password or any plaintext.
class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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

// Returns the token document text that the reply body `body` writes as a JSON string (the
// string's content, unescaped). The result has room past its size for the JSON parser's
// padding. Throws LoadError when `body` is not one whole JSON text in well-formed UTF-8 or its
// value is not a string. Memory: one buffer the size of the body, which becomes the result.
std::string decode_reply_body(std::string_view body);

// As above, but takes `body` over and writes the document over it: no new memory is touched
// for a body of any size, and the result is `body`'s own buffer, moved only when it lacks room
// for the padding. `body` is left empty, also when this throws.
std::string decode_reply_body(std::string&& body);

// Returns the pages of the transcript in the token document `token`. Throws LoadError when
// `token` is not JSON text, its value is not an object, it has no member "key" or that member
// is not a string (when "key" occurs more than once, the last one counts; other members are
// ignored), `access_password` is not the text of a Fernet key, the token does not open under
// it, or the plaintext is not well-formed UTF-8. Memory: one new buffer, which ends up holding
// the plaintext.
Pages load_token_document(std::string_view token, std::string_view access_password);

// As above, but takes `token` over and writes the plaintext over it (the Fernet token it holds
// is always longer than its plaintext), so that no new memory is touched for a transcript of
// any size. `token` is left empty, also when this throws.
Pages load_token_document(std::string&& token, std::string_view access_password);

// Returns load_token_document(decode_reply_body(body), access_password), the document being
// decoded into one new buffer that then holds the plaintext. Throws LoadError as those do.
Pages load_reply(std::string_view body, std::string_view access_password);

}  // namespace viewer

#endif  // VELMORA_VIEWER_TRANSCRIPT_H_
