// Fernet token opening: a strict URL-safe Base64 decoder of our own, HMAC-SHA256 and
// AES-128-CBC from OpenSSL's libcrypto.
//
// A token of tens of MiB is decoded once into the buffer that becomes the plaintext. The
// HMAC is fed chunk by chunk as the decoder fills that buffer, so each chunk is still in
// cache when it is hashed; only after the tag matches is the ciphertext decrypted in place.
// The decoder is table-driven: four 256-entry tables for each group of four characters,
// and on x86-64 processors with SSSE3 the same mapping as nibble-indexed byte shuffles,
// sixteen characters a step, or thirty-two with AVX2.

#include "fernet/fernet.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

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

// ---- URL-safe Base64 -----------------------------------------------------------------

// at[p][c]: the six bits of character `c` moved to where position `p` of a group puts
// them, so OR-ing a group's four entries gives its three bytes as one 24-bit big-endian
// number. Characters outside the alphabet map to bits above 24, which survive the OR.
struct DecodeTables {
  std::uint32_t at[4][256];
};

constexpr std::uint32_t invalid_char = 0xFF000000u;

constexpr int sextet_of(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

constexpr DecodeTables make_decode_tables() {
  DecodeTables tables{};
  for (int c = 0; c < 256; ++c) {
    const int v = sextet_of(static_cast<unsigned char>(c));
    for (int position = 0; position < 4; ++position) {
      tables.at[position][c] =
          v < 0 ? invalid_char : static_cast<std::uint32_t>(v) << (18 - 6 * position);
    }
  }
  return tables;
}

constexpr DecodeTables decode_tables = make_decode_tables();

inline std::uint32_t group_value(const char* in) {
  const auto* u = reinterpret_cast<const unsigned char*>(in);
  return decode_tables.at[0][u[0]] | decode_tables.at[1][u[1]] | decode_tables.at[2][u[2]] |
         decode_tables.at[3][u[3]];
}

// Decodes `n_groups` whole groups of four characters at `in` into 3 * n_groups bytes at
// `out`. Returns false when a character is outside the alphabet ('=' included); `out`
// then holds partial output.
bool decode_groups_scalar(const char* in, std::size_t n_groups, std::uint8_t* out) {
  static_assert(std::endian::native == std::endian::little, "the word loads read bytes in order");
  const auto& at = decode_tables.at;
  std::uint32_t seen = 0;
  std::size_t i = 0;
  // Two groups per step: one 8-byte load of text, and 48 bits stored as one 8-byte word
  // whose 2 spare bytes the next step overwrites; the last pair or group is stored exactly.
  for (; i + 2 < n_groups; i += 2) {
    std::uint64_t text;
    std::memcpy(&text, in, sizeof text);
    const std::uint32_t a = at[0][text & 0xFF] | at[1][(text >> 8) & 0xFF] |
                            at[2][(text >> 16) & 0xFF] | at[3][(text >> 24) & 0xFF];
    const std::uint32_t b = at[0][(text >> 32) & 0xFF] | at[1][(text >> 40) & 0xFF] |
                            at[2][(text >> 48) & 0xFF] | at[3][text >> 56];
    seen |= a | b;
    const std::uint64_t word =
        __builtin_bswap64((std::uint64_t{a} << 40) | (std::uint64_t{b} << 16));
    std::memcpy(out, &word, sizeof word);
    in += 8;
    out += 6;
  }
  for (; i < n_groups; ++i) {
    const std::uint32_t a = group_value(in);
    seen |= a;
    out[0] = static_cast<std::uint8_t>(a >> 16);
    out[1] = static_cast<std::uint8_t>(a >> 8);
    out[2] = static_cast<std::uint8_t>(a);
    in += 4;
    out += 3;
  }
  return (seen & invalid_char) == 0;
}

#if defined(__x86_64__)
// The same with SSSE3, sixteen characters a step. The scalar tables become three tables
// indexed by a character's high or low four bits: lut_invalid_by_low and
// lut_class_by_high share a set bit exactly for the bytes outside the alphabet, and
// lut_offset_by_high gives what turns a character into its six-bit value ('_', the one
// character whose offset differs from its neighbours', is redirected to entry 13).
__attribute__((target("ssse3"))) bool decode_groups_ssse3(const char* in, std::size_t n_groups,
                                                          std::uint8_t* out) {
  // Class bits by high nibble: 0x01 never valid, 0x02 '-', 0x04 digits, 0x08 '@'-'O' and
  // '`'-'o', 0x10 'P'-'_', 0x20 'p'-DEL. Each low nibble lists the classes it is invalid in.
  const __m128i lut_invalid_by_low = _mm_setr_epi8(0x0b, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03,
                                                   0x03, 0x03, 0x07, 0x37, 0x37, 0x35, 0x37, 0x27);
  const __m128i lut_class_by_high = _mm_setr_epi8(0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x08, 0x20,
                                                  0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01);
  const __m128i lut_offset_by_high = _mm_setr_epi8(0, 0, 62 - '-', 52 - '0', -'A', -'A', 26 - 'a',
                                                   26 - 'a', 0, 0, 0, 0, 0, 63 - '_', 0, 0);
  const __m128i low_nibble = _mm_set1_epi8(0x0F);
  const __m128i underscore = _mm_set1_epi8('_');
  const __m128i underscore_entry = _mm_set1_epi8(13 - 5);
  // Pack pairs of six-bit values into twelve bits, then pairs of those into 24 bits.
  const __m128i pair_weights = _mm_set1_epi32(0x01400140);
  const __m128i quad_weights = _mm_set1_epi32(0x00011000);
  const __m128i big_endian_triples =
      _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);

  __m128i invalid = _mm_setzero_si128();
  std::size_t i = 0;
  // Each step stores 16 bytes of which 12 count, so it needs two more groups after it.
  for (; i + 6 <= n_groups; i += 4) {
    const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i high = _mm_and_si128(_mm_srli_epi32(text, 4), low_nibble);
    const __m128i low = _mm_and_si128(text, low_nibble);
    invalid = _mm_or_si128(invalid, _mm_and_si128(_mm_shuffle_epi8(lut_invalid_by_low, low),
                                                  _mm_shuffle_epi8(lut_class_by_high, high)));
    const __m128i entry =
        _mm_add_epi8(high, _mm_and_si128(_mm_cmpeq_epi8(text, underscore), underscore_entry));
    const __m128i sextets = _mm_add_epi8(text, _mm_shuffle_epi8(lut_offset_by_high, entry));
    const __m128i triples = _mm_madd_epi16(_mm_maddubs_epi16(sextets, pair_weights), quad_weights);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_shuffle_epi8(triples, big_endian_triples));
    in += 16;
    out += 12;
  }
  const bool valid = _mm_movemask_epi8(_mm_cmpeq_epi8(invalid, _mm_setzero_si128())) == 0xFFFF;
  return decode_groups_scalar(in, n_groups - i, out) && valid;
}
#endif

