// Tests of the Fernet decoder: the published vectors, tokens made by Python's cryptography
// package, key texts, and tokens damaged region by region.
//
// The helpers below encode and decode Base64 with OpenSSL's own EVP_EncodeBlock and
// EVP_DecodeBlock, and sign with EVP_Q_mac, so the decoder is checked against code it does
// not share.

#include "fernet/fernet.h"
#include "tests/base64url.h"
#include "tests/freed_memory_watch.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <simdjson.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


namespace {

using velmora_test::encode_base64url;

// ---- Helpers ---------------------------------------------------------------------------

std::string fixture_path(std::string_view name) {
  // The macro must expand to a string literal, since the compiler joins it to "/fernet/" before
  // the string is built.
  return std::string(VELMORA_TEST_FIXTURES "/fernet/") + std::string(name);
}

// REQUIRES: `text` is padded URL-safe Base64.
std::string decode_base64url(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // Four characters carry three bytes, so this is the most that can come out: 44 characters give
  // room for 33 bytes.
  std::string bytes(standard.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                reinterpret_cast<const unsigned char*>(standard.data()),
                                static_cast<int>(standard.size()));
  EXPECT_GE(n, 0) << text;
  // EVP_DecodeBlock counts each '=' as a zero byte in its result, so one byte is taken off for
  // every '=' at the end. A 44-character key text with one '=' decodes to 33 bytes, of which 32
  // are kept.
  std::size_t size = n < 0 ? 0 : static_cast<std::size_t>(n);
  for (std::size_t i = standard.size(); i > 0 && standard[i - 1] == '='; --i) --size;
  bytes.resize(size);
  return bytes;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * bytes.size());
  // Read as unsigned char, so that a byte of 0x80 or more gives a nibble from 0 to 15 and not a
  // negative index: 0xc3 becomes "c3".
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// The outcome of one open(): the plaintext, or the error's message.
struct Outcome {
  // Tells how to read `text`: the plaintext when true, the message of the fernet::Error when
  // false.
  bool opened;
  std::string text;
};

// Returns what `open` gives, and sets `memory` to where its plaintext lies.
template <class Open>
Outcome outcome_of(Open open, const char** memory = nullptr) {
  // Only fernet::Error counts as a refusal. Any other exception passes through and fails the test
  // that called. After a refusal `memory` is left as it was.
  try {
    std::string plaintext = open();
    // Taken before the plaintext is moved into the Outcome. The pointer serves for comparing
    // addresses and is not read through.
    if (memory != nullptr) *memory = plaintext.data();
    return {true, std::move(plaintext)};
  } catch (const fernet::Error& error) {
    return {false, error.what()};
  }
}

// Opens `token` into new memory and, through the form that takes a buffer, into a buffer that
// is large enough, one that is too small, and the very text the token lies in, at its start and
// further in. Every form must give the same outcome, and those that can must return the
// buffer's own memory. Returns the outcome.
Outcome attempt(const fernet::Key& key, std::string_view token) {
  // The form without a buffer sets the outcome that the four forms below are compared with.
  const Outcome expected = outcome_of([&] { return fernet::open(key, token); });
  // The text ahead of the token, {"key": ", is 9 characters long, which is where the 9 in the last
  // row of the table comes from. The two must change together.
  const std::string quoted = "{\"key\": \"" + std::string(token) + "\"}";
  const struct {
    const char* name;
    std::string buffer;
    std::size_t token_at;  // npos: the token is not in the buffer
    bool reused;           // the plaintext must come back in the buffer's memory
  } forms[] = {
      {"into a large buffer", std::string(token.size() + 16, 'x'), std::string::npos, true},
      {"into a small buffer", "y", std::string::npos, false},
      {"over the token itself", std::string(token), 0, true},
      {"over the text around the token", quoted, 9, true},
  };
  for (const auto& form : forms) {
    std::string buffer;
    buffer.reserve(32);  // held outside the string object, so moving it keeps its address
    // A text of more than 32 bytes may move the buffer to other memory here, so the address and
    // the view below are taken after this line.
    buffer = form.buffer;
    const char* const memory = buffer.data();
    // For the two overlapping forms the view looks into the buffer that is then moved into open(),
    // so token and plaintext share memory. It points at the characters and not at the string
    // object, so it still holds after the move.
    const std::string_view source =
        form.token_at == std::string::npos
            ? token
            : std::string_view(buffer).substr(form.token_at, token.size());
    const char* returned = nullptr;
    const Outcome outcome =
        outcome_of([&] { return fernet::open(key, source, std::move(buffer)); }, &returned);
    EXPECT_EQ(outcome.opened, expected.opened) << form.name << ": " << outcome.text.substr(0, 100);
    // EXPECT_EQ would print both texts whole on a failure, and some messages are about 1 MiB long.
    // Comparing inside EXPECT_TRUE and cutting the texts to 100 bytes keeps the log readable.
    EXPECT_TRUE(outcome.text == expected.text) << form.name << ": " << outcome.text.substr(0, 100)
                                               << " instead of " << expected.text.substr(0, 100);
    // A refused token returns no memory to compare. Where `reused` is false the address goes
    // unchecked, since a short plaintext may still fit the small buffer.
    if (outcome.opened && form.reused) {
      EXPECT_EQ(returned, memory) << form.name;
    }
  }
  return expected;
}

// Returns the message with which from_text() refuses `text`, or nullopt when it accepts it. The
// key made on success is dropped at once.
std::optional<std::string> key_error(std::string_view text) {
  try {
    fernet::Key::from_text(text);
    return std::nullopt;
  } catch (const fernet::Error& error) {
    return error.what();
  }
}

// The raw token `raw` with its HMAC replaced by the right one under `key`.
std::string resign(std::string raw, const fernet::Key& key) {
  unsigned char tag[32];
  std::size_t tag_size = 0;
  // `raw` must hold at least 32 bytes, or this subtraction wraps round. For a token of 105 bytes
  // the first 73 are signed: version, timestamp, IV and ciphertext.
  const std::size_t signed_size = raw.size() - sizeof tag;
  const unsigned char* done = EVP_Q_mac(
      nullptr, "HMAC", nullptr, "SHA256", nullptr, key.signing_key(), 16,
      reinterpret_cast<const unsigned char*>(raw.data()), signed_size, tag, sizeof tag, &tag_size);
  EXPECT_TRUE(done != nullptr && tag_size == sizeof tag);
  raw.replace(signed_size, sizeof tag, reinterpret_cast<const char*>(tag), sizeof tag);
  return raw;
}

// ---- Published vectors and the project's edge cases ------------------------------------

struct VectorCase {
  std::string desc;
  std::string token;
  std::string secret;
  // Both optional fields stay empty when a case does not carry them, which differs from an empty
  // text. check_described_vector() takes a missing `src` as the empty message and skips its check
  // of a missing `expect`.
  std::optional<std::string> src;
  std::optional<std::string> expect;
};

// Reads one fixture file into cases. A missing file or a field of the wrong type throws simdjson's
// exception, which ends the test that called.
std::vector<VectorCase> load_vectors(std::string_view file) {
  // The parser and the padded text must outlive the document, which reads from both as it is
  // walked.
  simdjson::ondemand::parser parser;
  const simdjson::padded_string json = simdjson::padded_string::load(fixture_path(file));
  simdjson::ondemand::document document = parser.iterate(json);
  std::vector<VectorCase> cases;
  for (simdjson::ondemand::object item : document.get_array()) {
    VectorCase c;
    for (simdjson::ondemand::field field : item) {
      const std::string_view name = field.unescaped_key().value();
      // On-demand values are read while walking forward, and each may be consumed once. A field
      // has one name, so at most one of these branches reads it, and other names are passed over.
      // The text is copied because the view refers to the parser's own buffer.
      if (name == "desc") c.desc = std::string_view(field.value().get_string().value());
      if (name == "token") c.token = std::string_view(field.value().get_string().value());
      if (name == "secret") c.secret = std::string_view(field.value().get_string().value());
      if (name == "src") c.src = std::string(field.value().get_string().value());
      if (name == "expect") c.expect = std::string(field.value().get_string().value());
    }
    cases.push_back(std::move(c));
  }
  // Without this an empty file would let every loop over its cases pass with nothing tested.
  EXPECT_FALSE(cases.empty()) << file << " holds no case";
  return cases;
}

// What each described vector must do here, where no maximum age applies: nullptr opens (to
// "src", or to the empty message that all of these carry), anything else is a piece of
// the error that must refuse it.
struct Verdict {
  const char* desc;
  const char* error;
};

// Matched by the exact wording of `desc` in the fixture files, so a case reworded there needs its
// row changed here too.
constexpr Verdict verdicts[] = {
    {"incorrect mac", "HMAC"},
    {"too short", "too short"},
    {"invalid base64", "Base64"},
    {"payload size not multiple of block size", "whole number of blocks"},
    {"payload padding error", "padding"},
    {"far-future TS (unacceptable clock skew)", nullptr},  // fails only a clock check
    {"expired TTL", nullptr},                              // fails only a maximum age
    {"incorrect IV (causes padding error)", "padding"},
    {"version byte 0x81, HMAC valid over it", "version"},
    {"empty ciphertext (57-byte token), HMAC valid", "too short"},
    {"56-byte token: no room for IV+ciphertext, HMAC valid over first 24 bytes", "too short"},
    {"padding byte 0x00, HMAC valid", "padding"},
    {"padding byte 0x20 repeated 32 times (pad > block size), HMAC valid", "padding"},
    {"empty message: one full padding block of 0x10, HMAC valid", nullptr},
    {"32-byte message: ciphertext 48 bytes incl. full padding block", nullptr},
};

// Returns nullptr for a description that has no row, which the caller turns into a failure, so a
// vector added to a file cannot go by unchecked.
const Verdict* verdict_for(std::string_view desc) {
  for (const Verdict& verdict : verdicts) {
    if (desc == verdict.desc) return &verdict;
  }
  return nullptr;
}

void check_described_vector(std::string_view file, const VectorCase& c) {
  SCOPED_TRACE(std::string(file) + ": " + c.desc);
  const Verdict* verdict = verdict_for(c.desc);
  // ASSERT leaves this function at once, which keeps the lines below from reading through a null
  // verdict.
  ASSERT_NE(verdict, nullptr) << "no verdict for this vector";
  // Where the file states its own expectation, the table above has to agree with it.
  if (c.expect) {
    EXPECT_EQ(*c.expect == "open", verdict->error == nullptr);
  }
  const Outcome outcome = attempt(fernet::Key::from_text(c.secret), c.token);
  if (verdict->error == nullptr) {
    EXPECT_TRUE(outcome.opened) << outcome.text;
    EXPECT_EQ(outcome.text, c.src.value_or(""));
  } else {
    EXPECT_FALSE(outcome.opened);
    EXPECT_NE(outcome.text.find(verdict->error), std::string::npos) << outcome.text;
  }
}

TEST(FernetVectors, ValidTokensOpenToTheirMessage) {
  for (const char* file : {"generate.json", "verify.json"}) {
    for (const VectorCase& c : load_vectors(file)) {
      SCOPED_TRACE(std::string(file) + ": " + c.token);
      // Must be fatal, since `src` is dereferenced below.
      ASSERT_TRUE(c.src.has_value());
      const Outcome outcome = attempt(fernet::Key::from_text(c.secret), c.token);
      EXPECT_TRUE(outcome.opened) << outcome.text;
      EXPECT_EQ(outcome.text, *c.src);
    }
  }
}

TEST(FernetVectors, InvalidTokensAreRefusedUnlessOnlyTheClockObjects) {
  for (const VectorCase& c : load_vectors("invalid.json")) {
    check_described_vector("invalid.json", c);
  }
}

TEST(FernetVectors, EdgeCasesOpenOrAreRefusedForTheirReason) {
  for (const VectorCase& c : load_vectors("edge-cases.json")) {
    check_described_vector("edge-cases.json", c);
  }
}

// ---- Tokens made by Python's cryptography package --------------------------------------

struct TokenRequest {
  // Appears in the test's traces and is not sent to the Python tool.
  std::string name;
  std::string message;
  // Sent as null when empty, which leaves the timestamp to the tool.
  std::optional<std::uint64_t> timestamp;
};

struct MadeToken {
  std::string key;
  std::string wrong_key;
  std::string token;
};

// Runs the Python tool on `requests`; returns its tokens in the same order.
std::vector<MadeToken> make_tokens_in_python(const std::vector<TokenRequest>& requests) {
  // The JSON is put together by hand, which works because messages travel as hexadecimal and need
  // no escaping, even with quotes, NUL or bytes that are not UTF-8. The message "x" becomes
  // {"message_hex":"78","timestamp":null}.
  std::string input = "[";
  for (const TokenRequest& request : requests) {
    // The opening bracket alone has size 1, so a longer text means that a request came before this
    // one.
    if (input.size() > 1) input += ",";
    input += "{\"message_hex\":\"" + to_hex(request.message) + "\",\"timestamp\":" +
             (request.timestamp ? std::to_string(*request.timestamp) : "null") + "}";
  }
  input += "]";
  std::string input_path = ::testing::TempDir() + "fernet_requests_XXXXXX";
  // mkstemp() creates the file and writes its name over the six X in place, so it needs the
  // string's own writable memory and the X must stay last.
  const int fd = mkstemp(input_path.data());
  EXPECT_GE(fd, 0);
  if (fd < 0) return {};
  close(fd);
  // The stream is a temporary that is destroyed at the end of this statement, so the requests are
  // flushed to the file before the tool starts.
  std::ofstream(input_path, std::ios::binary) << input;

  const std::string command =
      "/usr/bin/python3 " VELMORA_TEST_TOOLS "/make_fernet_tokens.py " + input_path;
  std::string output;
  // The output is read to its end before pclose(), which waits for the tool to exit. A tool still
  // writing to a full pipe would otherwise keep both sides waiting.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
  } else {
    ADD_FAILURE() << "cannot run " << command;
  }
  // Removed only after the tool has ended, since it is given the file by name.
  std::remove(input_path.c_str());

