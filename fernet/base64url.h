// Strict URL-safe Base64 decoding for Fernet keys and tokens, in the pieces that the token
// opening needs: the shape of a text (its whole groups, its padding and its decoded size),
// then its whole groups decoded a run at a time (so the caller can hash each run while it is
// still in cache), then its padded last group. Private to the fernet library: only fernet.cc
// includes it; everyone else reads keys and tokens through fernet.h.
//
// Strictness, as fernet.h states it: only A-Z a-z 0-9 - _ are characters of the alphabet; the
// length is a multiple of 4 and '=' stands only as the one or two characters that complete
// the last group; the bits left over in the last character before the padding are zero.
// shape_of() checks the length and the padding, the decoders check every character and the
// leftover bits, so a text passes all three exactly when it is the one text of its bytes.
//
// Thread safety: every function here may be called from any thread; nothing is shared.

#ifndef VELMORA_FERNET_BASE64URL_H_
#define VELMORA_FERNET_BASE64URL_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace fernet::base64url {

// How a Base64 text splits: whole groups, then a last group completed by `pad` '='.
struct Shape {
  std::size_t full_groups;  // groups of four alphabet characters
  std::size_t pad;          // 0, or the 1 or 2 '=' that end the text
  std::size_t decoded_size;
};

// Returns the shape of `text`, or nothing when its length or padding is not what an encoder
// writes. The characters themselves are checked while decoding.
std::optional<Shape> shape_of(std::string_view text);

// Decodes `n_groups` whole groups of four characters at `in` into 3 * n_groups bytes at
// `out`, with the fastest decoder this processor runs (AVX2, SSSE3 or plain tables). Returns
// false when a character is outside the alphabet ('=' included); `out` then holds partial
// output. `out` may lie in the text itself, at `in` or before it: every store lands on
// characters that have already been read.
bool decode_groups(const char* in, std::size_t n_groups, std::uint8_t* out);

// Decodes the padded last group at `in` (4 characters, `pad` of them '=') into 3 - pad bytes
// at `out`. Returns false on a character outside the alphabet or on bits left over in its last
// character.
// REQUIRES: pad is 1 or 2.
bool decode_padded_group(const char* in, std::size_t pad, std::uint8_t* out);

}  // namespace fernet::base64url

#endif  // VELMORA_FERNET_BASE64URL_H_
