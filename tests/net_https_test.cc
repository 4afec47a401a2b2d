/*
 * Tests the HTTPS client against a TestEndpoint and bare local sockets: form encoding, then
 * completed exchanges, then refusals, then the influence of the process environment. A typical
 * test sets the endpoint's reply, posts a form field through net::HttpsClient, and compares both
 * the Response and the requests the endpoint has recorded. That record grows while an endpoint
 * lives, so tests that loop over cases look at the newest entry or at the count before and after.
 * Failures arrive as net::RequestFailed and are told apart by libcurl's own error text. The
 * environment tests use plain_curl_post as a control, and the two probes that need a process of
 * their own report through exit statuses.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/https.h"
#include "tests/https_endpoint.h"

namespace {

using namespace std::chrono_literals;
using velmora_test::EndpointReply;
using velmora_test::TestEndpoint;
using Mode = EndpointReply::Mode;
using Clock = std::chrono::steady_clock;

// The connect limit comes first, then the limit for the whole request. Cases about running out of
// time bring their own, shorter limits.
constexpr net::Limits kTestLimits{2000ms, 5000ms};
// A time limit runs out within this much of its nominal value, even on a loaded machine.
constexpr auto kTimingSlack = 1000ms;

// Posted so that the failure tests can search exception messages for it. It is made of letters and
// digits, which form encoding leaves unchanged, so one search finds it whether raw or encoded.
const char* const kSecretCode = "Sekret0123";

// Builds the string byte by byte because a literal converted to std::string would end at its first
// NUL, and the cases need NULs inside.
std::string bytes_of(std::initializer_list<int> values) {
  std::string bytes;
  for (const int value : values) bytes += static_cast<char>(value);
  return bytes;
}

// Checks capacity, not size: the padding must already be allocated behind the body without
// counting as part of it. An empty body therefore still needs a capacity of at least kBodyPadding.
void expect_padding_room(const net::Response& response, const std::string& context) {
  EXPECT_GE(response.body.capacity(), response.body.size() + net::Response::kBodyPadding)
      << context;
}

// Sets an environment variable (or removes it, given nullopt) and restores it afterwards.
class ScopedEnv {
 public:
  // The old value is copied into old_ before setenv runs, since changing the environment may
  // invalidate the pointer getenv returned. A variable set to an empty string is kept as a value,
  // distinct from one that was not set.
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = getenv(name_.c_str())) old_ = old;
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  // Puts back what the constructor found, so two guards on the same name restore it correctly when
  // the later one is destroyed first.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  // A copy would restore the variable a second time, possibly undoing a change made in between.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  // Holds nullopt when the variable did not exist at construction; the destructor then removes it
  // instead of setting it.
  std::optional<std::string> old_;
};

// A TCP socket on 127.0.0.1. Bound only, connecting to its port is refused; listening, it
// never accepts, and tells whether anyone tried to connect.
class LocalSocket {
 public:
  enum class Kind { kRefusing, kListening };

  explicit LocalSocket(Kind kind) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The address asks for port 0, so the kernel picks a free one, and getsockname then writes
    // that choice into the same struct for port_. Skipping listen for kRefusing keeps the port
    // occupied by this socket while connections to it are refused.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        (kind == Kind::kListening && listen(fd_, 8) != 0)) {
      throw std::runtime_error("cannot set up a local socket");
    }
    port_ = ntohs(address.sin_port);
  }
  ~LocalSocket() { close(fd_); }
  LocalSocket(const LocalSocket&) = delete;
  LocalSocket& operator=(const LocalSocket&) = delete;

  int port() const { return port_; }
  // A listening socket polls as readable once a connection waits in its queue. Nothing here
  // accepts, so an attempt made earlier still shows after the client has given up; the zero
  // timeout makes this a check of the present state, not a wait.
  bool has_pending_connection() const {
    pollfd poll_fd{fd_, POLLIN, 0};
    return poll(&poll_fd, 1, 0) > 0;
  }

 private:
  int fd_;
  int port_ = 0;
};

// Counts the sockets of the whole process, whoever opened them, so callers compare two counts
// instead of expecting a fixed number. The descriptor that the directory iterator itself holds
// links to a directory and is not counted.
int count_open_sockets() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    // A descriptor may be gone by the time its link is read. The error_code overload then yields
    // an empty path, which fails the prefix test, where the other overload would throw.
    if (std::filesystem::read_symlink(entry.path(), ignored).string().starts_with("socket:")) {
      ++count;
    }
  }
  return count;
}

struct EasyCleanup {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};

// What libcurl's own default certificate directory becomes in plain_curl_post.
enum class DefaultDirectory { kReplaced, kKept };

// A POST with libcurl's defaults but for the authorities given (nullptr: none): what a client
// without this library's guards would do. With DefaultDirectory::kKept, `ca_dir` is ignored
// and libcurl's default directory stays in force.
CURLcode plain_curl_post(const std::string& url, const char* ca_file, const char* ca_dir,
                         DefaultDirectory directory = DefaultDirectory::kReplaced) {
  std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, "code=x");
  // A null path clears the option, so libcurl's built-in bundle does not add authorities that the
  // caller did not name.
  curl_easy_setopt(easy.get(), CURLOPT_CAINFO, ca_file);
  if (directory == DefaultDirectory::kReplaced) {
    curl_easy_setopt(easy.get(), CURLOPT_CAPATH, ca_dir);
  }
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, 5000L);
  // Returning the full byte count tells libcurl the data was consumed; a different count would
  // abort the transfer, and without a callback the body would go to standard output. The unary
  // plus turns the lambda into a plain function pointer, which the variadic curl_easy_setopt
  // needs.
  curl_easy_setopt(
      easy.get(), CURLOPT_WRITEFUNCTION,
      +[](char*, size_t size, size_t count, void*) { return size * count; });
  return curl_easy_perform(easy.get());
}

// Makes dir an OpenSSL certificate directory holding the authority in ca_pem, named by the
// hash of its subject as OpenSSL looks it up.
void make_hashed_ca_dir(const std::filesystem::path& ca_pem, const std::filesystem::path& dir) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(ca_pem.c_str(), "r"), &std::fclose);
  // A failed ASSERT returns from this helper alone, and the caller runs on. A caller that depends
  // on the directory has to notice this itself, as run_default_ca_dir_probe does with
  // HasFatalFailure.
  ASSERT_TRUE(file);
  std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr),
                                              &X509_free);
  ASSERT_TRUE(cert);
  char name[16];
  // OpenSSL looks for eight lowercase hex digits, zero-padded, then a dot and an index that starts
  // at 0 for certificates sharing a hash. A hash of 0x1a2b3c gives "001a2b3c.0"; with the NUL that
  // is 11 of the 16 bytes.
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert.get()));
  std::filesystem::create_directory(dir);
  std::filesystem::copy_file(ca_pem, dir / name);
}

// ---------------------------------------------------------------------------------------------
// Form encoding

struct CodeCase {
  const char* label;
  std::string code;
  std::string encoded;  // The encoding of the value alone.
};

// One table serves both the encoder's own test and the test of the body on the wire, so the two
// hold the same expectations. A space becomes "+" while a plus sign becomes "%2B", which keeps
// them distinct for the receiver. The table is built on first use and lives until the program
// ends, so the reference stays valid.
const std::vector<CodeCase>& code_cases() {
  static const std::vector<CodeCase> cases = {
      {"ASCII letters and digits", "AB12cd34EF", "AB12cd34EF"},
      {"unreserved marks", "a-b.c_d~e", "a-b.c_d~e"},
      {"e acute", "\xC3\xA9", "%C3%A9"},
      {"Cyrillic", "\xD0\x96\xD1\x8F", "%D0%96%D1%8F"},
      {"CJK", "\xE4\xB8\xAD\xE6\x96\x87", "%E4%B8%AD%E6%96%87"},
      {"beyond U+FFFF (U+1D400)", "\xF0\x9D\x90\x80", "%F0%9D%90%80"},
      {"space", "a b", "a+b"},
      {"ampersand", "a&b", "a%26b"},
      {"equals sign", "a=b", "a%3Db"},
      {"plus sign", "a+b", "a%2Bb"},
      {"percent sign", "100%", "100%25"},
      {"other ASCII marks", "*/?#\"'", "%2A%2F%3F%23%22%27"},
      {"control bytes", bytes_of({0x00, '\t', '\n', 0x7F}), "%00%09%0A%7F"},
      {"bytes that are not UTF-8", bytes_of({0xFF, 0x80}), "%FF%80"},
      {"empty", "", ""},
  };
  return cases;
}