  std::vector<MadeToken> made;
  simdjson::ondemand::parser parser;
  // Copied because the parser needs spare bytes after the text, which padded_string supplies.
  const simdjson::padded_string json(output);
  simdjson::ondemand::document document = parser.iterate(json);
  for (simdjson::ondemand::object item : document.get_array()) {
    MadeToken token;
    token.key = std::string_view(item["key"].get_string().value());
    token.wrong_key = std::string_view(item["wrong_key"].get_string().value());
    token.token = std::string_view(item["token"].get_string().value());
    made.push_back(std::move(token));
  }
  // A mismatch is recorded here but does not stop the caller, so callers assert the size again
  // before they index the result.
  EXPECT_EQ(made.size(), requests.size()) << output.substr(0, 200);
  return made;
}

// Makes bytes with no evident pattern that are the same in every run, so a failure can be
// repeated. A shorter result is a prefix of a longer one.
std::string pattern_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 12345;
  for (char& c : bytes) {
    // A linear congruential generator modulo 2^32. The top byte is used because the low bits of
    // such a generator repeat after short periods. From the state 12345 the first step gives
    // 3554416254, whose top byte is 211.
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

TEST(FernetPythonPeer, TokensOpenToTheirMessageAndNotUnderAnotherKey) {
  // The short lengths lie on both sides of the 16-byte block: 15 bytes are padded to one block,
  // while 16 bytes gain a whole block of padding and make two. The message with NUL bytes states
  // its length, since a plain literal would end at the first NUL.
  std::vector<TokenRequest> requests = {
      {"empty", "", std::nullopt},
      {"1 byte", "x", std::nullopt},
      {"15 bytes", std::string(15, 'a'), std::nullopt},
      {"16 bytes", std::string(16, 'b'), std::nullopt},
      {"17 bytes", std::string(17, 'c'), std::nullopt},
      {"31 bytes", pattern_bytes(31), std::nullopt},
      {"32 bytes", pattern_bytes(32), std::nullopt},
      {"33 bytes", pattern_bytes(33), std::nullopt},
      {"multi-block text", std::string(1000, 'm') + "\nlast line\n", std::nullopt},
      {"non-ASCII UTF-8",
       "Gr\xc3\xbc\xc3\x9f"
       "e, \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x98\x80\n\xef\xbb\xbf",
       std::nullopt},
      {"not UTF-8, with NUL", std::string("\xff\xfe\x00\x80\xc0\xaf\x00", 7), std::nullopt},
      {"about 1 MiB", pattern_bytes((std::size_t{1} << 20) + 7), std::nullopt},
  };
  // The decoder hashes what it decodes in steps of about 12 KiB: these lengths move the
  // HMAC's start across the end of the first step, with every kind of last group.
  for (std::size_t size = 12200; size < 12300; ++size) {
    // Padding turns these lengths into ciphertexts of 12208 to 12304 bytes in steps of 16. With 25
    // bytes ahead of them the HMAC starts at offsets 12233 to 12329, on both sides of 12288. Each
    // step of 16 also changes the token's length modulo 3, which gives last groups with no, one
    // and two '='.
    requests.push_back({std::to_string(size) + " bytes", pattern_bytes(size), std::nullopt});
  }

  const std::vector<MadeToken> made = make_tokens_in_python(requests);
  ASSERT_EQ(made.size(), requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].name);
    const Outcome outcome = attempt(fernet::Key::from_text(made[i].key), made[i].token);
    EXPECT_TRUE(outcome.opened) << outcome.text.substr(0, 100);
    // Compared outside gtest's printer for the same reason as in attempt(): the largest message is
    // about 1 MiB.
    EXPECT_TRUE(outcome.text == requests[i].message)
        << "plaintext of " << outcome.text.size() << " bytes differs";
    const Outcome wrong = attempt(fernet::Key::from_text(made[i].wrong_key), made[i].token);
    EXPECT_FALSE(wrong.opened);
    // The refusal must name the HMAC. A message about padding would mean that the token was
    // decrypted before it was authenticated.
    EXPECT_NE(wrong.text.find("HMAC"), std::string::npos) << wrong.text.substr(0, 100);
  }
}

