// Fernet token opening: the key text, then the token decoded with our strict URL-safe Base64
// decoder (base64url.h), its HMAC-SHA256 checked and its AES-128-CBC ciphertext decrypted
// with OpenSSL's libcrypto, and the padding checked.
//
// A token of tens of MiB is decoded once into the buffer that becomes the plaintext. The
// HMAC is fed chunk by chunk as the decoder fills that buffer, so each chunk is still in
// cache when it is hashed; only after the tag matches is the ciphertext decrypted in place.

#include "fernet/fernet.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "fernet/base64url.h"

namespace fernet {
namespace {

constexpr std::size_t version_size = 1;
constexpr std::size_t timestamp_size = 8;
constexpr std::size_t iv_size = 16;
constexpr std::size_t header_size = version_size + timestamp_size + iv_size;
constexpr std::size_t block_size = 16;
constexpr std::size_t tag_size = 32;
constexpr std::size_t min_token_size = header_size + block_size + tag_size;
constexpr std::uint8_t token_version = 0x80;
constexpr std::size_t key_size = 32;
constexpr std::size_t half_key_size = 16;

// Groups of four characters decoded before each HMAC update: 12 KiB out, 16 KiB in, so
// both sides of a chunk fit in the first-level data cache.
constexpr std::size_t groups_per_chunk = 4096;
// EVP_DecryptUpdate counts in int; stay well below that.
constexpr std::size_t decrypt_chunk_size = std::size_t{1} << 20;

[[noreturn]] void fail(const char* what) {
  // Whatever OpenSSL queued belongs to this failure; leave nothing for the next caller.
  ERR_clear_error();
  throw Error(what);
}

// ---- OpenSSL handles -----------------------------------------------------------------

struct MacDeleter {
  void operator()(EVP_MAC* mac) const noexcept { EVP_MAC_free(mac); }
};
struct MacContextDeleter {
  void operator()(EVP_MAC_CTX* ctx) const noexcept { EVP_MAC_CTX_free(ctx); }
};
struct CipherDeleter {
  void operator()(EVP_CIPHER* cipher) const noexcept { EVP_CIPHER_free(cipher); }
};
struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using Mac = std::unique_ptr<EVP_MAC, MacDeleter>;
using MacContext = std::unique_ptr<EVP_MAC_CTX, MacContextDeleter>;
using Cipher = std::unique_ptr<EVP_CIPHER, CipherDeleter>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// HMAC-SHA256 under the token's signing key, fed piece by piece.
class TagComputer {
 public:
  explicit TagComputer(const std::uint8_t* signing_key) {
    mac_.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac_) fail("HMAC-SHA256 is not available");
    ctx_.reset(EVP_MAC_CTX_new(mac_.get()));
    if (!ctx_) fail("cannot make an HMAC context");
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx_.get(), signing_key, half_key_size, params) != 1) {
      fail("cannot start HMAC-SHA256");
    }
  }

  void update(const std::uint8_t* data, std::size_t size) {
    if (size != 0 && EVP_MAC_update(ctx_.get(), data, size) != 1) fail("HMAC-SHA256 failed");
  }

  std::array<std::uint8_t, tag_size> finish() {
    std::array<std::uint8_t, tag_size> tag{};
    std::size_t tag_length = 0;
    if (EVP_MAC_final(ctx_.get(), tag.data(), &tag_length, tag.size()) != 1 ||
        tag_length != tag_size) {
      fail("HMAC-SHA256 failed");
    }
    return tag;
  }

 private:
  Mac mac_;
  MacContext ctx_;
};

// Decrypts `size` bytes (whole blocks) at `data` in place with AES-128-CBC, no padding.
void decrypt_in_place(const std::uint8_t* encryption_key, const std::uint8_t* iv,
                      std::uint8_t* data, std::size_t size) {
  const Cipher cipher(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr));
  if (!cipher) fail("AES-128-CBC is not available");
  const CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fail("cannot make a cipher context");
  if (EVP_DecryptInit_ex2(ctx.get(), cipher.get(), encryption_key, iv, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    fail("cannot start AES-128-CBC");
  }
  for (std::size_t done = 0; done < size;) {
    const std::size_t piece = std::min(decrypt_chunk_size, size - done);
    int written = 0;
    if (EVP_DecryptUpdate(ctx.get(), data + done, &written, data + done, static_cast<int>(piece)) !=
            1 ||
        static_cast<std::size_t>(written) != piece) {
      fail("AES-128-CBC failed");
    }
    done += piece;
  }
  int written = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), data + size, &written) != 1 || written != 0) {
    fail("AES-128-CBC failed");
  }
}

// Wipes the first `*written` bytes of a buffer on every path out of open() unless the buffer
// is handed to the caller.
class WipeGuard {
 public:
  WipeGuard(std::string& buffer, const std::size_t& written)
      : buffer_(&buffer), written_(&written) {}
  WipeGuard(const WipeGuard&) = delete;
  WipeGuard& operator=(const WipeGuard&) = delete;
  ~WipeGuard() {
    if (buffer_ != nullptr) OPENSSL_cleanse(buffer_->data(), *written_);
  }
  void release() { buffer_ = nullptr; }

 private:
  std::string* buffer_;
  const std::size_t* written_;
};

// Wipes every byte the string owns, including those past its size, and frees them.
void wipe_and_free(std::string& text) noexcept {
  OPENSSL_cleanse(text.data(), text.capacity());
  std::string().swap(text);
}

