// The reply decoded down to the pages: the body's JSON string, long strings read as short
// ones are, the token document and its member "key", the password as the key, the token's
// opening and the plaintext's check, in one call and in two steps that take their texts over,
// and no plaintext left in freed memory.

#include "viewer/reply.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/freed_memory_watch.h"
#include "tests/sample_text.h"

namespace viewer {
namespace {

using namespace std::string_literals;
using velmora_test::numbered_text;

// ---------------------------------------------------------------------------------------------
// The reply body.

// The body read where it lies, taken over with room past its end for the JSON parser's
// padding, as the HTTPS client hands it over, and taken over without that room.
const struct {
  const char* name;
  // Each form takes the body by const reference, so the tables can give the same case to all of
  // them. The forms that hand a body over make their own copy first.
  std::string (*decode)(const std::string& body);
} decode_forms[] = {
    {"viewed", [](const std::string& body) { return decode_reply_body(body); }},
    {"taken over, with room",
     [](const std::string& body) {
       std::string taken;
       // Reserving comes before the assignment: copying from `body` fits into the capacity already
       // there and leaves the 64 bytes past the end available.
       taken.reserve(body.size() + 64);
       taken = body;
       std::string document = decode_reply_body(std::move(taken));
       // The decoder must leave the string it took over empty. This is checked only after a
       // successful decoding, since a LoadError leaves the lambda before this line.
       EXPECT_TRUE(taken.empty());
       return document;
     }},
    {"taken over, without room",
     [](const std::string& body) {
       std::string taken = body;
       // Asks for the spare capacity to be given up, so that the decoder meets a body with no room
       // past its end for the padding.
       taken.shrink_to_fit();
       std::string document = decode_reply_body(std::move(taken));
       EXPECT_TRUE(taken.empty());
       return document;
     }},
};

// One JSON string with nothing but white space around it is the only accepted body. Any other JSON
// value is refused, even an object that is itself a token document, and so is any text or NUL
// after the closing quote.
TEST(DecodeReplyBody, Table) {
  const struct {
    const char* name;
    std::string body;
    // An optional is needed because the empty string is a valid result: the body `""` decodes to
    // "" and must not be mistaken for a failure.
    std::optional<std::string> expected;  // nullopt: LoadError
  } cases[] = {
      {"string holding a token document", R"("{\"key\": \"abc\"}")", R"({"key": "abc"})"},
      {"white space around the string", " \t\r\n\"x\" \n", "x"},
      {"empty string", R"("")", ""},
      {"escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"\\u escapes", R"("\u0041\u00e9\u20ac")", "A\u00e9\u20ac"},
      {"surrogate pair", R"("\ud83d\ude00")", "\U0001f600"},
      {"raw UTF-8", "\"\u00e9\U0001f600\"", "\u00e9\U0001f600"},
      {"escaped NUL", R"("a\u0000b")", "a\0b"s},
      {"object sent directly", R"({"key": "abc"})", std::nullopt},
      {"number", "42", std::nullopt},
      {"list", R"(["{}"])", std::nullopt},
      {"true", "true", std::nullopt},
      {"false", "false", std::nullopt},
      {"null", "null", std::nullopt},
      {"empty", "", std::nullopt},
      {"white space only", " \n\t ", std::nullopt},
      {"trailing garbage", R"("abc" x)", std::nullopt},
      {"two strings", R"("abc" "def")", std::nullopt},
      {"unterminated", R"("abc)", std::nullopt},
      {"single quotes", "'abc'", std::nullopt},
      {"invalid UTF-8 in the string", "\"ab\xff\"", std::nullopt},
      {"encoded surrogate in the string", "\"ab\xed\xa0\x80\"", std::nullopt},
      {"overlong encoding in the string", "\"ab\xc0\xaf\"", std::nullopt},
      {"invalid UTF-8 after the string", "\"ab\" \xff", std::nullopt},
      {"raw control character", "\"a\x01z\"", std::nullopt},
      {"raw line break", "\"a\nz\"", std::nullopt},
      {"unknown escape", R"("\x41")", std::nullopt},
      {"short \\u escape", R"("\u41")", std::nullopt},
      {"lone high surrogate", R"("\ud800")", std::nullopt},
      {"NUL after the string", "\"abc\"\0"s, std::nullopt},
  };
  for (const auto& form : decode_forms) {
    for (const auto& c : cases) {
      if (c.expected) {
        try {
          EXPECT_EQ(form.decode(c.body), *c.expected) << form.name << ", " << c.name;
        } catch (const LoadError& e) {
          // Catching the error here names the case and lets the rest of the table run; an
          // exception that escaped would end the whole test at its first wrong case.
          ADD_FAILURE() << form.name << ", " << c.name << ": " << e.what();
        }
      } else {
        EXPECT_THROW(form.decode(c.body), LoadError) << form.name << ", " << c.name;
      }
    }
  }
}

// Returns the document, or the error's message after "E:".
std::string outcome_of_decoding(std::string (*decode)(const std::string&),
                                const std::string& body) {
  // Folding both results into one string lets a caller compare decoded text and error messages
  // with a single ==. This needs documents that do not themselves start with "E:", which holds for
  // the fragments below.
  try {
    return decode(body);
  } catch (const LoadError& e) {
    return std::string("E:") + e.what();
  }
}

// Strings of a kilobyte or more are checked without the JSON parser's help: each fragment,
// written anywhere in a long string (across the places where it is read in pieces, too), must
// be read exactly as it is read in a short one, and faults must be reported with the same
// message.
TEST(DecodeReplyBody, LongStringsAreReadAsShortOnesAre) {
  // The list says nothing about which fragments are valid; the short string's outcome decides
  // that. Where a raw literal stands next to an ordinary one, the compiler joins them into one
  // fragment: the raw part keeps its backslash, the other part yields the byte of its \x escape.
  const std::string fragments[] = {
      "plain",
      R"(\"\\\/\b\f\n\r\t)",
      R"(\u0041\u00e9\u20AC\u0000)",
      R"(\ud83d\ude00)",
      "\u00e9\u20ac\U0001f600",
      "\x7f",
      R"(\x)",
      R"(\u12)",
      R"(\u12G4)",
      R"(\ud800)",
      R"(\ud800\u0041)",
      R"(\ud800\ud800)",
      R"(\udc00)",
      R"(\ud83d\u)",
      "\\\xc3\xa9",  // a backslash before a two-byte character
      "\\\x01",      // a backslash before a raw control character
      R"(\\\")",     // an escaped backslash, then an escaped quote
      "\x01",
      "\x1f",
      "\n",
      "\t",
      "\xff",
      "\xc0\xaf",
      "\xed\xa0\x80",
      "\xe2\x82",
      "\x80",
      "\xf4\x90\x80\x80",
      "\xf0\x9f\x98",
      "\x01\xff",
      R"(\q)"
      "\xff",
      "\x01"
      R"(\q)",
  };
  // What follows the string: nothing, or another fault that competes with the fragment's.
  const std::string tails[] = {"", " x", " \xff", " \x01", " \"open", R"( \")", R"( \"x")"};
  // Where the fragment starts in the long string's content; a long string is read in a first
  // piece of about 1 KiB, then in pieces of 64 KiB, each ended before a lead byte.
  const std::size_t offsets[] = {0,     1,     1021,  1022,  1023,  1024,  1025,
                                 66556, 66557, 66558, 66559, 66560, 66561, 66562};
  const struct {
    // Two forms are enough here, as the room past the end is covered by the tables that use
    // `decode_forms`.
    const char* name;
    std::string (*decode)(const std::string&);
  } forms[] = {
      {"viewed", [](const std::string& body) { return decode_reply_body(body); }},
      {"taken over", [](const std::string& body) { return decode_reply_body(std::string(body)); }},
  };
  for (const std::string& fragment : fragments) {
    for (const std::string& tail : tails) {
      // The reference outcome: the fragment alone between quotes, with the same tail. It is
      // computed once for each pair of fragment and tail, then held against every offset and form.
      const std::string short_outcome =
          outcome_of_decoding(forms[0].decode, "\"" + fragment + "\"" + tail);
      // The offsets gather around the ends of the first two pieces: 1024, and 1024 + 65,536 =
      // 66,560. Starting a few bytes before, at and after each of them makes fragments of several
      // bytes cross the boundary at different points.
      for (const std::size_t offset : offsets) {
        const std::string before(offset, 'a');
        const std::string after(2000, 'z');
        // A fault must give the same message at any offset, so the short outcome is used as it is.
        // A valid fragment decodes to itself between the two fillers, which contain nothing to
        // unescape.
        const std::string expected =
            short_outcome.starts_with("E:") ? short_outcome : before + short_outcome + after;
        for (const auto& form : forms) {
          const std::string outcome =
              outcome_of_decoding(form.decode, "\"" + before + fragment + after + "\"" + tail);
          // EXPECT_EQ would print both strings in full on a failure, over 68,000 characters each
          // at the last offsets. Comparing with == and printing the first 80 characters keeps the
          // report readable, and that is enough to tell an error message from decoded text.
          EXPECT_TRUE(outcome == expected)
              << form.name << ": fragment " << ::testing::PrintToString(fragment) << " at "
              << offset << ", tail " << ::testing::PrintToString(tail) << ": "
              << outcome.substr(0, 80) << " instead of " << expected.substr(0, 80);
        }
      }
    }
  }
}

// When a body has several faults, the one reported is the one the JSON parser reports: faults
// of its first pass (an unclosed string, then raw control characters, then ill-formed UTF-8)
// wherever they are, then the first of the others. So too when the string is long.
TEST(DecodeReplyBody, FaultsAreReportedAsTheJsonParserReportsThem) {
  // These are pieces of the JSON parser's own messages, so the test depends on its wording: a
  // parser that phrases them differently fails here even if it finds the same faults.
  const char* const unclosed = "A string is opened, but never closed.";
  const char* const raw_control = "we found unescaped characters";
  const char* const utf8 = "The input is not valid UTF-8";
  const char* const bad_string = "Problem while parsing a string";
  const char* const structure = "The JSON document has an improper structure";
  // The last three cases turn on backslashes outside the string. In `"a" \"` the second quote is
  // escaped, so no string opens and only the structure is wrong. In `"a" \"x"` the quote after x
  // is a real one and opens a string that never closes. In `"a" \\"` the first backslash escapes
  // the second, so the quote is real again.
  const struct {
    const char* name;
    std::string body;
    const char* expected;  // part of the message
  } cases[] = {
      {"raw control character and ill-formed UTF-8", "\"a\x01\xff\"", raw_control},
      {"ill-formed UTF-8 after a raw control character", "\"a\x01\" \xff", raw_control},
      {"bad escape and ill-formed UTF-8", "\"a\\q\xff\"", utf8},
      {"bad escape and ill-formed UTF-8 after the string", "\"a\\q\" \xff", utf8},
      {"unclosed, with a raw control character", "\"a\x01", unclosed},
      {"unclosed, with ill-formed UTF-8", "\"a\xff", unclosed},
      {"bad escape, then trailing garbage", "\"a\\q\" x", bad_string},
      {"backslash before a quote after the string", "\"a\" \\\"", structure},
      {"backslash before a quote after the string, then a quote", "\"a\" \\\"x\"", unclosed},
      {"backslash after the string hides a backslash", "\"a\" \\\\\"", unclosed},
  };
  const std::string filler(3000, 'f');
  for (const auto& form : decode_forms) {
    for (const auto& c : cases) {
      for (const bool lengthened : {false, true}) {
        std::string body = c.body;
        // Position 1 is just after the opening quote, which every body has, so the filler becomes
        // content of the string and takes it past the kilobyte at which strings are read
        // differently. The faults keep their order.
        if (lengthened) body.insert(1, filler);
        try {
          // The decoded text is of no interest: each of these bodies is faulty, so returning at
          // all is the failure.
          form.decode(body);
          ADD_FAILURE() << form.name << ", " << c.name << ": decoded";
        } catch (const LoadError& e) {
          // Only a part of the message is looked for, so text around it does not matter.
          EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos)
              << form.name << ", " << c.name << (lengthened ? ", long" : "") << ": " << e.what();
        }
      }
    }
  }
}

TEST(DecodeReplyBody, TakenOverBodyKeepsItsMemory) {
  // The content is far too long to live inside a string object, so its address is that of a heap
  // block and can show whether that block was kept.
  const std::string content(100'000, 'k');
  const struct {
    const char* name;
    std::size_t spare;  // bytes of capacity past the body's end
    bool reused;
  } cases[] = {
      {"with room for the padding", 64, true},
      {"with more room", 4096, true},
      {"without room", 0, false},
  };
  for (const auto& c : cases) {
    std::string body;
    body.reserve(content.size() + 2 + c.spare);
    body = "\"" + content + "\"";
    if (c.spare == 0) body.shrink_to_fit();
    // The address is noted before the move, as the body is empty afterwards. It is only compared,
    // never read through.
    const char* const memory = body.data();
    const std::string document = decode_reply_body(std::move(body));
    EXPECT_EQ(document, content) << c.name;
    EXPECT_TRUE(body.empty()) << c.name;
    if (c.reused) {
      // Both sides are char pointers, and EXPECT_EQ compares their addresses, not the characters.
      // Equality means the document was decoded in the body's own block. Without room nothing is
      // asked of the address.
      EXPECT_EQ(document.data(), memory) << c.name;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Loading: tokens are made for each test by the Python reference implementation of Fernet.

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A modifiable array, because mkdtemp overwrites the six X's with the name it chose.
    char name[] = "/tmp/reply_test.XXXXXX";
    // A fatal failure in SetUp keeps the test body from running, so no test works with an unset
    // `dir_`.
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  // Each test gets its own fixture object and so its own directory; the keys, plaintexts and
  // output it wrote go with it.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns the lines the reply maker prints for `arguments` and, as files, `plaintexts`.
  std::vector<std::string> make(const std::string& arguments,
                                const std::vector<std::string>& plaintexts = {}) {
    // The macro must expand to a string literal, since it is joined to its neighbours at compile
    // time. The whole line goes through the shell unquoted, so `arguments` and the paths must be
    // free of characters that the shell treats specially.
    std::string command = "/usr/bin/python3 " VELMORA_TEST_TOOLS "/make_reply.py " + arguments;
    for (std::size_t i = 0; i < plaintexts.size(); ++i) {
      const std::filesystem::path path = dir_ / ("plaintext" + std::to_string(i));
      // Plaintexts travel in files because they hold line breaks and ill-formed UTF-8. The stream
      // is a temporary: it closes at the end of this statement, so the bytes are in the file
      // before the command runs. Binary mode keeps them unchanged.
      std::ofstream(path, std::ios::binary) << plaintexts[i];
      command += " " + path.string();
    }
    const std::filesystem::path out = dir_ / "out";
    // Each call in a test overwrites this file and the numbered plaintext files, so the results
    // must be read before the next call, as happens below.
    command += " > " + out.string();
    const int status = std::system(command.c_str());
    // A function that returns a value cannot use the ASSERT macros, so a failed command is
    // recorded and the call still returns the lines it got.
    EXPECT_EQ(status, 0) << command;
    std::ifstream in(out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // "key" prints one line and takes no plaintexts; the other commands print one line for each
    // plaintext, in their order. The callers index the result on that basis.
    EXPECT_EQ(lines.size(), arguments.starts_with("key") ? 1 : plaintexts.size()) << command;
    return lines;
  }

  // at() throws when the script printed nothing, which ends the test there and avoids reading a
  // missing element.
  std::string new_key() { return make("key").at(0); }

  // Returns every line of every page joined: the plaintext with "\n" appended.
  static std::string all_text(const Pages& pages) {
    std::string text;
    for (std::size_t k = 0; k < pages.size(); ++k) text += pages.page_text(k);
    return text;
  }

  std::filesystem::path dir_;
};

// Replaces each "$T" in `pattern` by `token`.
std::string with_token(std::string pattern, const std::string& token) {
  // The search starts from the beginning after each replacement, so it ends only because a token
  // never contains "$T": "$" is not in the Base64 alphabet.
  for (std::size_t at; (at = pattern.find("$T")) != std::string::npos;) {
    pattern.replace(at, 2, token);
  }
  return pattern;
}

// Returns `token` with the character at `at` replaced by another of the Base64 alphabet.
std::string damaged(std::string token, std::size_t at) {
  // The replacement must differ from what was there: an "A" becomes "B" and anything else becomes
  // "A". `at` has to lie inside the token.
  token[at] = token[at] == 'A' ? 'B' : 'A';
  return token;
}

TEST_F(LoadTest, TokenDocumentTable) {
  const std::string key = new_key();
  const std::string other_key = new_key();
  const std::string plaintext = "first line\nsecond line\r\n\u00e9t\u00e9 \u4e2d\U0001f600";
  const std::string bom_plaintext = "\ufeffheading\nbody";
  const std::string long_plaintext = numbered_text(2000, false);
  // The cases below refer to these tokens by index: 0 is the ordinary text, 1 has the byte-order
  // mark, 2 to 7 are ill-formed UTF-8, 8 is empty, 9 is long and 10 is long with a bad last byte.
  // New plaintexts belong at the end, or the indices shift.
  const std::vector<std::string> tokens =
      make("token " + key,
           {plaintext, bom_plaintext, "\xff\xfe", "ab\xed\xa0\x80", "ab\xc0\xaf", "ab\xe2\x82",
            "ab\x80", "ab\xf4\x90\x80\x80", "", long_plaintext, long_plaintext + "\xff"});
  ASSERT_EQ(tokens.size(), 11u);
  // A token of tens of KiB, and ways a JSON writer may escape it.
  const std::string& long_token = tokens[9];
  // The escape on the next line is written for "g", U+0067, and stands in for the first character.
  // A Fernet token starts with the version byte 0x80, whose upper six bits are 32, which is "g" in
  // Base64.
  ASSERT_EQ(long_token[0], 'g');
  const std::string escaped_long_token = "\\u0067" + long_token.substr(1);
  std::string often_escaped_long_token;
  for (std::size_t i = 0; i < long_token.size(); ++i) {
    if (i % 100 == 7) {
      often_escaped_long_token += "\\u00" + std::string{"0123456789abcdef"[long_token[i] >> 4]} +
                                  std::string{"0123456789abcdef"[long_token[i] & 15]};
    } else {
      often_escaped_long_token += long_token[i];
    }
  }
  // Longer than the kilobyte from which strings are treated as long, so that the token can have
  // long neighbours, names and rivals in the same document.
  const std::string long_junk(5000, 'j');
  const std::string& token = tokens[0];
  // This token and the next differ from a fresh one by their time stamps alone. Both are expected
  // to load, so the age of a token must play no part.
  const std::string old_token = make("token " + key + " --time 0", {plaintext}).at(0);
  const std::string future_token = make("token " + key + " --time 99999999999", {plaintext}).at(0);
  // A well-formed token of the same text: the only thing wrong with it is that `key` does not open
  // it.
  const std::string other_key_token = make("token " + other_key, {plaintext}).at(0);
  // The token with its first character written as a \u escape, as some JSON writers do.
  const std::string escaped_token = "\\u0067" + token.substr(1);
  ASSERT_EQ(token[0], 'g');

  const struct {
    const char* name;
    // Documents with a raw control or ill-formed byte use ordinary literals, as a raw literal
    // would keep \xff as four characters. The two cases of repeated members belong together: a
    // loader that stopped at the first "key" would refuse the one that must load and accept the
    // one that must not.
    std::string document;
    std::string password;
    std::optional<std::string> expected;  // all lines joined; nullopt: LoadError
  } cases[] = {
      {"valid", with_token(R"({"key": "$T"})", token), key, plaintext + "\n"},
      {"compact, white space around", with_token("\n {\"key\":\"$T\"} \n", token), key,
       plaintext + "\n"},
      {"other members ignored",
       with_token(R"({"v": 1, "key": "$T", "x": [null, {"key": 2}], "s": "\u00e9"})", token), key,
       plaintext + "\n"},
      {"the last of repeated members counts", with_token(R"({"key": "junk", "key": "$T"})", token),
       key, plaintext + "\n"},
      {"the last of repeated members counts, not a string",
       with_token(R"({"key": "$T", "key": 5})", token), key, std::nullopt},
      {"token escaped in JSON", with_token(R"({"key": "$T"})", escaped_token), key,
       plaintext + "\n"},
      {"byte-order mark kept", with_token(R"({"key": "$T"})", tokens[1]), key,
       bom_plaintext + "\n"},
      {"empty plaintext", with_token(R"({"key": "$T"})", tokens[8]), key, "\n"},
      {"token stamped 1970", with_token(R"({"key": "$T"})", old_token), key, plaintext + "\n"},
      {"token stamped in the future", with_token(R"({"key": "$T"})", future_token), key,
       plaintext + "\n"},
      {"no member key", with_token(R"({"token": "$T"})", token), key, std::nullopt},
      {"member Key in another case", with_token(R"({"Key": "$T"})", token), key, std::nullopt},
      {"member key with a trailing NUL", with_token(R"({"key\u0000": "$T"})", token), key,
       std::nullopt},
      {"empty object", "{}", key, std::nullopt},
      {"key is a number", R"({"key": 12})", key, std::nullopt},
      {"key is an object", with_token(R"({"key": {"key": "$T"}})", token), key, std::nullopt},
      {"key is null", R"({"key": null})", key, std::nullopt},
      {"key is a list", with_token(R"({"key": ["$T"]})", token), key, std::nullopt},
      {"key is true", R"({"key": true})", key, std::nullopt},
      {"document is a list", with_token(R"(["$T"])", token), key, std::nullopt},
      {"document is a string", with_token(R"("$T")", token), key, std::nullopt},
      {"document is a number", "1", key, std::nullopt},
      {"document is null", "null", key, std::nullopt},
      {"not JSON: the bare token", token, key, std::nullopt},
      {"not JSON: empty", "", key, std::nullopt},
      {"not JSON: unterminated object", with_token(R"({"key": "$T")", token), key, std::nullopt},
      {"not JSON: trailing garbage", with_token(R"({"key": "$T"} x)", token), key, std::nullopt},
      {"not JSON: trailing comma", with_token(R"({"key": "$T",})", token), key, std::nullopt},
      {"not JSON: invalid UTF-8 in an ignored member",
       with_token("{\"key\": \"$T\", \"x\": \"\xff\"}", token), key, std::nullopt},
      {"wrong key", with_token(R"({"key": "$T"})", token), other_key, std::nullopt},
      {"token of another key", with_token(R"({"key": "$T"})", other_key_token), key, std::nullopt},
      {"password left at its initial text", with_token(R"({"key": "$T"})", token), "Password",
       std::nullopt},
      {"empty password", with_token(R"({"key": "$T"})", token), "", std::nullopt},
      {"damaged token, middle", with_token(R"({"key": "$T"})", damaged(token, token.size() / 2)),
       key, std::nullopt},
      {"damaged token, version", with_token(R"({"key": "$T"})", damaged(token, 1)), key,
       std::nullopt},
      {"truncated token", with_token(R"({"key": "$T"})", token.substr(0, token.size() - 4)), key,
       std::nullopt},
      {"empty token", R"({"key": ""})", key, std::nullopt},
      {"plaintext bytes ff fe", with_token(R"({"key": "$T"})", tokens[2]), key, std::nullopt},
      {"plaintext with an encoded surrogate", with_token(R"({"key": "$T"})", tokens[3]), key,
       std::nullopt},
      {"plaintext with an overlong encoding", with_token(R"({"key": "$T"})", tokens[4]), key,
       std::nullopt},
      {"plaintext with a truncated sequence", with_token(R"({"key": "$T"})", tokens[5]), key,
       std::nullopt},
      {"plaintext with a lone continuation byte", with_token(R"({"key": "$T"})", tokens[6]), key,
       std::nullopt},
      {"plaintext beyond U+10FFFF", with_token(R"({"key": "$T"})", tokens[7]), key, std::nullopt},
      {"long token", with_token(R"({"key": "$T"})", long_token), key, long_plaintext + "\n"},
      {"long token escaped in JSON", with_token(R"({"key": "$T"})", escaped_long_token), key,
       long_plaintext + "\n"},
      {"long token with many escapes", with_token(R"({"key": "$T"})", often_escaped_long_token),
       key, long_plaintext + "\n"},
      {"long strings before and after the long token",
       with_token(
           R"({"x": "<long>", "y": ["<long>", {"<long>": "<long>"}], "key": "$T", "z": "<long>"})",
           long_token),
       key, long_plaintext + "\n"},
      {"short token after long strings",
       with_token(R"({"x": "<long>", "y": ["<long>", {"<long>": "s"}], "key": "$T"})", token), key,
       plaintext + "\n"},
      {"long junk, then the long token, under the same name",
       with_token(R"({"key": "<long>", "key": "$T"})", long_token), key, long_plaintext + "\n"},
      {"the long token, then long junk, under the same name",
       with_token(R"({"key": "$T", "key": "<long>"})", long_token), key, std::nullopt},
      {"the long token, then a number, under the same name",
       with_token(R"({"key": "$T", "key": 1})", long_token), key, std::nullopt},
      {"long token one level down", with_token(R"({"x": {"key": "$T"}})", long_token), key,
       std::nullopt},
      {"long token in a list", with_token(R"({"key": ["$T"]})", long_token), key, std::nullopt},
      {"long token under a long name", with_token(R"({"<long>": "$T"})", long_token), key,
       std::nullopt},
      {"long token, truncated",
       with_token(R"({"key": "$T"})", long_token.substr(0, long_token.size() - 4)), key,
       std::nullopt},
      {"long token, damaged",
       with_token(R"({"key": "$T"})", damaged(long_token, long_token.size() / 3)), key,
       std::nullopt},
      {"long token, not closed", with_token(R"({"key": "$T)", long_token), key, std::nullopt},
      {"long token, then trailing garbage", with_token(R"({"key": "$T"} x)", long_token), key,
       std::nullopt},
      {"long token of a plaintext that is not UTF-8", with_token(R"({"key": "$T"})", tokens[10]),
       key, std::nullopt},
      {"long token, long junk with a raw control character",
       with_token("{\"key\": \"$T\", \"x\": \"<long>\x01\"}", long_token), key, std::nullopt},
      {"long token, long junk with a bad escape",
       with_token(R"({"key": "$T", "x": "<long>\q"})", long_token), key, std::nullopt},
      {"long token, long junk that is not UTF-8",
       with_token("{\"key\": \"$T\", \"x\": \"<long>\xff\"}", long_token), key, std::nullopt},
  };
  // The document read in place, taken over with room for the parser's padding, and taken over
  // without it; "<long>" in a document stands for long_junk.
  const struct {
    const char* name;
    Pages (*load)(const std::string& document, const std::string& password);
  } forms[] = {
      {"viewed",
       [](const std::string& document, const std::string& password) {
         // The explicit view selects reading in place. The other two forms pass an rvalue string
         // and so hand the document over.
         return load_token_document(std::string_view(document), password);
       }},
      {"taken over, with room",
       [](const std::string& document, const std::string& password) {
         std::string taken = document;
         taken.reserve(document.size() + 100);
         return load_token_document(std::move(taken), password);
       }},
      {"taken over, without room",
       [](const std::string& document, const std::string& password) {
         std::string taken = document;
         taken.shrink_to_fit();
         return load_token_document(std::move(taken), password);
       }},
  };
  for (const auto& form : forms) {
    for (const auto& c : cases) {
      // The table is const and shared by the three forms, so "<long>" is filled in on a copy, once
      // for each run.
      std::string document = c.document;
      // Ends because the junk is made of "j" only and brings in no new "<long>". The token was
      // already filled in when the table was built.
      for (std::size_t at; (at = document.find("<long>")) != std::string::npos;) {
        document.replace(at, 6, long_junk);
      }
      if (c.expected) {
        try {
          EXPECT_EQ(all_text(form.load(document, c.password)), *c.expected)
              << form.name << ", " << c.name;
        } catch (const LoadError& e) {
          ADD_FAILURE() << form.name << ", " << c.name << ": " << e.what();
        }
        // Without this a case that must load would fall through to the checks for failures and be
        // reported there.
        continue;
      }
      try {
        form.load(document, c.password);
        ADD_FAILURE() << form.name << ", " << c.name << ": loaded";
      } catch (const LoadError& e) {
        const std::string message = e.what();
        // Error messages must not repeat the password. The empty one is left out because find("")
        // succeeds at position 0 in any string and would fail the check without cause.
        if (!c.password.empty()) {
          EXPECT_EQ(message.find(c.password), std::string::npos) << c.name << ": " << message;
        }
        // "first line" opens `plaintext`, so finding it would mean that decrypted text had reached
        // the message. This matters for loads that fail late, after the token has been opened.
        EXPECT_EQ(message.find("first line"), std::string::npos) << c.name << ": " << message;
      }
    }
  }
}

TEST_F(LoadTest, ReplyTable) {
  const std::string key = new_key();
  const std::string long_plaintext = numbered_text(1000, true);
  // "body" yields complete reply bodies: a JSON string that holds the token document. The bare
  // token made below is for the cases that wrap it by hand, among them one wrapped twice, which
  // must fail because just one layer is taken off.
  const std::vector<std::string> bodies = make("body " + key, {"one\ntwo", long_plaintext});
  ASSERT_EQ(bodies.size(), 2u);
  const std::string token = make("token " + key, {"one\ntwo"}).at(0);

  const struct {
    const char* name;
    std::string body;
    std::optional<std::string> expected;  // all lines joined; nullopt: LoadError
  } cases[] = {
      {"reply as the service writes it", bodies[0], "one\ntwo\n"},
      {"long transcript", bodies[1], long_plaintext + "\n"},
      {"white space after the body", bodies[0] + "\r\n", "one\ntwo\n"},
      {"token document sent directly", with_token(R"({"key": "$T"})", token), std::nullopt},
      {"string that is not JSON text", R"("not JSON")", std::nullopt},
      {"string holding the bare token", with_token(R"("$T")", token), std::nullopt},
      {"string holding a string holding the document",
       with_token(R"("\"{\\\"key\\\": \\\"$T\\\"}\"")", token), std::nullopt},
      {"string holding a document without key", with_token(R"("{\"tok\": \"$T\"}")", token),
       std::nullopt},
      {"trailing garbage after the body", bodies[0] + " 1", std::nullopt},
      {"empty", "", std::nullopt},
  };
  // In one call, in two steps with the decoded document handed over, and as the window does
  // it, with the received body handed over too.
  const struct {
    const char* name;
    Pages (*load)(const std::string& body, const std::string& password);
  } forms[] = {
      {"load_reply", [](const std::string& body,
                        const std::string& password) { return load_reply(body, password); }},
      {"decode_reply_body, then load_token_document",
       [](const std::string& body, const std::string& password) {
         std::string document = decode_reply_body(body);
         Pages pages = load_token_document(std::move(document), password);
         // Handing the document over must empty it here as well, after a load that went well; the
         // next form checks the failing load too.
         EXPECT_TRUE(document.empty());
         return pages;
       }},
      {"decode_reply_body and load_token_document, each handed its text",
       [](const std::string& body, const std::string& password) {
         std::string received;
         // As the window receives it: capacity for 64 more bytes is set aside first and kept by
         // the copy, so the decoder finds room past the body's end.
         received.reserve(body.size() + 64);
         received = body;
         std::string document = decode_reply_body(std::move(received));
         EXPECT_TRUE(received.empty());
         try {
           Pages pages = load_token_document(std::move(document), password);
           EXPECT_TRUE(document.empty());
           return pages;
         } catch (const LoadError&) {
           // The document must be gone even when loading fails. The rethrow then passes the
           // LoadError on to the EXPECT_THROW in the loop below, which would otherwise see a
           // normal return.
           EXPECT_TRUE(document.empty());
           throw;
         }
       }},
  };
  for (const auto& form : forms) {
    for (const auto& c : cases) {
      if (c.expected) {
        try {
          EXPECT_EQ(all_text(form.load(c.body, key)), *c.expected) << form.name << ", " << c.name;
        } catch (const LoadError& e) {
          ADD_FAILURE() << form.name << ", " << c.name << ": " << e.what();
        }
      } else {
        EXPECT_THROW(form.load(c.body, key), LoadError) << form.name << ", " << c.name;
      }
    }
  }

  const Pages pages = load_reply(bodies[1], key);
  // The plaintext has 1000 lines and a final newline, so the pages hold 1001 lines: 40 full pages
  // and one that contains just "\n".
  EXPECT_EQ(pages.size(), 41u);
  EXPECT_EQ(pages.line_count(), 1001u);
}

// Buffers that held plaintext are wiped before they are freed, whether the load succeeds or
// fails after decryption, whichever way the reply is handed over.
TEST_F(LoadTest, NoFreedBufferHoldsPlaintext) {
  // Skipping returns from the test at once, so a build that cannot watch freed memory shows the
  // test as skipped, not as passed.
  if (!VELMORA_FREED_MEMORY_WATCH) GTEST_SKIP() << "freed memory cannot be watched here";
  // Too long to be kept inside a string object, so each string that holds it has a heap block that
  // the watch can see when it is freed.
  const std::string marker = "grade sheet line that must not outlive its pages";
  {
    // First a trial of the watch itself: the inner string is freed unwiped at its closing brace
    // and must be found exactly once. Otherwise a count of zero further down would prove nothing.
    // `marker` itself stays alive and so is not counted.
    FreedMemoryWatch watch(marker);
    { const std::string unwiped = marker; }
    ASSERT_EQ(watch.n_of_finds(), 1) << "the watch does not see freed memory";
  }
  std::string plaintext;
  // Growing this string frees blocks full of the marker. That happens while no watch exists, so
  // these blocks do not count against the loads.
  for (int i = 0; i < 3000; ++i) plaintext += marker + " " + std::to_string(i) + "\n";
  const std::string key = new_key();
  // The third text is valid up to its last byte, so its token opens and all of it has been
  // decrypted by the time the UTF-8 check refuses it.
  const std::vector<std::string> bodies =
      make("body " + key, {"short: " + marker, plaintext, plaintext + "\xff"});
  ASSERT_EQ(bodies.size(), 3u);
  const struct {
    const char* name;
    // The forms return nothing, so the pages are destroyed inside the call, while the watch is
    // still active. Their memory is thus examined as well.
    void (*load)(const std::string& body, const std::string& password);
  } forms[] = {
      {"load_reply",
       [](const std::string& body, const std::string& password) { load_reply(body, password); }},
      {"documents viewed",
       [](const std::string& body, const std::string& password) {
         // The decoded document is a temporary that lives until the end of this full expression,
         // so the view of it stays valid for the whole load.
         load_token_document(std::string_view(decode_reply_body(std::string_view(body))), password);
       }},
      {"texts handed over",
       [](const std::string& body, const std::string& password) {
         std::string received;
         received.reserve(body.size() + 64);
         received = body;
         load_token_document(decode_reply_body(std::move(received)), password);
       }},
  };
  const struct {
    const char* name;
    // Index into `bodies`, which follows the order of the plaintexts given to make().
    std::size_t body;
    bool loads;
  } cases[] = {
      {"short transcript", 0, true},
      {"long transcript", 1, true},
      {"long transcript that is not UTF-8", 2, false},
  };
  for (const auto& form : forms) {
    for (const auto& c : cases) {
      // A new watch for each run, so that a find is charged to the form and case that caused it.
      FreedMemoryWatch watch(marker);
      bool loaded = true;
      try {
        form.load(bodies[c.body], key);
      } catch (const LoadError&) {
        loaded = false;
      }
      // Shows that the run took the intended path. A load that failed before decryption would
      // leave no plaintext anywhere and pass the next check without testing it.
      EXPECT_EQ(loaded, c.loads) << form.name << ", " << c.name;
      EXPECT_EQ(watch.n_of_finds(), 0) << form.name << ", " << c.name;
    }
  }
}

}  // namespace
}  // namespace viewer