#if defined(__x86_64__)
// The same with AVX2: the SSSE3 steps on both 128-bit lanes at once, thirty-two characters a
// step, the two lanes' twelve bytes then moved together.
__attribute__((target("avx2"))) bool decode_groups_avx2(const char* in, std::size_t n_groups,
                                                        std::uint8_t* out) {
  const __m256i lut_invalid_by_low =
      _mm256_setr_epi8(0x0b, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x07, 0x37, 0x37,
                       0x35, 0x37, 0x27, 0x0b, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03,
                       0x07, 0x37, 0x37, 0x35, 0x37, 0x27);
  const __m256i lut_class_by_high =
      _mm256_setr_epi8(0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x08, 0x20, 0x01, 0x01, 0x01, 0x01, 0x01,
                       0x01, 0x01, 0x01, 0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x08, 0x20, 0x01, 0x01,
                       0x01, 0x01, 0x01, 0x01, 0x01, 0x01);
  const __m256i lut_offset_by_high = _mm256_setr_epi8(
      0, 0, 62 - '-', 52 - '0', -'A', -'A', 26 - 'a', 26 - 'a', 0, 0, 0, 0, 0, 63 - '_', 0, 0, 0, 0,
      62 - '-', 52 - '0', -'A', -'A', 26 - 'a', 26 - 'a', 0, 0, 0, 0, 0, 63 - '_', 0, 0);
  const __m256i low_nibble = _mm256_set1_epi8(0x0F);
  const __m256i underscore = _mm256_set1_epi8('_');
  const __m256i underscore_entry = _mm256_set1_epi8(13 - 5);
  const __m256i pair_weights = _mm256_set1_epi32(0x01400140);
  const __m256i quad_weights = _mm256_set1_epi32(0x00011000);
  const __m256i big_endian_triples =
      _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10,
                       9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i both_lanes_together = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);

  __m256i invalid = _mm256_setzero_si256();
  std::size_t i = 0;
  // Each step stores 32 bytes of which 24 count, so it needs three more groups after it.
  for (; i + 11 <= n_groups; i += 8) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(text, 4), low_nibble);
    const __m256i low = _mm256_and_si256(text, low_nibble);
    invalid =
        _mm256_or_si256(invalid, _mm256_and_si256(_mm256_shuffle_epi8(lut_invalid_by_low, low),
                                                  _mm256_shuffle_epi8(lut_class_by_high, high)));
    const __m256i entry = _mm256_add_epi8(
        high, _mm256_and_si256(_mm256_cmpeq_epi8(text, underscore), underscore_entry));
    const __m256i sextets = _mm256_add_epi8(text, _mm256_shuffle_epi8(lut_offset_by_high, entry));
    const __m256i triples =
        _mm256_madd_epi16(_mm256_maddubs_epi16(sextets, pair_weights), quad_weights);
    const __m256i bytes = _mm256_permutevar8x32_epi32(
        _mm256_shuffle_epi8(triples, big_endian_triples), both_lanes_together);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
    in += 32;
    out += 24;
  }
  const bool valid = _mm256_testz_si256(invalid, invalid) != 0;
  return decode_groups_ssse3(in, n_groups - i, out) && valid;
}
#endif