// Covers the two ends of the 64-bit range and the first second that 32 bits cannot hold, each of
// which has to open like any other token.
TEST(FernetPythonPeer, TimestampIsNeverComparedWithTheClock) {
  const std::vector<TokenRequest> requests = {
      {"timestamp 0", "stamped at the epoch", 0},
      {"year 2106", "stamped after 32-bit time runs out", std::uint64_t{1} << 32},
      {"largest timestamp", "stamped at the end of time", UINT64_MAX},
  };
  const std::vector<MadeToken> made = make_tokens_in_python(requests);
  ASSERT_EQ(made.size(), requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].name);
    const std::string raw = decode_base64url(made[i].token);
    // The version byte and the eight timestamp bytes must be there before the loop below reads
    // them.
    ASSERT_GE(raw.size(), 9u);
    std::uint64_t stamped = 0;
    // The timestamp is big-endian and follows the version byte. For 2^32 the bytes are 0 0 0 1 0 0
    // 0 0, which this loop folds back into 4294967296. The cast keeps a byte of 0x80 or more from
    // being sign-extended over the bits already read.
    for (int b = 1; b <= 8; ++b) stamped = stamped << 8 | static_cast<unsigned char>(raw[b]);
    // Checks the peer first: if the tool ignored the requested timestamp, opening the token would
    // prove nothing about it.
    ASSERT_EQ(stamped, *requests[i].timestamp) << "the peer made another timestamp";
    const Outcome outcome = attempt(fernet::Key::from_text(made[i].key), made[i].token);
    EXPECT_TRUE(outcome.opened) << outcome.text;
    EXPECT_EQ(outcome.text, requests[i].message);
  }
}

