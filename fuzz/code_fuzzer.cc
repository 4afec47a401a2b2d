// Feeds the code test with arbitrary bytes. A code that passes is well-formed UTF-8 of exactly
// ten code points, and the test's verdict does not depend on what follows the code in memory.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "viewer/transcript_code.h"

namespace {

std::size_t code_points(std::string_view utf8) {
  std::size_t count = 0;
  for (unsigned char c : utf8) count += (c & 0xC0) != 0x80;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view code(reinterpret_cast<const char*>(data), size);
  const bool passes = viewer::is_well_formed_code(code);
  if (passes && (!velmora_fuzz::is_valid_utf8(code) || code_points(code) != 10)) std::abort();
  // The same bytes in a buffer of their own give the same verdict.
  const std::string copy(code);
  if (viewer::is_well_formed_code(copy) != passes) std::abort();
  return 0;
}
