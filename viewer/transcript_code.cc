// The code test: ICU reads the code a code point at a time and gives each one's properties.

#include "viewer/transcript_code.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>

namespace viewer {

namespace {

constexpr std::size_t n_of_code_points_in_code = 10;

bool is_letter_or_numeric(UChar32 c) {
  if ((U_GET_GC_MASK(c) & U_GC_L_MASK) != 0) return true;
  switch (u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE)) {
    case U_NT_DECIMAL:
    case U_NT_DIGIT:
    case U_NT_NUMERIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool is_well_formed_code(std::string_view code) {
  // Ten code points take at most 40 bytes; the bound also keeps offsets within int32_t.
  if (code.size() > 4 * n_of_code_points_in_code) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(code.data());
  const auto n_of_bytes = static_cast<std::int32_t>(code.size());
  std::int32_t offset = 0;
  std::size_t n_of_code_points = 0;
  while (offset < n_of_bytes) {
    UChar32 c;
    U8_NEXT(bytes, offset, n_of_bytes, c);
    if (c < 0 || !is_letter_or_numeric(c)) return false;
    ++n_of_code_points;
  }
  return n_of_code_points == n_of_code_points_in_code;
}

}  // namespace viewer