// ---- Key texts -------------------------------------------------------------------------

std::string bytes_0_to(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i);
  return bytes;
}

TEST(FernetKey, AcceptsUrlSafeTextOfExactly32BytesAndSplitsIt) {
  // Between them these keys bring '-' and '_' into the text, the two characters in which the
  // URL-safe alphabet differs from the standard one.
  const std::string key_bytes[] = {
      bytes_0_to(32),
      std::string(32, '\xff'),                            // all '_'
      std::string(16, '\xfb') + std::string(16, '\xef'),  // '-' and '_' mixed
      decode_base64url("cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4="),
  };
  for (const std::string& bytes : key_bytes) {
    const std::string text = encode_base64url(bytes);
    SCOPED_TRACE(text);
    // 32 bytes fill ten groups of three and leave two over, so the text has 11 groups of four
    // characters, the last ending in one '='.
    ASSERT_EQ(text.size(), 44u);
    const fernet::Key key = fernet::Key::from_text(text);
    // The first 16 bytes of the key sign and the last 16 encrypt. Swapped halves would fail here
    // even though both lengths are right.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(key.signing_key()), 16),
              bytes.substr(0, 16));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(key.encryption_key()), 16),
              bytes.substr(16, 16));
  }
}

TEST(FernetKey, RefusesEveryOtherText) {
  const std::string valid = encode_base64url(bytes_0_to(32));
  // Its text starts with "-_v7", so both searches below find a character to replace.
  std::string plus = encode_base64url(std::string(16, '\xfb') + std::string(16, '\xef'));
  std::string standard = plus;
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  std::string slash = plus;
  // `slash` is copied from `plus` before `plus` itself is changed, so each text ends up with one
  // wrong character and otherwise stays URL-safe.
  slash[slash.find('_')] = '/';
  plus[plus.find('-')] = '+';
  // Bytes 30 and 31 of this key encode as "h8=", which the change to index 42 relies on. '8' has
  // the value 60, or 111100 in binary, and its two lowest bits belong to no byte.
  ASSERT_TRUE(valid.ends_with("h8="));
  std::string leftover = valid;
  leftover[42] = '9';  // '8' with one of the two bits set that no byte carries
  std::string inner_pad = valid;
  inner_pad[20] = '=';

  // The texts with a space, a NUL or an inner '=' keep the length of 44, so a check of the length
  // alone would let them through. The empty text is well-formed Base64 of no bytes, so it is
  // refused for its size instead.
  const struct {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"43 characters, '=' left out", valid.substr(0, 43), "Base64"},
      {"45 characters", valid + "A", "Base64"},
      {"45 characters, doubled '='", valid + "=", "Base64"},
      {"'+' for '-'", plus, "Base64"},
      {"'/' for '_'", slash, "Base64"},
      {"standard Base64 of 32 bytes", standard, "Base64"},
      {"leading space", std::string(" ").append(valid, 1), "Base64"},
      {"trailing newline", valid + "\n", "Base64"},
      {"space inside", valid.substr(0, 20) + " " + valid.substr(21), "Base64"},
      {"'=' inside", inner_pad, "Base64"},
      {"31 bytes", encode_base64url(bytes_0_to(31)), "32 bytes"},
      {"33 bytes", encode_base64url(bytes_0_to(33)), "32 bytes"},
      {"leftover bits set", leftover, "Base64"},
      {"empty", "", "32 bytes"},
      {"NUL inside", valid.substr(0, 10) + std::string(1, '\0') + valid.substr(11), "Base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> error = key_error(c.text);
    // Fatal, because the message is dereferenced on the next line.
    ASSERT_TRUE(error.has_value()) << "accepted " << c.text;
    EXPECT_NE(error->find(c.error), std::string::npos) << *error;
  }
}

