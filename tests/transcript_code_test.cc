// The test of a transcript code's form: letters and digits of every script, ten code points
// exactly, and nothing else.

#include "viewer/transcript_code.h"

#include <gtest/gtest.h>

#include <string>

namespace viewer {
namespace {

using namespace std::string_literals;

TEST(IsWellFormedCode, Table) {
  const struct {
    const char* name;
    std::string code;
    bool expected;
  } cases[] = {
      {"the form's initial text", "Transcript Code", false},
      {"ten ASCII letters and digits", "A1b2C3d4E5", true},
      {"ten digits", "0123456789", true},
      {"nine", "A1b2C3d4E", false},
      {"eleven", "A1b2C3d4E5f", false},
      {"empty", "", false},
      {"leading blank", " A1b2C3d4E5", false},
      {"trailing blank", "A1b2C3d4E5 ", false},
      {"blank inside, ten in all", "A1b2C d4E5", false},
      {"hyphen", "A1b2C-d4E5", false},
      {"underscore", "A1b2C_d4E5", false},
      {"pasted with a line break", "A1b2C3d4E5\n", false},
      {"line break counted among ten", "A1b2C3d4E\n", false},
      {"tab", "A1b2C3d4E\t", false},
      {"Cyrillic", "\u0410\u0411\u0412\u0413\u0414\u0435\u0436\u0437\u0438\u0439", true},
      {"Greek", "\u03b1\u03b2\u03b3\u03b4\u03b5\u03b6\u03b7\u03b8\u03b9\u039a", true},
      {"CJK ideographs", "\u4e2d\u6587\u5b57\u7b26\u6d4b\u8bd5\u4ee3\u7801\u5341\u4e2a", true},
      {"precomposed accented letters",
       "\u00e9\u00e8\u00ea\u00eb\u00e0\u00e2\u00e4\u00f1\u00e7\u00d6", true},
      {"base letter plus combining accent, ten code points", "e\u0301bcdefghi", false},
      {"base letter plus combining accent, nine letters", "e\u0301bcdefghij", false},
      {"superscript digits", "\u00b9\u00b2\u00b3\u2074\u2075\u2076\u2077\u2078\u2079\u2070", true},
      {"vulgar fraction one half", "\u00bdabcdefghi", true},
      {"circled number one", "\u2460abcdefghi", true},
      {"Roman numeral twelve", "\u216babcdefghi", true},
      {"Arabic-Indic digits", "\u0660\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669", true},
      {"modifier letter (Lm)", "\u02b0abcdefghi", true},
      {"title-case letter (Lt)", "\u01c5abcdefghi", true},
      {"mathematical bold capital A, ten times",
       "\U0001d400\U0001d400\U0001d400\U0001d400"
       "\U0001d400\U0001d400\U0001d400\U0001d400"
       "\U0001d400\U0001d400",
       true},
      {"CJK extension B, ten times",
       "\U00020000\U00020001\U00020002\U00020003\U00020004"
       "\U00020005\U00020006\U00020007\U00020008\U00020009",
       true},
      {"euro sign", "\u20acabcdefghi", false},
      {"emoji", "\U0001f600abcdefghi", false},
      {"NUL", "abcde\0fghi"s, false},
      {"zero-width space", "\u200babcdefghi", false},
      {"soft hyphen", "\u00adabcdefghi", false},
      {"full stop", "abcde.fghi", false},
      {"ill-formed: lone continuation byte", "abcdefghi\x80", false},
      {"ill-formed: ff byte", "abcdefghi\xff", false},
      {"ill-formed: truncated sequence", "abcdefghi\xc3", false},
      {"ill-formed: overlong slash", "abcdefghi\xc0\xaf", false},
      {"ill-formed: encoded surrogate", "abcdefghi\xed\xa0\x80", false},
      {"ill-formed: beyond U+10FFFF", "abcdefghi\xf4\x90\x80\x80", false},
      {"ten letters and a long tail", std::string(10, 'a') + std::string(100, 'b'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_well_formed_code(c.code), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace viewer
