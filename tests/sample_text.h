// Transcript texts the tests make: numbered lines, so that a page shown can be told from any
// other.

#ifndef VELMORA_TESTS_SAMPLE_TEXT_H_
#define VELMORA_TESTS_SAMPLE_TEXT_H_

#include <string>

namespace velmora_test {

// "line 1\nline 2\n...line <count>", with a final "\n" when asked.
inline std::string numbered_text(int count, bool final_newline = false) {
  std::string text;
  for (int k = 1; k <= count; ++k) {
    if (k > 1) text += "\n";
    text += "line " + std::to_string(k);
  }
  if (final_newline) text += "\n";
  return text;
}

// What the text area shows for lines `first` to `last` (1-based) of numbered_text: each
// line with its "\n".
inline std::string numbered_page(int first, int last) {
  std::string page;
  for (int k = first; k <= last; ++k) page += "line " + std::to_string(k) + "\n";
  return page;
}

}  // namespace velmora_test

#endif  // VELMORA_TESTS_SAMPLE_TEXT_H_
