/*
 * Runs an HTTPS server as a child process for tests and talks to it through files in a private
 * temporary directory. The constructor starts the script and waits until a port file appears,
 * after which url() can build addresses. Replies are handed over as reply.json, and the requests
 * the server has logged are read back from requests.jsonl, one JSON object per line. The child's
 * stdin is a pipe held open by this process; closing it gives the child end of file, and stop()
 * then waits, kills if necessary and deletes the directory.
 */
#include "tests/https_endpoint.h"

#include <fcntl.h>
#include <signal.h>
#include <simdjson.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the child
// inherits the environment.
extern char** environ;

namespace velmora_test {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr auto kStopTimeout = std::chrono::seconds(5);
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// A file that cannot be opened yields an empty string, not an error, so requests() returns an
// empty list while no log exists.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes by rename so the server never reads a file half written.
void write_file_atomically(const std::filesystem::path& path, const std::string& data) {
  // The temporary file sits beside the target because a rename is atomic only within one file
  // system.
  const std::filesystem::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << data;
    // Flushing before the rename makes a failed write throw while the old target is still intact.
    if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
  }
  std::filesystem::rename(temporary, path);
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, UTF-8 bytes are negative and would wrongly count as control characters
    // below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Turns each three bytes into four characters of six bits and pads the rest with '='. "Man" gives
// "TWFu", "Ma" gives "TWE=" and "M" gives "TQ==".
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned group = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += kAlphabet[group & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned group = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 63];
    out += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// These strings go into the "mode" field of reply.json, so they have to match what the server
// script expects. Normal mode is the empty string.
const char* mode_name(EndpointReply::Mode mode) {
  switch (mode) {
    case EndpointReply::Mode::kNormal:
      return "";
    case EndpointReply::Mode::kCloseMidway:
      return "close_midway";
    case EndpointReply::Mode::kWrongLength:
      return "wrong_length";
    case EndpointReply::Mode::kStallAfterHeaders:
      return "stall_after_headers";
    case EndpointReply::Mode::kNoAnswer:
      return "no_answer";
    case EndpointReply::Mode::kHuge:
      return "huge";
  }
  return "";
}

// Folds only ASCII letters, independent of the locale, which suits HTTP header names.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// Returns a copy of the first match; later headers of the same name are reachable only through the
// headers list.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [header_name, value] : headers) {
    if (equal_ignoring_case(header_name, name)) return value;
  }
  return std::nullopt;
}

TestEndpoint::TestEndpoint() {
  // mkdtemp overwrites the X characters in place, so it needs a writable string, and dir_ is taken
  // from it only afterwards.
  std::string dir_template =
      (std::filesystem::temp_directory_path() / "velmora-endpoint-XXXXXX").string();
  if (mkdtemp(dir_template.data()) == nullptr) {
    throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  }
  dir_ = dir_template;

  int pipe_fds[2];
  // Close-on-exec keeps the write end out of the child. If the child held a copy, closing ours
  // would never give it end of file.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    std::filesystem::remove_all(dir_);
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  }
  stdin_fd_ = pipe_fds[1];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 drops O_CLOEXEC on the copy, so only the read end survives exec, as stdin.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
  std::string python = VELMORA_TEST_PYTHON;
  std::string script = VELMORA_HTTPS_ENDPOINT_SCRIPT;
  std::string dir_arg = dir_.string();
  char* argv[] = {python.data(), script.data(), dir_arg.data(), nullptr};
  const int spawn_error = posix_spawn(&child_, python.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[0]);
  if (spawn_error != 0) {
    // After a failed spawn the pid is unspecified, so it is reset before stop() could wait for it
    // or kill it. stop() is called by hand because a throwing constructor does not run the
    // destructor.
    child_ = -1;
    stop();
    throw std::runtime_error(std::string("cannot start the HTTPS endpoint: ") +
                             std::strerror(spawn_error));
  }

  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  const std::filesystem::path port_file = dir_ / "port";
  while (!std::filesystem::exists(port_file)) {
    int status = 0;
    if (waitpid(child_, &status, WNOHANG) == child_) {
      // waitpid has already reaped the child, and its pid may be reused, so stop() must not touch
      // it.
      child_ = -1;
      stop();
      throw std::runtime_error("the HTTPS endpoint exited before it was ready");
    }
    if (std::chrono::steady_clock::now() > deadline) {
      stop();
      throw std::runtime_error("the HTTPS endpoint did not get ready in time");
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  port_ = std::stoi(read_file(port_file));
}

TestEndpoint::~TestEndpoint() { stop(); }

// Can run more than once, since the descriptor and the pid are reset after use. The pipe is closed
// before the wait so that the child can end by itself, and the directory goes last, once the child
// is gone.
void TestEndpoint::stop() noexcept {
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (child_ > 0) {
    const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    int status = 0;
    // Zero means the child is still running; its pid or an error ends the loop.
    while (waitpid(child_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(child_, SIGKILL);
        waitpid(child_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(kPollInterval);
    }
    child_ = -1;
  }
  if (!dir_.empty()) {
    // The error_code overload reports failures without throwing, as a noexcept function requires.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::string TestEndpoint::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void TestEndpoint::set_reply(const EndpointReply& reply) {
  std::string json = "{\"status\":" + std::to_string(reply.status);
  // Base64 lets the body hold arbitrary bytes, including ones that JSON text cannot carry.
  json += ",\"body_b64\":\"" + base64(reply.body) + "\"";
  json += ",\"headers\":{";
  for (std::size_t i = 0; i < reply.headers.size(); ++i) {
    if (i > 0) json += ',';
    json += json_string(reply.headers[i].first) + ":" + json_string(reply.headers[i].second);
  }
  json += "}";
  // Converts the count to seconds: 1500 is written as 1.500000.
  json += ",\"delay_s\":" + std::to_string(reply.delay.count() / 1000.0);
  json += ",\"mode\":" + json_string(mode_name(reply.mode));
  json += ",\"size\":" + std::to_string(reply.huge_size) + "}";
  write_file_atomically(dir_ / "reply.json", json);
}

// Removing a file that does not exist is not an error, so this may be called without an earlier
// set_reply().
void TestEndpoint::reset_reply() { std::filesystem::remove(dir_ / "reply.json"); }

// Rereads the whole log on each call, so a line still being written is left out now and picked up
// by a later call.
std::vector<RecordedRequest> TestEndpoint::requests() const {
  const std::string text = read_file(dir_ / "requests.jsonl");
  std::vector<RecordedRequest> requests;
  simdjson::dom::parser parser;
  std::size_t start = 0;
  // A line is complete only once its '\n' is written.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    // simdjson reads past the end of its input, so the line is copied into a padded buffer.
    const simdjson::padded_string line(std::string_view(text).substr(start, end - start));
    const simdjson::dom::element entry = parser.parse(line);
    RecordedRequest request;
    // Parsed elements point into memory owned by the parser, which the next parse reuses, so every
    // field is copied into the request.
    request.method = std::string(std::string_view(entry["method"]));
    request.path = std::string(std::string_view(entry["path"]));
    request.body = std::string(std::string_view(entry["body"]));
    for (const simdjson::dom::element header : simdjson::dom::array(entry["headers"])) {
      const simdjson::dom::array pair = header;
      request.headers.emplace_back(std::string_view(pair.at(0)), std::string_view(pair.at(1)));
    }
    requests.push_back(std::move(request));
  }
  return requests;
}

}  // namespace velmora_test