TEST(FernetKey, MovingHandsTheBytesOverAndWipesTheSource) {
  const VectorCase vector = load_vectors("generate.json").at(0);
  fernet::Key first = fernet::Key::from_text(vector.secret);
  fernet::Key second = std::move(first);
  EXPECT_EQ(fernet::open(second, vector.token), vector.src.value());
  // The key moved from keeps no copy of the bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first.signing_key()), 32),
            std::string(32, '\0'));
  // The target already holds another key, so this shows that move assignment replaces it. If the
  // old bytes stayed, the token would fail its HMAC.
  fernet::Key third = fernet::Key::from_text(encode_base64url(bytes_0_to(32)));
  third = std::move(second);
  EXPECT_EQ(fernet::open(third, vector.token), vector.src.value());
}

// ---- Damaged tokens --------------------------------------------------------------------

// A valid three-block token (a 32-byte message) and helpers that damage it.
class FernetTokenFaults : public ::testing::Test {
 protected:
  // Finds the vector by the start of its description, then proves that the undamaged token opens,
  // so that every later refusal comes from the damage. A fatal failure here keeps the test body
  // from running.
  void SetUp() override {
    for (const VectorCase& c : load_vectors("edge-cases.json")) {
      if (c.desc.starts_with("32-byte message")) {
        token_ = c.token;
        message_ = c.src.value();
        key_ = std::make_unique<fernet::Key>(fernet::Key::from_text(c.secret));
      }
    }
    // The key stays null when no case matched, and open() dereferences it.
    ASSERT_TRUE(key_ != nullptr);
    raw_ = decode_base64url(token_);
    // A header of 25 bytes (version 1, timestamp 8, IV 16), three blocks of ciphertext and the
    // HMAC. The 32-byte message fills two blocks and its padding the third. The total of 105
    // divides by 3, so the token is 140 characters with no '='.
    ASSERT_EQ(raw_.size(), 25u + 48u + 32u);
    ASSERT_EQ(open(token_).text, message_);
  }

