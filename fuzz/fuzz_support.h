// What the fuzz targets share: a fixed test key, Fernet tokens made under it, and JSON string
// quoting, so that arbitrary bytes can be carried as deep into the load as they can go.

#ifndef VELMORA_FUZZ_FUZZ_SUPPORT_H_
#define VELMORA_FUZZ_FUZZ_SUPPORT_H_

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "tests/base64url.h"

namespace velmora_fuzz {

// Bytes 0..31 in URL-safe Base64; a key of the fuzzers' own, never of the program.
inline constexpr std::string_view key_text = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// The token of `plaintext` under key_text, with a fixed timestamp and IV.
inline std::string token_of(std::string_view plaintext) {
  std::array<unsigned char, 32> key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i);
  std::string raw(25, '\0');
  raw[0] = static_cast<char>(0x80);
  for (int i = 0; i < 16; ++i) raw[9 + i] = static_cast<char>(i);
  std::string ciphertext(plaintext.size() + 16, '\0');
  int written = 0;
  int final_written = 0;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data() + 16,
                     reinterpret_cast<const unsigned char*>(raw.data() + 9));
  EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(ciphertext.data()), &written,
                    reinterpret_cast<const unsigned char*>(plaintext.data()),
                    static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(ciphertext.data()) + written,
                      &final_written);
  ciphertext.resize(static_cast<std::size_t>(written + final_written));
  raw += ciphertext;
  unsigned char tag[32];
  std::size_t tag_size = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), 16,
            reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), tag, sizeof tag,
            &tag_size);
  raw.append(reinterpret_cast<const char*>(tag), tag_size);
  return velmora_test::encode_base64url(raw);
}

// `text` as a JSON string literal. Bytes of 0x80 and above are kept as they are, so text
// that is not UTF-8 stays so.
inline std::string json_string(std::string_view text) {
  std::string quoted = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      quoted += escape;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted + "\"";
}

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF): written out byte by byte, independently of the library the load uses.
inline bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const auto in = [](unsigned char c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
  while (i < bytes.size()) {
    const unsigned char c = at(i);
    std::size_t length = 0;
    unsigned lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c < 0x80) {
      length = 1;
    } else if (in(c, 0xC2, 0xDF)) {
      length = 2;
    } else if (in(c, 0xE0, 0xEF)) {
      length = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (in(c, 0xF0, 0xF4)) {
      length = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + length > bytes.size()) return false;
    if (length > 1 && !in(at(i + 1), lo, hi)) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (!in(at(i + k), 0x80, 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

// The reply body that carries `token_document`.
inline std::string reply_body(std::string_view token_document) {
  return json_string(token_document);
}

}  // namespace velmora_fuzz

#endif  // VELMORA_FUZZ_FUZZ_SUPPORT_H_
