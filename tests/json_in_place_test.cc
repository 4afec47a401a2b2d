// The JSON text read where it lies, against simdjson's DOM parser run over the whole text: the
// split text parses exactly when the whole text does, with the same error; its strings are
// numbered as a walk of the DOM counts them; short strings reach the DOM as they are, and each
// long one, written to a string of its own or over the text, is the string the parser reads.

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "json/in_place.h"

namespace json {
namespace {

// Every string of `element` in the order they are written, member names included.
void collect_strings(simdjson::dom::element element, std::vector<std::string>& strings) {
  simdjson::dom::array array;
  simdjson::dom::object object;
  std::string_view string;
  if (element.get_string().get(string) == simdjson::SUCCESS) {
    strings.emplace_back(string);
  } else if (element.get_array().get(array) == simdjson::SUCCESS) {
    for (const simdjson::dom::element item : array) collect_strings(item, strings);
  } else if (element.get_object().get(object) == simdjson::SUCCESS) {
    for (const simdjson::dom::key_value_pair field : object) {
      strings.emplace_back(field.key);
      collect_strings(field.value, strings);
    }
  }
}

// What the parser makes of `text` read whole: its error, and on success its strings.
struct WholeRead {
  simdjson::error_code error;
  std::vector<std::string> strings;
};

WholeRead read_whole(std::string_view text) {
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(text);
  simdjson::dom::element root;
  WholeRead read{parser.parse(padded).get(root), {}};
  if (read.error == simdjson::SUCCESS) collect_strings(root, read.strings);
  return read;
}

// Replaces each "<long>" in `pattern` by `long_text`.
std::string with_long(std::string pattern, const std::string& long_text) {
  for (std::size_t at; (at = pattern.find("<long>")) != std::string::npos;) {
    pattern.replace(at, 6, long_text);
  }
  return pattern;
}

TEST(JsonInPlace, SplitTextIsReadAsTheWholeText) {
  const std::string plain(3000, 'a');
  const std::string escaped = std::string(1500, 'b') +
                              R"(\"\\\/\b\f\n\r\t\u00e9\u20AC\ud83d\ude00\u0000)" +
                              std::string(1500, 'c');
  // A character of three bytes straddles the end of the first piece.
  const std::string straddling = std::string(1022, 'd') + "\u20ac\u20ac" + std::string(100, 'd');
  // Several pieces of 64 KiB, escapes and characters of several bytes falling on their ends.
  std::string across_pieces;
  while (across_pieces.size() < 200'000) across_pieces += std::string(991, 'e') + "\\n\u00e9";
  const struct {
    const char* name;
    std::string text;
    bool valid;                 // the parser accepts the whole text
    std::size_t n_of_long = 0;  // long strings in it, when valid
  } cases[] = {
      {"no strings", "[1, 2.5, {}, [], null, true]", true, 0},
      {"short strings only", R"({"a": "b", "c": ["d", "e\n\u00e9"], "": ""})", true, 0},
      {"content of 1023 bytes", "\"" + std::string(1023, 'x') + "\"", true, 0},
      {"content of 1024 bytes", "\"" + std::string(1024, 'x') + "\"", true, 1},
      {"a long string alone", "\"" + plain + "\"", true, 1},
      {"long names and values, nested",
       with_long(R"({"<long>": "<long>", "x": ["s", "<long>", {"<long>": 1}], "y": "s"})", plain),
       true, 4},
      {"a long string with every escape", "[\"" + escaped + "\", \"s\"]", true, 1},
      {"a character across the first piece's end", "{\"k\": \"" + straddling + "\"}", true, 1},
      {"a long string of several pieces", "[\"" + across_pieces + "\"]", true, 1},
      {"a backslash outside strings", with_long(R"(["<long>"] \)", plain), false},
      {"a raw control character in a long name",
       with_long("{\"<long>\x01\": 1, \"k\": \"<long>\"}", plain), false},
      {"ill-formed UTF-8 in a long value in a list", with_long("[\"s\", \"<long>\xff\"]", plain),
       false},
      {"a bad escape in a long value", with_long(R"({"a": "<long>\q"})", plain), false},
      {"a long string not closed", with_long(R"({"a": "<long>)", plain), false},
      {"a raw control character in a short string, ill-formed UTF-8 in a long one",
       with_long("[\"\x01\", \"<long>\xff\"]", plain), false},
      {"a long string, then trailing garbage", with_long(R"("<long>" x)", plain), false},
      {"a long string, then an escaped quote outside strings", with_long(R"("<long>" \"x")", plain),
       false},
  };
  for (const auto& c : cases) {
    const WholeRead whole = read_whole(c.text);
    ASSERT_EQ(whole.error == simdjson::SUCCESS, c.valid)
        << c.name << ": " << simdjson::error_message(whole.error);

    std::string first_string;
    Append append_first(first_string);
    const SplitText split = split_text(c.text, append_first);
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    const simdjson::error_code error = parse_split(parser, c.text, split, root);
    EXPECT_EQ(error, whole.error) << c.name << ": " << simdjson::error_message(error)
                                  << " instead of " << simdjson::error_message(whole.error);
    if (error != simdjson::SUCCESS || whole.error != simdjson::SUCCESS) continue;

    std::vector<std::string> split_strings;
    collect_strings(root, split_strings);
    ASSERT_EQ(split_strings.size(), whole.strings.size()) << c.name;
    std::size_t n_of_strings = 0;
    count_strings(root, n_of_strings);
    EXPECT_EQ(n_of_strings, whole.strings.size()) << c.name;
    EXPECT_EQ(find_long_string(split, n_of_strings), nullptr) << c.name;
    EXPECT_EQ(split.long_strings.size(), c.n_of_long) << c.name;

    for (std::size_t ordinal = 0; ordinal < whole.strings.size(); ++ordinal) {
      const std::string& expected = whole.strings[ordinal];
      const LongString* const string = find_long_string(split, ordinal);
      if (string == nullptr) {
        EXPECT_EQ(split_strings[ordinal], expected) << c.name << ", string " << ordinal;
        continue;
      }
      EXPECT_EQ(string->ordinal, ordinal) << c.name;
      EXPECT_EQ(split_strings[ordinal], "") << c.name << ", string " << ordinal;
      ASSERT_LT(string->end, c.text.size()) << c.name << ", string " << ordinal;
      const std::string_view written =
          std::string_view(c.text).substr(string->begin, string->end - string->begin);
      EXPECT_EQ(c.text[string->begin - 1], '"') << c.name << ", string " << ordinal;
      EXPECT_EQ(c.text[string->end], '"') << c.name << ", string " << ordinal;
      EXPECT_EQ(string->has_escapes, written.find('\\') != std::string_view::npos)
          << c.name << ", string " << ordinal;

      std::string appended;
      Append append(appended);
      write_long_string(c.text, *string, append);
      EXPECT_TRUE(appended == expected) << c.name << ", string " << ordinal << ", appended";
      // Over the text, from its start as from the string's own content.
      for (const std::size_t at : {std::size_t{0}, string->begin}) {
        std::string text = c.text;
        WriteInPlace over(text.data() + at);
        write_long_string(text, *string, over);
        EXPECT_TRUE(text.compare(at, over.size(), expected) == 0 && over.size() == expected.size())
            << c.name << ", string " << ordinal << ", written over the text at " << at;
      }
    }

    if (whole.strings.empty()) continue;
    EXPECT_TRUE(first_string == whole.strings[0]) << c.name << ", first string appended";
    std::string text = c.text;
    WriteInPlace over(text.data());
    const SplitText split_over = split_text(text, over);
    EXPECT_EQ(parse_split(parser, text, split_over, root), simdjson::SUCCESS) << c.name;
    EXPECT_TRUE(text.compare(0, over.size(), whole.strings[0]) == 0 &&
                over.size() == whole.strings[0].size())
        << c.name << ", first string written over the text";
  }
}

}  // namespace
}  // namespace json
