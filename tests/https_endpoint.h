// A local HTTPS endpoint for tests: runs tests/tools/https_endpoint.py as a child process on
// 127.0.0.1 with a certificate authority of its own, lets a test script the next replies and
// read back every request the server received.
//
// The server's certificate is signed by ca_path() and names only the IP address 127.0.0.1,
// so url() verifies against ca_path() while "localhost" or other_ca_path() are refused.
//
// Thread: a TestEndpoint is used from the thread that created it; the server itself answers
// each connection on a thread of its own, in its own process.

#ifndef VELMORA_TESTS_HTTPS_ENDPOINT_H_
#define VELMORA_TESTS_HTTPS_ENDPOINT_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora_test {

// What the endpoint answers to the requests that follow set_reply().
struct EndpointReply {
  enum class Mode {
    kNormal,
    // Declares the body's length, sends half of the body, then closes the connection.
    kCloseMidway,
    // Declares 1000 bytes more than the body, sends the body, then closes the connection.
    kWrongLength,
    // Sends the status line and the headers, then nothing until the server stops.
    kStallAfterHeaders,
    // Accepts the TCP connection and never answers, not even the TLS handshake.
    kNoAnswer,
    // Sends a body of huge_size bytes, byte i being i % 251, as fast as it can.
    kHuge,
  };

  int status = 200;
  std::string body{};  // Any bytes.
  std::vector<std::pair<std::string, std::string>> headers{};
  std::chrono::milliseconds delay{0};  // After reading the request, before replying.
  Mode mode = Mode::kNormal;
  std::uint64_t huge_size = 0;
};

// One request as the endpoint received it.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // In the order received.
  std::string body;  // As text; bytes that are not UTF-8 were replaced.

  // Returns the value of the first header named name (case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

class TestEndpoint {
 public:
  // Starts the server in a fresh temporary directory and waits until it listens. Throws
  // std::runtime_error when it cannot start or does not get ready within 20 seconds.
  TestEndpoint();
  // Stops the server and removes its directory.
  ~TestEndpoint();

  TestEndpoint(const TestEndpoint&) = delete;
  TestEndpoint& operator=(const TestEndpoint&) = delete;

  int port() const { return port_; }
  // Returns "https://127.0.0.1:<port>" followed by path.
  std::string url(std::string_view path = "/retrieve_transcript.php") const;
  // The server's temporary directory; tests may keep files of their own in it.
  const std::filesystem::path& dir() const { return dir_; }
  // PEM of the authority that signed the server's certificate.
  std::filesystem::path ca_path() const { return dir_ / "ca.pem"; }
  // PEM of an authority that has nothing to do with the server.
  std::filesystem::path other_ca_path() const { return dir_ / "other-ca.pem"; }

  // Makes reply the answer to every following request, until the next call.
  void set_reply(const EndpointReply& reply);
  // Goes back to the default answer: status 200 with the body "ok" in double quotes.
  void reset_reply();

  // Returns every request received so far, oldest first.
  std::vector<RecordedRequest> requests() const;

 private:
  void stop() noexcept;

  std::filesystem::path dir_;
  pid_t child_ = -1;
  int stdin_fd_ = -1;  // Closing it tells the server to exit.
  int port_ = 0;
};

}  // namespace velmora_test

#endif  // VELMORA_TESTS_HTTPS_ENDPOINT_H_