  // Goes through attempt(), so each damaged token is also tried with every kind of buffer.
  Outcome open(std::string_view token) const { return attempt(*key_, token); }
  Outcome open_raw(const std::string& raw) const { return open(encode_base64url(raw)); }

  // Returns a copy of the raw token with one bit changed, where bit 0 is the lowest. The HMAC is
  // left as it was, so resign() is needed to get past that check.
  std::string flipped(std::size_t byte, int bit) const {
    std::string raw = raw_;
    raw[byte] = static_cast<char>(raw[byte] ^ (1 << bit));
    return raw;
  }

  std::string token_;
  std::string message_;
  std::string raw_;
  std::unique_ptr<fernet::Key> key_;
};

TEST_F(FernetTokenFaults, EveryBitFlipIsRefusedByTheCheckOfItsRegion) {
  const std::size_t tag_begin = raw_.size() - 32;
  // The ranges exclude their end and meet without a gap, at 0, 1, 9, 25, 73 and 105, so all 840
  // bits are covered. A changed version byte is also covered by the HMAC, yet must be reported as
  // a version fault.
  const struct {
    const char* region;
    std::size_t begin;
    std::size_t end;
    const char* error;
  } regions[] = {
      {"version", 0, 1, "version"},
      {"timestamp", 1, 9, "HMAC"},
      {"IV", 9, 25, "HMAC"},
      {"ciphertext", 25, tag_begin, "HMAC"},
      {"HMAC", tag_begin, raw_.size(), "HMAC"},
  };
  for (const auto& region : regions) {
    for (std::size_t byte = region.begin; byte < region.end; ++byte) {
      for (int bit = 0; bit < 8; ++bit) {
        SCOPED_TRACE(std::string(region.region) + " byte " + std::to_string(byte) + " bit " +
                     std::to_string(bit));
        const Outcome outcome = open_raw(flipped(byte, bit));
        EXPECT_FALSE(outcome.opened);
        EXPECT_NE(outcome.text.find(region.error), std::string::npos) << outcome.text;
      }
    }
  }
}