// Decodes `n_groups` whole groups of four characters at `in` into 3 * n_groups bytes at
// `out`, with the fastest decoder this processor runs. Returns false when a character is
// outside the alphabet ('=' included); `out` then holds partial output.
bool decode_groups(const char* in, std::size_t n_groups, std::uint8_t* out) {
#if defined(__x86_64__)
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  static const bool has_ssse3 = __builtin_cpu_supports("ssse3");
  if (has_avx2) return decode_groups_avx2(in, n_groups, out);
  if (has_ssse3) return decode_groups_ssse3(in, n_groups, out);
#endif
  return decode_groups_scalar(in, n_groups, out);
}

// How a Base64 text splits: whole groups, then a last group completed by `pad` '='.
struct Base64Shape {
  std::size_t full_groups;  // groups of four alphabet characters
  std::size_t pad;          // 0, or the 1 or 2 '=' that end the text
  std::size_t decoded_size;
};

// Returns the shape of `text`, or nothing when its length or padding is not what an
// encoder writes. The characters themselves are checked while decoding.
std::optional<Base64Shape> shape_of(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // A last group of more than two '=' would carry less than a byte.
  if (pad == 2 && (text[text.size() - 3] == '=' || text[text.size() - 4] == '=')) {
    return std::nullopt;
  }
  const std::size_t groups = text.size() / 4;
  return Base64Shape{pad == 0 ? groups : groups - 1, pad, 3 * groups - pad};
}

// Decodes the padded last group at `in` (4 characters, `pad` of them '=') into 3 - pad
// bytes at `out`. Returns false on a character outside the alphabet or on bits left over
// in its last character.
bool decode_padded_group(const char* in, std::size_t pad, std::uint8_t* out) {
  const auto* u = reinterpret_cast<const unsigned char*>(in);
  std::uint32_t value = decode_tables.at[0][u[0]] | decode_tables.at[1][u[1]];
  if (pad == 1) value |= decode_tables.at[2][u[2]];
  const std::uint32_t leftover_mask = pad == 1 ? 0xFFu : 0xFFFFu;
  if ((value & invalid_char) != 0 || (value & leftover_mask) != 0) return false;
  out[0] = static_cast<std::uint8_t>(value >> 16);
  if (pad == 1) out[1] = static_cast<std::uint8_t>(value >> 8);
  return true;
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
  const std::optional<Base64Shape> shape = shape_of(text);
  if (!shape) fail("key is not URL-safe Base64");
  if (shape->decoded_size != key_size) fail("key does not hold 32 bytes");
  Key key;
  bool ok = decode_groups(text.data(), shape->full_groups, key.bytes_.data());
  if (ok && shape->pad != 0) {
    ok = decode_padded_group(text.data() + 4 * shape->full_groups, shape->pad,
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
  const std::optional<Base64Shape> shape = shape_of(token);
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
  if (!decode_groups(token.data(), head_groups, head)) fail("token is not URL-safe Base64");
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
    const bool ok = decode_groups(token.data() + 4 * group, n, bytes() + decoded);
    decoded += 3 * n;
    if (!ok) fail("token is not URL-safe Base64");
    group += n;
    hash_up_to(decoded);
  }
  if (shape->pad != 0) {
    if (!in_place) body.resize(decoded + 3 - shape->pad);
    const bool ok = decode_padded_group(token.data() + 4 * group, shape->pad, bytes() + decoded);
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