// Returns true when `text` shares a byte with the memory `buffer` owns.
bool overlaps(std::string_view text, const std::string& buffer) {
  const std::less<const char*> before;
  return !text.empty() && before(text.data(), buffer.data() + buffer.capacity()) &&
         before(buffer.data(), text.data() + text.size());
}

}  // namespace

Key Key::from_text(std::string_view text) {
  const std::optional<base64url::Shape> shape = base64url::shape_of(text);
  if (!shape) fail("key is not URL-safe Base64");
  if (shape->decoded_size != key_size) fail("key does not hold 32 bytes");
  Key key;
  bool ok = base64url::decode_groups(text.data(), shape->full_groups, key.bytes_.data());
  if (ok && shape->pad != 0) {
    ok = base64url::decode_padded_group(text.data() + 4 * shape->full_groups, shape->pad,
                                        key.bytes_.data() + 3 * shape->full_groups);
  }
  if (!ok) fail("key is not URL-safe Base64");  // `key` wipes what was decoded
  return key;
}

Key::Key(Key&& other) noexcept : bytes_(other.bytes_) {
  OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
}

Key& Key::operator=(Key&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

Key::~Key() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

std::string open(const Key& key, std::string_view token) { return open(key, token, std::string()); }

std::string open(const Key& key, std::string_view token, std::string buffer) {
  const std::optional<base64url::Shape> shape = base64url::shape_of(token);
  if (!shape) fail("token is not URL-safe Base64");
  const std::size_t token_size = shape->decoded_size;
  if (token_size < header_size + tag_size) fail("token is too short");
  const std::size_t ciphertext_size = token_size - header_size - tag_size;
  if (ciphertext_size % block_size != 0) {
    fail("token ciphertext is not a whole number of blocks");
  }
  if (token_size < min_token_size) fail("token is too short");

  // The first nine groups hold the header and the first two ciphertext bytes; the rest is
  // decoded straight into `body` (ciphertext, then tag), so the ciphertext starts at
  // offset 0 and decrypts into the string that is returned.
  constexpr std::size_t head_groups = (header_size + 2) / 3;
  constexpr std::size_t head_spill = 3 * head_groups - header_size;
  std::uint8_t head[3 * head_groups];
  if (!base64url::decode_groups(token.data(), head_groups, head)) {
    fail("token is not URL-safe Base64");
  }
  if (head[0] != token_version) fail("token version is not 0x80");

  const std::size_t body_size = token_size - header_size;
  // Decoding the token over itself is safe: group g is read from offset 4g of the token and
  // written from offset 3g - 25 of the body, and no store reaches past the bytes read so far.
  // The buffer already holds the whole token, so it never has to grow while it is read.
  const bool in_place = overlaps(token, buffer);
  assert(!in_place || (token.data() >= buffer.data() &&
                       token.data() + token.size() <= buffer.data() + buffer.size()));
  std::string body = std::move(buffer);
  if (!in_place) {
    if (body.capacity() < body_size) wipe_and_free(body);
    // Otherwise the string grows chunk by chunk inside its reserved capacity, so the zeros
    // resize() writes land in cache just before the decoder overwrites them.
    body.clear();
    body.reserve(body_size);
    body.resize(head_spill);
  }
  std::size_t decoded = 0;  // bytes of `body` written so far
  WipeGuard wipe_body(body, decoded);
  auto bytes = [&body] { return reinterpret_cast<std::uint8_t*>(body.data()); };
  std::memcpy(bytes(), head + header_size, head_spill);
  decoded = head_spill;

  TagComputer tag_computer(key.signing_key());
  tag_computer.update(head, header_size);
  std::size_t hashed = 0;  // bytes of `body` fed to the HMAC so far
  auto hash_up_to = [&](std::size_t end) {
    end = std::min(end, ciphertext_size);
    if (end > hashed) {
      tag_computer.update(bytes() + hashed, end - hashed);
      hashed = end;
    }
  };

  std::size_t group = head_groups;
  while (group < shape->full_groups) {
    const std::size_t n = std::min(groups_per_chunk, shape->full_groups - group);
    if (!in_place) body.resize(decoded + 3 * n);
    const bool ok = base64url::decode_groups(token.data() + 4 * group, n, bytes() + decoded);
    decoded += 3 * n;
    if (!ok) fail("token is not URL-safe Base64");
    group += n;
    hash_up_to(decoded);
  }
  if (shape->pad != 0) {
    if (!in_place) body.resize(decoded + 3 - shape->pad);
    const bool ok =
        base64url::decode_padded_group(token.data() + 4 * group, shape->pad, bytes() + decoded);
    decoded += 3 - shape->pad;
    if (!ok) fail("token is not URL-safe Base64");
  }
  hash_up_to(decoded);

  std::uint8_t* const out = bytes();
  const std::array<std::uint8_t, tag_size> tag = tag_computer.finish();
  if (CRYPTO_memcmp(tag.data(), out + ciphertext_size, tag_size) != 0) {
    fail("token HMAC does not verify");
  }

  decrypt_in_place(key.encryption_key(), head + version_size + timestamp_size, out,
                   ciphertext_size);

  // The tag has been checked, so a padding fault here tells an attacker nothing new.
  const std::uint8_t pad = out[ciphertext_size - 1];
  if (pad == 0 || pad > block_size) fail("token padding is wrong");
  for (std::size_t i = ciphertext_size - pad; i < ciphertext_size; ++i) {
    if (out[i] != pad) fail("token padding is wrong");
  }

  const std::size_t plaintext_size = ciphertext_size - pad;
  OPENSSL_cleanse(out + plaintext_size, body_size - plaintext_size);
  body.resize(plaintext_size);
  wipe_body.release();
  return body;
}

}  // namespace fernet
