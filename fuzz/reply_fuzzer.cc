// Feeds the load (reply body + key -> pages) with arbitrary bytes. The first byte chooses how
// far in the bytes go: as the reply body itself, as the token document, as the plaintext of a
// token that verifies, or as the key. Whatever the bytes, the load either gives pages that
// hold exactly the plaintext or throws LoadError.

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "viewer/reply.h"

namespace {

// The pages must hold the plaintext and nothing else, 25 lines a page.
void check_pages(const viewer::Pages& pages, std::string_view plaintext) {
  std::string joined;
  std::size_t lines = 0;
  for (std::size_t k = 0; k < pages.size(); ++k) {
    const auto page = pages.lines(k);
    if (page.empty() || page.size() > viewer::n_of_page_lines) std::abort();
    if (k + 1 < pages.size() && page.size() != viewer::n_of_page_lines) std::abort();
    for (std::string_view line : page) {
      if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
    }
    joined += pages.page_text(k);
    lines += page.size();
  }
  if (lines != pages.line_count()) std::abort();
  if (joined != std::string(plaintext) + "\n") std::abort();
}

// The reply body decodes exactly as simdjson's DOM parser, run over the whole body, reads it:
// the same string, or a failure.
void check_against_dom(std::string_view body) {
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(body);
  std::string_view expected;
  const bool dom_accepts = parser.parse(padded).get_string().get(expected) == simdjson::SUCCESS;
  try {
    const std::string decoded = viewer::decode_reply_body(body);
    if (!dom_accepts || decoded != expected) std::abort();
  } catch (const viewer::LoadError&) {
    if (dom_accepts) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string valid_token = velmora_fuzz::token_of("line one\nline two");
  std::string body;
  std::string_view key = velmora_fuzz::key_text;
  switch (data[0] % 4) {
    case 0:
      body = bytes;
      check_against_dom(body);
      break;
    case 1:
      body = velmora_fuzz::reply_body(bytes);
      break;
    case 2: {
      const std::string document =
          "{\"key\": " + velmora_fuzz::json_string(velmora_fuzz::token_of(bytes)) + "}";
      body = velmora_fuzz::reply_body(document);
      const bool well_formed = velmora_fuzz::is_valid_utf8(bytes);
      try {
        check_pages(viewer::load_reply(body, key), bytes);
        if (!well_formed) std::abort();
      } catch (const viewer::LoadError&) {
        // Only plaintext that is not UTF-8 may fail here.
        if (well_formed) std::abort();
      }
      return 0;
    }
    case 3:
      body = velmora_fuzz::reply_body("{\"key\": \"" + valid_token + "\"}");
      key = bytes;
      break;
  }
  try {
    const viewer::Pages pages = viewer::load_reply(body, key);
    if (pages.size() == 0) std::abort();
  } catch (const viewer::LoadError&) {
  }
  return 0;
}