TEST(FormUrlencodeTest, EncodesOneCodeField) {
  for (const CodeCase& c : code_cases()) {
    EXPECT_EQ(net::form_urlencode({{"code", c.code}}), "code=" + c.encoded) << c.label;
  }
}

// Fields keep the order given, "b" before "a", and "&" goes between fields, not after them: two
// fields with empty names and values give "=&=".
TEST(FormUrlencodeTest, JoinsFieldsAndEncodesNames) {
  const struct {
    const char* label;
    std::vector<net::FormField> fields;
    std::string expected;
  } cases[] = {
      {"no field", {}, ""},
      {"two fields in order", {{"b", "2"}, {"a", "1"}}, "b=2&a=1"},
      {"names are encoded too", {{"a b&c", "x"}}, "a+b%26c=x"},
      {"empty name and value", {{"", ""}, {"", ""}}, "=&="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(net::form_urlencode(c.fields), c.expected) << c.label;
  }
}

// ---------------------------------------------------------------------------------------------
// Requests to the local endpoint

class HttpsClientTest : public testing::Test {
 protected:
  net::Response post(const std::string& code = kSecretCode) const {
    return client_.post_form(endpoint_.url(), {{"code", code}});
  }

  // Must be declared before client_, whose initializer asks it for the CA path; members are
  // initialized in declaration order. Each test gets a new fixture, which is why tests can expect
  // exact request counts from zero.
  TestEndpoint endpoint_;
  net::HttpsClient client_{endpoint_.ca_path().string(), kTestLimits};
};

TEST_F(HttpsClientTest, ReturnsStatusAndExactBody) {
  const struct {
    const char* label;
    std::string body;
  } cases[] = {
      {"JSON string", R"("{\"key\": \"gAAAAA\"}")"},
      {"empty", ""},
      {"NUL and binary bytes", bytes_of({0x00, 0xFF, 0x80, '\r', '\n', 0x00, 'x', 0x00})},
      {"UTF-8 text", "\xC3\xA9\xF0\x9D\x90\x80 text"},
      {"100 KiB", std::string(100 * 1024, 'q')},
  };
  for (const auto& c : cases) {
    // The reply stays set for the requests that follow until it is replaced, so it has to be set
    // before post().
    endpoint_.set_reply({.status = 200, .body = c.body});
    const net::Response response = post();
    EXPECT_EQ(response.status, 200) << c.label;
    // Compared inside EXPECT_TRUE so that a mismatch reports two sizes instead of printing 100 KiB
    // or raw binary bytes.
    EXPECT_TRUE(response.body == c.body)
        << c.label << ": got " << response.body.size() << " bytes, expected " << c.body.size();
    expect_padding_room(response, c.label);
  }
}

TEST_F(HttpsClientTest, ReceivesAMultiMebibyteBodyWhole) {
  // Not a multiple of the server's chunk or of the pattern's period.
  constexpr std::uint64_t kSize = 8 * 1024 * 1024 + 7;
  endpoint_.set_reply({.mode = Mode::kHuge, .huge_size = kSize});
  const net::Response response = post();
  EXPECT_EQ(response.status, 200);
  // Has to be an ASSERT: the loop below indexes the body up to kSize and would run past the end of
  // a shorter one.
  ASSERT_EQ(response.body.size(), kSize);
  std::size_t mismatch = 0;
  // The byte at offset i is expected to be i % 251. Since 251 does not divide a power of two, a
  // lost or repeated block shifts the pattern visibly: dropping 16384 bytes moves it by 69. The
  // cast matters where char is signed, as a byte of 200 would otherwise compare as -56.
  while (mismatch < kSize &&
         static_cast<unsigned char>(response.body[mismatch]) == mismatch % 251) {
    ++mismatch;
  }
  EXPECT_EQ(mismatch, kSize) << "first wrong byte at offset " << mismatch;
  expect_padding_room(response, "8 MiB body");
}

TEST_F(HttpsClientTest, SendsOneFormFieldWithLibcurlsDefaultHeadersOnly) {
  post("AB12cd34EF");
  const auto requests = endpoint_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/retrieve_transcript.php");
  EXPECT_EQ(request.body, "code=AB12cd34EF");
  EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
  // The port belongs in the Host header because it is not the default port for https.
  EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(endpoint_.port()));
  // What libcurl sends by itself for a POST; anything more would be a header of ours.
  std::set<std::string> names;
  for (auto [name, value] : request.headers) {
    // Header names are case-insensitive, so they are lowered before comparison; name is a copy,
    // and the recorded request is untouched. The inner cast keeps tolower from receiving a
    // negative value, which is undefined.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.insert(name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"host", "accept", "content-length", "content-type"}));
  // The set merges repeated names, so a header sent twice leaves it smaller than the list of
  // headers.
  EXPECT_EQ(request.headers.size(), names.size()) << "a header was sent twice";
}

TEST_F(HttpsClientTest, SendsTheCodeFormEncodedOnTheWire) {
  for (const CodeCase& c : code_cases()) {
    post(c.code);
    const auto requests = endpoint_.requests();
    // The list holds the requests of the earlier cases too, so the current one is at the back, and
    // calling back() requires a list that is not empty.
    ASSERT_FALSE(requests.empty()) << c.label;
    EXPECT_EQ(requests.back().body, "code=" + c.encoded) << c.label;
  }
}

// The query string stays part of the request target even though the form fields travel in the
// body.
TEST_F(HttpsClientTest, UsesThePathGiven) {
  client_.post_form(endpoint_.url("/other/place.php?x=1"), {{"code", "a"}});
  const auto requests = endpoint_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/other/place.php?x=1");
}

// The redirects point back at this same endpoint, so following one would show up as a second
// request and as a last path of "/elsewhere". Error statuses such as 404 and 500 must come back as
// a normal Response, not as an exception.
TEST_F(HttpsClientTest, ReturnsOtherStatusesAsTheyAreWithoutFollowingRedirects) {
  const struct {
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  } cases[] = {
      {201, "created", {}},
      {204, "", {}},
      {404, "not here", {}},
      {500, "broken", {}},
      {302, "moved", {{"Location", endpoint_.url("/elsewhere")}}},
      {301, "moved", {{"Location", endpoint_.url("/elsewhere")}}},
  };
  for (const auto& c : cases) {
    const std::size_t requests_before = endpoint_.requests().size();
    endpoint_.set_reply({.status = c.status, .body = c.body, .headers = c.headers});
    const net::Response response = post();
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body) << "status " << c.status;
    expect_padding_room(response, "status " + std::to_string(c.status));
    const auto requests = endpoint_.requests();
    EXPECT_EQ(requests.size(), requests_before + 1) << "status " << c.status;
    EXPECT_EQ(requests.back().path, "/retrieve_transcript.php") << "status " << c.status;
  }
}

TEST_F(HttpsClientTest, ClosesTheConnectionBeforeReturning) {
  const struct {
    const char* label;
    EndpointReply reply;
    bool fails;
  } cases[] = {
      {"success", {.status = 200, .body = "\"ok\""}, false},
      {"status 404", {.status = 404, .body = "no"}, false},
      {"transfer broken", {.body = std::string(1000, 'x'), .mode = Mode::kCloseMidway}, true},
  };
  // Taken once the fixture exists, so sockets this process already holds are part of the baseline.
  // A connection kept open for reuse would raise the later counts.
  const int sockets_before = count_open_sockets();
  for (const auto& c : cases) {
    endpoint_.set_reply(c.reply);
    if (c.fails) {
      EXPECT_THROW(post(), net::RequestFailed) << c.label;
    } else {
      EXPECT_NO_THROW(post()) << c.label;
    }
    // Applies to the failing case as well: the connection must be closed by the time the exception
    // reaches the caller.
    EXPECT_EQ(count_open_sockets(), sockets_before) << c.label;
  }
}

TEST_F(HttpsClientTest, CopiesMakeTheSameRequests) {
  net::HttpsClient original(endpoint_.ca_path().string(), kTestLimits);
  // The copy is made before the original is moved from, and must go on working after the original
  // has given up its contents.
  const net::HttpsClient copy = original;
  const net::HttpsClient moved = std::move(original);
  EXPECT_EQ(moved.ca_bundle_path(), endpoint_.ca_path().string());
  EXPECT_EQ(copy.post_form(endpoint_.url(), {{"code", "a"}}).status, 200);
  EXPECT_EQ(moved.post_form(endpoint_.url(), {{"code", "b"}}).status, 200);
  EXPECT_EQ(endpoint_.requests().size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Requests that must fail

TEST(HttpsClientUrlTest, RefusesAnythingButHttpsBeforeConnecting) {
  const LocalSocket listener(LocalSocket::Kind::kListening);
  const std::string host_port = "127.0.0.1:" + std::to_string(listener.port());
  const struct {
    const char* label;
    // A std::string because one case contains a NUL. That piece is built with an explicit length
    // of 25, the NUL and the 24 characters of the path; without the length it would be cut to
    // nothing.
    std::string url;
  } cases[] = {
      {"http", "http://" + host_port + "/retrieve_transcript.php"},
      {"HTTP in capitals", "HTTP://" + host_port + "/retrieve_transcript.php"},
      {"ftp", "ftp://" + host_port + "/retrieve_transcript.php"},
      {"file", "file:///etc/hostname"},
      {"no scheme (curl alone would guess http)", host_port + "/retrieve_transcript.php"},
      {"scheme-relative", "//" + host_port + "/retrieve_transcript.php"},
      {"garbage", "not a url at all"},
      {"empty", ""},
      // Read up to the NUL, it would be a valid https URL of the listener.
      {"NUL inside", "https://" + host_port + std::string("\0/retrieve_transcript.php", 25)},
  };
  // Constructed outside the try block, so a bundle path that names no file must not make the
  // constructor throw. The refusals below then come from post_form and concern the URL.
  const net::HttpsClient client("/nonexistent/cacert.pem", kTestLimits);
  for (const auto& c : cases) {
    try {
      client.post_form(c.url, {{"code", kSecretCode}});
      ADD_FAILURE() << c.label << ": no exception";
    } catch (const net::RequestFailed& e) {
      // The message of the exception must not repeat the form data that was to be sent.
      EXPECT_EQ(std::string(e.what()).find(kSecretCode), std::string::npos) << c.label;
    }
    // The exception alone would not show whether a connection was tried first. A queued connection
    // stays queued, so once one case connects, the later ones fail here too; the first label
    // reported is the one to look at.
    EXPECT_FALSE(listener.has_pending_connection()) << c.label;
  }
}

TEST(HttpsClientLimitsTest, RefusesLimitsThatAreNotPositive) {
  // Zero is refused along with negative values, because libcurl reads a zero timeout as its
  // default, and for the whole transfer that default is no limit.
  const net::Limits cases[] = {{0ms, 1000ms}, {1000ms, 0ms}, {-1ms, 1000ms}, {1000ms, -5ms}};
  for (const net::Limits& limits : cases) {
    EXPECT_THROW(net::HttpsClient("ca.pem", limits), std::invalid_argument)
        << limits.connect.count() << " ms, " << limits.total.count() << " ms";
  }
}

TEST(HttpsClientLimitsTest, DefaultsAreTheProgramsLimits) {
  const net::Limits limits;
  EXPECT_EQ(limits.connect, 10s);
  EXPECT_EQ(limits.total, 30s);
}

enum class Target { kEndpoint, kLocalhost, kRefusingPort, kUnresolvable };
enum class Bundle { kEndpointCa, kOtherCa, kMissingFile, kNotPem };

// One way for a request to fail: where it goes, which authorities the client accepts, how the
// server behaves, and the libcurl error that must result.
struct RefusalCase {
  const char* label;
  Target target;
  Bundle bundle;
  // Without a value the endpoint goes back to its default reply, so the reply of an earlier case
  // does not carry over.
  std::optional<EndpointReply> reply;
  net::Limits limits;
  CURLcode error;
  bool reaches_http;  // Whether the server reads the request before things go wrong.
  // When set, the request must end after this long and within kTimingSlack of it.
  std::optional<std::chrono::milliseconds> time_limit;
};

TEST(HttpsClientRefusalTest, FailsWithCurlsErrorAndNeverTheBody) {
  const std::string long_body(3000, 'x');
  // clang-format off
  const RefusalCase cases[] = {
      {"certificate of another authority", Target::kEndpoint, Bundle::kOtherCa, {},
       kTestLimits, CURLE_PEER_FAILED_VERIFICATION, false, {}},
      {"host name not in the certificate", Target::kLocalhost, Bundle::kEndpointCa, {},
       kTestLimits, CURLE_PEER_FAILED_VERIFICATION, false, {}},
      {"bundle missing", Target::kEndpoint, Bundle::kMissingFile, {},
       kTestLimits, CURLE_SSL_CACERT_BADFILE, false, {}},
      {"bundle holding no certificate", Target::kEndpoint, Bundle::kNotPem, {},
       kTestLimits, CURLE_SSL_CACERT_BADFILE, false, {}},
      {"connection refused", Target::kRefusingPort, Bundle::kEndpointCa, {},
       kTestLimits, CURLE_COULDNT_CONNECT, false, {}},
      {"name not resolved", Target::kUnresolvable, Bundle::kEndpointCa, {},
       kTestLimits, CURLE_COULDNT_RESOLVE_HOST, false, {}},
      {"reply later than the whole-request limit", Target::kEndpoint, Bundle::kEndpointCa,
       EndpointReply{.body = "late", .delay = 3000ms},
       {3000ms, 400ms}, CURLE_OPERATION_TIMEDOUT, true, 400ms},
      {"no TLS answer within the connect limit", Target::kEndpoint, Bundle::kEndpointCa,
       EndpointReply{.mode = Mode::kNoAnswer},
       {300ms, 3000ms}, CURLE_OPERATION_TIMEDOUT, false, 300ms},
      {"stall after the headers", Target::kEndpoint, Bundle::kEndpointCa,
       EndpointReply{.body = long_body, .mode = Mode::kStallAfterHeaders},
       {3000ms, 400ms}, CURLE_OPERATION_TIMEDOUT, true, 400ms},
      {"endless body cut by the whole-request limit", Target::kEndpoint, Bundle::kEndpointCa,
       EndpointReply{.mode = Mode::kHuge, .huge_size = std::uint64_t{1} << 40},
       {3000ms, 300ms}, CURLE_OPERATION_TIMEDOUT, true, 300ms},
      {"connection closed midway", Target::kEndpoint, Bundle::kEndpointCa,
       EndpointReply{.body = long_body, .mode = Mode::kCloseMidway},
       kTestLimits, CURLE_PARTIAL_FILE, true, {}},
      {"Content-Length larger than the body", Target::kEndpoint, Bundle::kEndpointCa,
       EndpointReply{.body = long_body, .mode = Mode::kWrongLength},
       kTestLimits, CURLE_PARTIAL_FILE, true, {}},
  };
  // clang-format on
  TestEndpoint endpoint;
  const LocalSocket refusing(LocalSocket::Kind::kRefusing);
  const auto url_of = [&](Target target) -> std::string {
    switch (target) {
      case Target::kEndpoint:
        return endpoint.url();
      case Target::kLocalhost:
        // The same server under another name: the host resolves and the authority is accepted,
        // which leaves the name check as the reason to fail.
        return "https://localhost:" + std::to_string(endpoint.port()) + "/retrieve_transcript.php";
      case Target::kRefusingPort:
        return "https://127.0.0.1:" + std::to_string(refusing.port()) + "/retrieve_transcript.php";
      case Target::kUnresolvable:
        // The top-level domain "invalid" is reserved, so no public name server resolves it.
        return "https://velmora-test.invalid/retrieve_transcript.php";
    }
    return "";
  };
  const auto bundle_of = [&](Bundle bundle) -> std::string {
    switch (bundle) {
      case Bundle::kEndpointCa:
        return endpoint.ca_path().string();
      case Bundle::kOtherCa:
        return endpoint.other_ca_path().string();
      case Bundle::kMissingFile:
        return (endpoint.dir() / "missing.pem").string();
      case Bundle::kNotPem:
        // Names a file of the endpoint's directory that is not a certificate, unlike kMissingFile,
        // which names a file that is not there. Both must end in the same libcurl error.
        return (endpoint.dir() / "port").string();
    }
    return "";
  };

  for (const RefusalCase& c : cases) {
    if (c.reply) {
      endpoint.set_reply(*c.reply);
    } else {
      endpoint.reset_reply();
    }
    // One endpoint serves all the cases, so the check at the end of the loop compares against this
    // count and not against zero.
    const std::size_t requests_before = endpoint.requests().size();
    const net::HttpsClient client(bundle_of(c.bundle), c.limits);
    // Started after the client is built, so the time measured is that of the request.
    const auto start = Clock::now();
    try {
      client.post_form(url_of(c.target), {{"code", kSecretCode}});
      ADD_FAILURE() << c.label << ": no exception";
    } catch (const net::RequestFailed& e) {
      const std::string message = e.what();
      // Looks for the text of the expected error, so a request that fails for some other reason
      // does not pass.
      EXPECT_NE(message.find(curl_easy_strerror(c.error)), std::string::npos)
          << c.label << ": " << message;
      EXPECT_EQ(message.find(kSecretCode), std::string::npos) << c.label << ": " << message;
    }
    const auto elapsed = Clock::now() - start;
    if (c.time_limit) {
      // Allows for timers that fire slightly early. With a limit of 400 ms the request must end
      // between 380 and 1400 ms, well short of the other limit of 3000 ms, so the test also shows
      // which of the two limits took effect.
      EXPECT_GE(elapsed, *c.time_limit - 20ms) << c.label;
      EXPECT_LE(elapsed, *c.time_limit + kTimingSlack) << c.label;
    }
    EXPECT_EQ(endpoint.requests().size(), requests_before + (c.reaches_http ? 1 : 0)) << c.label;
  }
}

// ---------------------------------------------------------------------------------------------
// The environment cannot weaken the client

TEST(HttpsClientEnvironmentTest, CertificateVariablesAddNoAuthority) {
  TestEndpoint endpoint;
  const std::filesystem::path ca_dir = endpoint.dir() / "ca-dir";
  make_hashed_ca_dir(endpoint.ca_path(), ca_dir);
  // The directory does make the server trusted when a client is told to use it.
  ASSERT_EQ(plain_curl_post(endpoint.url(), nullptr, ca_dir.c_str()), CURLE_OK);
  // Counted after the control request above, which did reach the endpoint.
  const std::size_t requests_before = endpoint.requests().size();

  const struct {
    const char* label;
    std::vector<std::pair<const char*, std::string>> variables;
  } cases[] = {
      {"SSL_CERT_FILE", {{"SSL_CERT_FILE", endpoint.ca_path().string()}}},
      {"SSL_CERT_DIR", {{"SSL_CERT_DIR", ca_dir.string()}}},
      {"CURL_CA_BUNDLE", {{"CURL_CA_BUNDLE", endpoint.ca_path().string()}}},
      {"all three",
       {{"SSL_CERT_FILE", endpoint.ca_path().string()},
        {"SSL_CERT_DIR", ca_dir.string()},
        {"CURL_CA_BUNDLE", endpoint.ca_path().string()}}},
  };
  // Accepts an authority that did not sign the endpoint's certificate, so a completed request
  // could come only from an authority added by the environment.
  const net::HttpsClient client(endpoint.other_ca_path().string(), kTestLimits);
  for (const auto& c : cases) {
    // ScopedEnv can be neither copied nor moved, so the vector holds pointers. It goes out of
    // scope with each case, which restores the variables before the next case sets its own.
    std::vector<std::unique_ptr<ScopedEnv>> variables;
    for (const auto& [name, value] : c.variables) {
      variables.push_back(std::make_unique<ScopedEnv>(name, value));
    }
    try {
      client.post_form(endpoint.url(), {{"code", kSecretCode}});
      ADD_FAILURE() << c.label << ": the server was trusted";
    } catch (const net::RequestFailed& e) {
      EXPECT_NE(std::string(e.what()).find(curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION)),
                std::string::npos)
          << c.label << ": " << e.what();
    }
  }
  // Covers all the cases at once: no request may have got past the TLS handshake.
  EXPECT_EQ(endpoint.requests().size(), requests_before);
}

TEST(HttpsClientEnvironmentTest, ProxyVariablesAreIgnored) {
  TestEndpoint endpoint;
  const LocalSocket refusing(LocalSocket::Kind::kRefusing);
  const std::string bogus_proxy = "http://127.0.0.1:" + std::to_string(refusing.port());
  const ScopedEnv variables[] = {
      {"https_proxy", bogus_proxy}, {"HTTPS_PROXY", bogus_proxy}, {"ALL_PROXY", bogus_proxy},
      {"all_proxy", bogus_proxy},   {"NO_PROXY", std::nullopt},   {"no_proxy", std::nullopt},
  };
  // A client with libcurl's defaults goes through the (unreachable) proxy.
  ASSERT_EQ(plain_curl_post(endpoint.url(), endpoint.ca_path().c_str(), nullptr),
            CURLE_COULDNT_CONNECT);

  const net::HttpsClient client(endpoint.ca_path().string(), kTestLimits);
  const net::Response response = client.post_form(endpoint.url(), {{"code", "a"}});
  EXPECT_EQ(response.status, 200);
  // Just one: the control request stopped at the proxy's closed port and did not reach the
  // endpoint.
  EXPECT_EQ(endpoint.requests().size(), 1u);
}

// The certificate directory that libcurl trusts when a client does not say otherwise (its
// build's default, on Debian /etc/ssl/certs), or "" when it was built without one.
std::string libcurls_default_ca_dir() {
  std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
  char* path = nullptr;
  if (curl_easy_getinfo(easy.get(), CURLINFO_CAPATH, &path) != CURLE_OK || path == nullptr) {
    return "";
  }
  // The path is copied into the returned string before the handle is cleaned up.
  return path;
}

// Exit statuses of the default directory probe.
constexpr int kDirectoryRefused = 0;
constexpr int kDirectoryTrusted = 1;
// Says something about the machine and not about the client, so the test is skipped on it instead
// of failing.
constexpr int kNoPrivateMounts = 2;
// The control failed: the replaced directory did not make a plain client accept the endpoint, so a
// refusal by net::HttpsClient would prove nothing.
constexpr int kDirectoryNotInEffect = 3;
constexpr int kProbeBroken = 4;

// Writes `text` to the file `path` of /proc; returns whether it was taken whole.
bool write_proc_file(const char* path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  // The stream buffers what it is given, so the kernel's refusal of a write shows only after the
  // flush. A file that could not be opened also leaves the stream failed and gives false.
  file.flush();
  return static_cast<bool>(file);
}

// In a user and mount namespace of its own, lays a certificate directory holding the test
// endpoint's authority over `default_dir`, so that this process alone sees the endpoint's
// authority among the ones libcurl trusts by default; then asks a client that trusts only
// another authority's bundle. REQUIRES: the process has one thread (a user namespace cannot
// be entered otherwise).
int run_default_ca_dir_probe(const std::string& default_dir) {
  // Both ids are read before unshare, because inside a new user namespace they show as the
  // overflow id until the maps are written.
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  // The new user namespace gives this process the right to mount inside its new mount namespace
  // without being root outside.
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return kNoPrivateMounts;
  // The order is required: the kernel rejects an unprivileged write to gid_map until setgroups is
  // denied. A map line reads inside id, outside id, count, so for user 1000 "0 1000 1" makes that
  // one user appear as root within the namespace.
  if (!write_proc_file("/proc/self/setgroups", "deny") ||
      !write_proc_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_proc_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    return kNoPrivateMounts;
  }
  // Nothing mounted here may reach the namespace the test runs in.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kNoPrivateMounts;
  try {
    // Created after unshare, which needs a process of one thread, and before the bind mount, which
    // needs the directory made from this endpoint's authority.
    TestEndpoint endpoint;
    const std::filesystem::path ca_dir = endpoint.dir() / "default-ca-dir";
    make_hashed_ca_dir(endpoint.ca_path(), ca_dir);
    // An ASSERT that failed in make_hashed_ca_dir returned only from that helper, so it has to be
    // picked up here.
    if (testing::Test::HasFatalFailure()) return kProbeBroken;
    // A bind mount hides the former contents of default_dir while it is in place, leaving the
    // endpoint's authority as the one found there. The target must exist, which the parent checks
    // before it forks.
    if (mount(ca_dir.c_str(), default_dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return kNoPrivateMounts;
    }
    // A client that names only a bundle, leaving the directory at libcurl's default, now
    // trusts the endpoint through the directory alone.
    if (plain_curl_post(endpoint.url(), endpoint.other_ca_path().c_str(), nullptr,
                        DefaultDirectory::kKept) != CURLE_OK) {
      return kDirectoryNotInEffect;
    }
    try {
      // The bundle named here does not cover the endpoint, so if this request completes, the
      // authority came from the replaced directory.
      net::HttpsClient(endpoint.other_ca_path().string(), kTestLimits)
          .post_form(endpoint.url(), {{"code", kSecretCode}});
      return kDirectoryTrusted;
    } catch (const net::RequestFailed& e) {
      const bool refused =
          std::string(e.what()).find(curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION)) !=
          std::string::npos;
      // Only a verification error counts as a refusal. A request that failed for another reason,
      // such as a timeout, says nothing about the directory.
      return refused ? kDirectoryRefused : kProbeBroken;
    }
  } catch (const std::exception&) {
    // Turns an exception into an exit status; let through, it would unwind into the child's copy
    // of the test framework.
    return kProbeBroken;
  }
}

TEST(HttpsClientEnvironmentTest, LibcurlsDefaultCertificateDirectoryAddsNoAuthority) {
  const std::string default_dir = libcurls_default_ca_dir();
  if (default_dir.empty()) GTEST_SKIP() << "this libcurl has no default certificate directory";
  ASSERT_TRUE(std::filesystem::is_directory(default_dir)) << default_dir;

  // The probe runs in a child with one thread, as a new user namespace requires.
  const pid_t child = fork();
  ASSERT_GE(child, 0) << "fork failed";
  // _exit leaves out the exit handlers and the flushing of output buffers inherited from the
  // parent, which would otherwise run or print a second time. The probe has returned by then, so
  // its local objects are already destroyed.
  if (child == 0) _exit(run_default_ca_dir_probe(default_dir));
  int status = 0;
  pid_t done = 0;
  const auto deadline = Clock::now() + 60s;
  // With WNOHANG, waitpid returns 0 while the child is running, so polling lets the loop stop at
  // the deadline where a blocking wait could hang the test run.
  while ((done = waitpid(child, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  if (done == 0) {
    kill(child, SIGKILL);
    // This wait may block, as the child has just been killed; it collects the child so that no
    // zombie stays behind.
    waitpid(child, &status, 0);
    FAIL() << "the probe did not end within 60 s";
  }
  // An exit status has meaning only for a child that exited by itself, so this comes before
  // WEXITSTATUS is used.
  ASSERT_TRUE(WIFEXITED(status)) << "the probe ended by signal " << WTERMSIG(status);
  switch (WEXITSTATUS(status)) {
    case kDirectoryRefused:
      break;
    case kDirectoryTrusted:
      ADD_FAILURE() << "an authority in " << default_dir << " was trusted";
      break;
    case kNoPrivateMounts:
      // GTEST_SKIP returns from the test, so this case does not fall through into the next.
      GTEST_SKIP() << "no private user and mount namespace here, so " << default_dir
                   << " cannot be replaced for this test alone";
    case kDirectoryNotInEffect:
      ADD_FAILURE() << "a directory laid over " << default_dir
                    << " did not make a plain libcurl client trust the endpoint";
      break;
    default:
      ADD_FAILURE() << "the probe failed with status " << WEXITSTATUS(status);
  }
}

// Exit statuses of the key log probe.
constexpr int kNothingLogged = 0;
constexpr int kKeysLogged = 1;
// Kept apart from kNothingLogged, because a request that failed would also leave no keys and could
// otherwise pass for success.
constexpr int kProbeRequestFailed = 2;

enum class ProbeClient { kHttpsClient, kPlainCurl };

// Makes one request in a process whose SSLKEYLOGFILE names a file; libcurl reads the variable
// when it starts, so this must be the process's first request.
int run_key_log_probe(ProbeClient probe_client) {
  TestEndpoint endpoint;
  const std::filesystem::path key_log = endpoint.dir() / "tls-keys.log";
  // Set after the endpoint exists, since the log lies in its directory, and before the first
  // request. Nothing restores it, because the process exits right after the probe.
  setenv("SSLKEYLOGFILE", key_log.c_str(), 1);
  if (probe_client == ProbeClient::kHttpsClient) {
    try {
      net::HttpsClient(endpoint.ca_path().string(), kTestLimits)
          .post_form(endpoint.url(), {{"code", "a"}});
    } catch (const net::RequestFailed&) {
      return kProbeRequestFailed;
    }
  } else if (plain_curl_post(endpoint.url(), endpoint.ca_path().c_str(), nullptr) != CURLE_OK) {
    return kProbeRequestFailed;
  }
  std::error_code no_file;
  // With the error_code overload a missing file is an ordinary result and not an exception. A
  // missing file and an empty one both count as nothing logged.
  const auto size = std::filesystem::file_size(key_log, no_file);
  return !no_file && size > 0 ? kKeysLogged : kNothingLogged;
}

// The probes cannot run in the test process itself: earlier tests may already have started libcurl
// there, and a variable set afterwards would go unnoticed. The plain client runs first to show
// that this libcurl does write the file.
TEST(HttpsClientEnvironmentTest, KeyLogVariableGetsNoSecrets) {
  // Each probe runs in a freshly started copy of this test binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Without the client's guard, libcurl does write the secrets here.
  EXPECT_EXIT(_exit(run_key_log_probe(ProbeClient::kPlainCurl)),
              testing::ExitedWithCode(kKeysLogged), "");
  EXPECT_EXIT(_exit(run_key_log_probe(ProbeClient::kHttpsClient)),
              testing::ExitedWithCode(kNothingLogged), "");
}

// ---------------------------------------------------------------------------------------------

TEST(ShippedCaBundlePathTest, NamesCacertPemBesideTheExecutable) {
  const std::filesystem::path path = net::shipped_ca_bundle_path();
  EXPECT_EQ(path.filename(), "cacert.pem");
  // Both sides are made canonical so that symbolic links or ".." in one spelling of the directory
  // do not cause a mismatch.
  EXPECT_EQ(std::filesystem::weakly_canonical(path.parent_path()),
            std::filesystem::weakly_canonical(VELMORA_TEST_BINARY_DIR));
}

}  // namespace