TEST_F(FernetTokenFaults, ReSignedFlipsShowWhatTheHmacWasGuarding) {
  // A timestamp changed and signed again opens unchanged: nothing but the HMAC looks at it.
  const Outcome stamp = open_raw(resign(flipped(8, 0), *key_));
  EXPECT_TRUE(stamp.opened) << stamp.text;
  EXPECT_EQ(stamp.text, message_);

  // An IV bit signed again flips the same bit of the first plaintext block.
  const Outcome iv = open_raw(resign(flipped(9 + 3, 5), *key_));
  // In CBC mode the first decrypted block is XORed with the IV, so byte 3 of the IV, at offset 12
  // of the raw token, maps to byte 3 of the message. The padding lies in the last block and is
  // untouched, so the token still opens.
  std::string expected = message_;
  expected[3] = static_cast<char>(expected[3] ^ (1 << 5));
  EXPECT_TRUE(iv.opened) << iv.text;
  EXPECT_EQ(iv.text, expected);

  // The last ciphertext block changed and signed again decrypts to bad padding.
  const Outcome last_block = open_raw(resign(flipped(25 + 40, 0), *key_));
  // Offset 65 lies in the third block, which covers 57 to 72 and holds nothing but padding.
  // Changing one bit of it scrambles the whole decrypted block. Key and token are fixed, so the
  // result is the same in every run.
  EXPECT_FALSE(last_block.opened);
  EXPECT_NE(last_block.text.find("padding"), std::string::npos) << last_block.text;
}

// A padding fault is found only after decrypting: what was decrypted must not outlive open(),
// whichever buffer it was decrypted into.
TEST_F(FernetTokenFaults, PlaintextOfATokenRefusedForItsPaddingIsWiped) {
  if (!VELMORA_FREED_MEMORY_WATCH) GTEST_SKIP() << "freed memory cannot be watched here";
  {
    FreedMemoryWatch watch(message_);
    { const std::string unwiped = message_; }
    // Freeing one unwiped copy must be noticed, or the count of zero expected at the end would
    // prove nothing. The inner braces free that copy while this watch is still alive.
    ASSERT_EQ(watch.n_of_finds(), 1) << "the watch does not see freed memory";
  }
  const std::string bad_padding = encode_base64url(resign(flipped(25 + 40, 0), *key_));
  FreedMemoryWatch watch(message_);
  // This call decrypts into new memory and into each of the buffers in attempt(), so the final
  // count covers them all.
  const Outcome outcome = open(bad_padding);
  EXPECT_FALSE(outcome.opened);
  EXPECT_NE(outcome.text.find("padding"), std::string::npos) << outcome.text;
  EXPECT_EQ(watch.n_of_finds(), 0);
}

