// The test of a transcript code's form, made before anything is posted: ten letters or digits
// of any script, read as UTF-8 with ICU's character properties.
//
// Thread safety: may be called from any thread; nothing is shared.

#ifndef VELMORA_VIEWER_TRANSCRIPT_CODE_H_
#define VELMORA_VIEWER_TRANSCRIPT_CODE_H_

#include <string_view>

namespace viewer {

// Returns true when `code`, read as UTF-8, is exactly 10 code points long and each of them is
// a letter (general category Lu, Ll, Lt, Lm or Lo) or numeric (numeric type Decimal, Digit or
// Numeric). Returns false for ill-formed UTF-8.
bool is_well_formed_code(std::string_view code);

}  // namespace viewer

#endif  // VELMORA_VIEWER_TRANSCRIPT_CODE_H_
