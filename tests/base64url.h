// URL-safe Base64 as an encoder writes it (with padding), for the tests, benchmarks and
// fuzzers that make Fernet keys and tokens of their own.

#ifndef VELMORA_TESTS_BASE64URL_H_
#define VELMORA_TESTS_BASE64URL_H_

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace velmora_test {

inline std::string encode_base64url(std::string_view bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(n));
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

}  // namespace velmora_test

#endif  // VELMORA_TESTS_BASE64URL_H_
