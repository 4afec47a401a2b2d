// Strict URL-safe Base64 decoding, table-driven: four 256-entry tables for each group of four
// characters, and on x86-64 processors with SSSE3 the same mapping as nibble-indexed byte
// shuffles, sixteen characters a step, or thirty-two with AVX2.

#include "fernet/base64url.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <bit>
#include <cstring>

namespace fernet::base64url {
namespace {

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

}  // namespace

bool decode_groups(const char* in, std::size_t n_groups, std::uint8_t* out) {
#if defined(__x86_64__)
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  static const bool has_ssse3 = __builtin_cpu_supports("ssse3");
  if (has_avx2) return decode_groups_avx2(in, n_groups, out);
  if (has_ssse3) return decode_groups_ssse3(in, n_groups, out);
#endif
  return decode_groups_scalar(in, n_groups, out);
}

std::optional<Shape> shape_of(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // A last group of more than two '=' would carry less than a byte.
  if (pad == 2 && (text[text.size() - 3] == '=' || text[text.size() - 4] == '=')) {
    return std::nullopt;
  }
  const std::size_t groups = text.size() / 4;
  return Shape{pad == 0 ? groups : groups - 1, pad, 3 * groups - pad};
}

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

}  // namespace fernet::base64url
