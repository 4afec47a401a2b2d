// The decoding of the retrieval endpoint's reply down to the transcript's pages, in one call
// or in two steps that each can take their text over and reuse its memory.
//
// The reply body is JSON text whose value is a string; that string is itself JSON text, the
// token document, an object whose member "key" holds a Fernet token. The token opens under
// the reader's password, which is the Fernet key written as text, and gives UTF-8 text whose
// lines are separated by "\n", which becomes the pages (pages.h). Every failure is a LoadError
// (load_error.h). The JSON is read where it lies (json/in_place.h) and the token opened by
// fernet/fernet.h.
//
// Thread safety: the functions may be called from any thread; nothing is shared.

#ifndef VELMORA_VIEWER_REPLY_H_
#define VELMORA_VIEWER_REPLY_H_

#include <string>
#include <string_view>

#include "viewer/load_error.h"
#include "viewer/pages.h"

namespace viewer {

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

#endif  // VELMORA_VIEWER_REPLY_H_