TEST_F(FernetTokenFaults, TruncatedOrExtendedTokensAreRefused) {
  // The error follows from what is left between the 25-byte header and the last 32 bytes. Cutting
  // a group leaves 102 bytes and so 45 of ciphertext, which is no whole number of blocks. Cutting
  // 16 bytes leaves 32, a valid length, so the HMAC has to catch it. With 57 bytes no ciphertext
  // remains at all.
  const struct {
    const char* name;
    std::string token;
    const char* error;
  } cases[] = {
      {"last character cut", token_.substr(0, token_.size() - 1), "Base64"},
      {"last group cut", token_.substr(0, token_.size() - 4), "whole number of blocks"},
      {"last byte cut", encode_base64url(raw_.substr(0, raw_.size() - 1)),
       "whole number of blocks"},
      {"last 16 bytes cut", encode_base64url(raw_.substr(0, raw_.size() - 16)), "HMAC"},
      {"tag cut off", encode_base64url(raw_.substr(0, raw_.size() - 32)), "HMAC"},
      {"no ciphertext left", encode_base64url(raw_.substr(0, 57)), "too short"},
      {"less than a header and tag", encode_base64url(raw_.substr(0, 56)), "too short"},
      {"empty", "", "too short"},
      {"one byte appended", encode_base64url(raw_ + "x"), "whole number of blocks"},
      {"a block appended", encode_base64url(raw_ + std::string(16, '\0')), "HMAC"},
      {"a character appended", token_ + "A", "Base64"},
      {"a group appended", token_ + "AAAA", "whole number of blocks"},
      {"padding appended", token_ + "==", "Base64"},
      {"a group of padding appended", token_ + "====", "Base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = open(c.token);
    EXPECT_FALSE(outcome.opened);
    EXPECT_NE(outcome.text.find(c.error), std::string::npos) << outcome.text;
  }
}

TEST_F(FernetTokenFaults, CharactersOutsideTheAlphabetAreRefused) {
  // The NUL is built with an explicit length, since the literal "\0" would give an empty string.
  const std::string bad_characters[] = {
      "+", "/", " ", "\n", "\r", "\t", "=", ".", "%", std::string(1, '\0'), "\x80", "\xff", "\xc3"};
  // Positions 35 and 36 are the end of one group of four characters and the start of the next.
  // Together the positions cover all four places within a group, as well as both ends of the
  // token.
  const std::size_t positions[] = {0, 1, 35, 36, 70, token_.size() - 2, token_.size() - 1};
  for (const std::string& bad : bad_characters) {
    for (std::size_t position : positions) {
      SCOPED_TRACE("byte " + std::to_string(static_cast<unsigned char>(bad[0])) + " at " +
                   std::to_string(position));
      std::string token = token_;
      token[position] = bad[0];
      // A final '=' reads as padding, which leaves a length that no token has.
      const bool read_as_padding = bad == "=" && position == token_.size() - 1;
      const Outcome outcome = open(token);
      EXPECT_FALSE(outcome.opened);
      // With a final '=' the 140 characters carry 104 bytes, which leaves 47 for the ciphertext.
      EXPECT_NE(outcome.text.find(read_as_padding ? "whole number of blocks" : "Base64"),
                std::string::npos)
          << outcome.text;
    }
  }
}

// Tries 255 other bytes at each of the 140 positions, less the final '=', which makes 35699
// tokens, each opened in every form of attempt().
TEST_F(FernetTokenFaults, EveryByteAtEveryPositionIsReadAsTheAlphabetSays) {
  const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (std::size_t position = 0; position < token_.size(); ++position) {
    for (int byte = 0; byte < 256; ++byte) {
      const char c = static_cast<char>(byte);
      // The unchanged byte would leave the token valid, and a final '=' is refused for its length,
      // which the test above covers.
      if (c == token_[position] || (c == '=' && position == token_.size() - 1)) continue;
      std::string token = token_;
      token[position] = c;
      const Outcome outcome = open(token);
      // The view's length leaves out the literal's terminating NUL, so a NUL byte counts as
      // outside the alphabet.
      const bool in_alphabet = alphabet.find(c) != std::string_view::npos;
      // Another letter of the alphabet changes the bytes, which the HMAC or the version
      // check then refuses; anything else must be refused as text.
      if (outcome.opened || (outcome.text.find("Base64") != std::string::npos) == in_alphabet) {
        ADD_FAILURE() << "byte " << byte << " at " << position << ": " << outcome.opened << " "
                      << outcome.text;
      }
    }
  }
}

TEST(FernetBase64, PaddingMustBeWrittenAsAnEncoderWritesIt) {
  // The 73-byte token of "hello": its last group carries one byte, "DA==".
  const VectorCase hello = load_vectors("generate.json").at(0);
  const fernet::Key key = fernet::Key::from_text(hello.secret);
  // The cases below replace this last group, so they hold only for a token that ends in it.
  ASSERT_TRUE(hello.token.ends_with("DA=="));
  const std::string body = hello.token.substr(0, hello.token.size() - 4);
  // In a last group that carries one byte, the second character gives two bits to the byte and has
  // four left over. 'A' leaves them at zero, 'B' sets the lowest and 'I' the highest. All three
  // decode to the same byte, so the HMAC could not tell them apart and the decoder must refuse the
  // text itself.
  const struct {
    const char* name;
    std::string token;
  } cases[] = {
      {"padding left out", body + "DA"},
      {"one '=' of two", body + "DA="},
      {"three '='", body + "D==="},
      {"'=' before the last group", body.substr(0, body.size() - 1) + "=DA=="},
      {"leftover bits set", body + "DB=="},
      {"leftover bits set, highest", body + "DI=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = attempt(key, c.token);
    EXPECT_FALSE(outcome.opened);
    EXPECT_NE(outcome.text.find("Base64"), std::string::npos) << outcome.text;
  }
}

}  // namespace
