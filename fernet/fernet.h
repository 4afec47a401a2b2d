// Fernet: opens tokens of version 0x80 with a 32-byte key, as the published Fernet
// specification defines them. Only opening is offered; the viewer never makes tokens.
//
// Key: the URL-safe Base64 text of 32 bytes (44 characters with its one '=' pad). Bytes
// 0-15 sign (HMAC-SHA256), bytes 16-31 encrypt (AES-128-CBC).
//
// Token: URL-safe Base64 of version (1 byte, 0x80) | timestamp (8 bytes, big-endian
// seconds) | IV (16) | ciphertext (a whole number of 16-byte blocks, at least one) |
// HMAC-SHA256 (32) of everything before it. The HMAC is compared in constant time before
// anything is decrypted; the PKCS#7 padding is then checked. The timestamp is never
// compared with the clock: no maximum age applies, and a token stamped in the future opens.
//
// Base64 strictness (keys and tokens alike): only the URL-safe alphabet (A-Z a-z 0-9 - _)
// is accepted; '+', '/', white space and every other byte are refused. Padding is required
// exactly as an encoder writes it: the text's length is a multiple of 4, and '=' appears
// only as the final one or two characters that complete the last group; unpadded text is
// refused. The bits left over in the last character before the padding must be zero, so
// each byte string has exactly one accepted text.
//
// Where it lives: fernet.cc opens keys and tokens; base64url.h and base64url.cc hold the
// strict Base64 decoder, which is private to this library.
//
// Thread safety: every function here may be called from any thread; nothing is shared.

#ifndef VELMORA_FERNET_FERNET_H_
#define VELMORA_FERNET_FERNET_H_

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace fernet {

// Thrown when a key text is not a key, or a token does not open under a key. The message
// says which check failed; it never holds key material or plaintext.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A 32-byte Fernet key. Move-only; its bytes are wiped when it is destroyed, and a key
// moved from holds zeros.
class Key {
 public:
  // Returns the key that `text` writes in URL-safe Base64 (read as strictly as above);
  // throws Error unless `text` is such Base64 of exactly 32 bytes.
  static Key from_text(std::string_view text);

  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  Key(Key&& other) noexcept;
  Key& operator=(Key&& other) noexcept;
  ~Key();

  // Returns the 16 bytes that key the HMAC-SHA256 (bytes 0-15); valid while *this lives.
  const std::uint8_t* signing_key() const { return bytes_.data(); }
  // Returns the 16 bytes that key AES-128-CBC (bytes 16-31); valid while *this lives.
  const std::uint8_t* encryption_key() const { return bytes_.data() + 16; }

 private:
  Key() = default;
  std::array<std::uint8_t, 32> bytes_{};
};

// Returns the plaintext bytes of `token` opened under `key`, with no maximum age; they
// belong to the caller, who may wipe them. Throws Error when the token is not Base64 as
// above, is shorter than 73 bytes, its ciphertext is not a whole number of blocks, its
// version is not 0x80, its HMAC does not verify, or its padding is wrong. Memory: one
// buffer of the token's decoded size, which becomes the result; nothing is decrypted
// before the HMAC has verified.
std::string open(const Key& key, std::string_view token);

// As open(key, token), but writes the plaintext into `buffer`'s memory and returns it there
// when that memory can hold the token's decoded size (about three quarters of token.size()),
// so that no new memory is touched; otherwise the plaintext goes to new memory and `buffer` is
// wiped and freed. `token` may lie in `buffer` (in the text it was read from, say): each part
// of it is read before the plaintext overwrites it. On failure every byte decoded into the
// buffer is wiped.
// REQUIRES: `token` lies wholly in [buffer.data(), buffer.data() + buffer.size()) or does not
// overlap `buffer`'s memory at all.
std::string open(const Key& key, std::string_view token, std::string buffer);

}  // namespace fernet

#endif  // VELMORA_FERNET_FERNET_H_
