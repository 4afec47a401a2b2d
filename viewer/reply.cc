// The reply decoding: the body's string and the token document read with the in-place JSON
// reader, so that a long token is never copied out of the text it lies in, then the token
// opened over the memory of the text that held it.

#include "viewer/reply.h"

#include <simdjson.h>

#include <optional>
#include <utility>

#include "fernet/fernet.h"
#include "json/in_place.h"

namespace viewer {

namespace {

// Returns the root of `text` parsed whole by `parser`, from its split; in the DOM each long
// string is empty. Throws LoadError naming `what` when `text` is not JSON text.
simdjson::dom::element root_of(simdjson::dom::parser& parser, std::string_view text,
                               const json::SplitText& split, const char* what) {
  simdjson::dom::element root;
  const simdjson::error_code error = json::parse_split(parser, text, split, root);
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
  const json::SplitText split = json::split_text(body, out);
  simdjson::dom::parser parser;
  if (!root_of(parser, body, split, "the reply body").is_string()) {
    throw LoadError("the reply body is not a JSON string");
  }
}

// The member "key" of a token document.
struct TokenMember {
  std::string_view value;                         // as the parser holds it
  const json::LongString* long_string = nullptr;  // or, when long, where it lies in the document
};

// Returns the member "key" of the token document `document`, split as `split`; `value` lies
// in `parser`. Throws LoadError when the document is not JSON text, not an object, has no
// member "key" or that member is not a string.
TokenMember find_token(simdjson::dom::parser& parser, std::string_view document,
                       const json::SplitText& split) {
  const simdjson::dom::element root = root_of(parser, document, split, "the token document");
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
    json::count_strings(field.value, n_of_strings);
  }
  if (!key_member) throw LoadError("the token document has no member \"key\"");
  TokenMember token;
  if (key_member->get_string().get(token.value) != simdjson::SUCCESS) {
    throw LoadError("the member \"key\" of the token document is not a string");
  }
  token.long_string = json::find_long_string(split, key_ordinal);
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

}  // namespace

std::string decode_reply_body(std::string_view body) {
  std::string document;
  // Never longer than the body that escapes it.
  document.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  json::Append out(document);
  decode_body(body, out);
  json::pad(document);
  return document;
}

std::string decode_reply_body(std::string&& body) {
  std::string document = std::move(body);
  body.clear();
  json::WriteInPlace out(document.data());
  decode_body(document, out);
  document.resize(out.size());
  json::pad(document);
  return document;
}

Pages load_token_document(std::string_view document, std::string_view access_password) {
  std::string plaintext;
  {
    const json::SplitText split = json::split_text(document);
    simdjson::dom::parser parser;
    const TokenMember token = find_token(parser, document, split);
    const fernet::Key key = key_of(access_password);
    const json::LongString* const long_token = token.long_string;
    if (long_token == nullptr) {
      plaintext = open_token(key, token.value, std::string());
    } else if (!long_token->has_escapes) {
      plaintext =
          open_token(key, document.substr(long_token->begin, long_token->end - long_token->begin),
                     std::string());
    } else {
      std::string unescaped;
      unescaped.reserve(long_token->end - long_token->begin);
      json::Append out(unescaped);
      json::write_long_string(document, *long_token, out);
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
    const json::SplitText split = json::split_text(document);
    simdjson::dom::parser parser;
    const TokenMember member = find_token(parser, document, split);
    const fernet::Key key = key_of(access_password);
    // The plaintext is written over the document, which it never outgrows.
    std::string_view text = member.value;
    if (const json::LongString* const long_token = member.long_string) {
      if (long_token->has_escapes) {
        json::WriteInPlace out(document.data());
        json::write_long_string(document, *long_token, out);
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
