// Helpers for tests that run the retrieval road against the local endpoint: keys and reply
// bodies made by an independent Fernet implementation (Python's cryptography), and the
// viewer pointed at the endpoint.

#ifndef VELMORA_TESTS_ROAD_SUPPORT_H_
#define VELMORA_TESTS_ROAD_SUPPORT_H_

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "net/https.h"
#include "tests/https_endpoint.h"
#include "tests/process.h"
#include "viewer/gui.h"

namespace velmora_test {

inline std::string make_reply_tool() { return std::string(VELMORA_TEST_TOOLS) + "/make_reply.py"; }

inline std::string trim_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// A fresh random Fernet key.
inline std::string make_key() {
  const Finished made = run({"/usr/bin/python3", make_reply_tool(), "key"});
  if (made.status != 0) throw std::runtime_error("make_reply.py key failed: " + made.err);
  return trim_line(made.out);
}

// The reply body that carries `plaintext` encrypted under `key`. `scratch` is a directory
// for the plaintext file.
inline std::string make_body(const std::string& key, const std::string& plaintext,
                             const std::filesystem::path& scratch) {
  const std::filesystem::path file = scratch / "plaintext.bin";
  std::ofstream(file, std::ios::binary) << plaintext;
  const Finished made = run({"/usr/bin/python3", make_reply_tool(), "body", key, file.string()});
  std::filesystem::remove(file);
  if (made.status != 0) throw std::runtime_error("make_reply.py body failed: " + made.err);
  return trim_line(made.out);
}

// Points `gui` at `endpoint`, trusting its authority, with short time limits.
inline void use_endpoint(viewer::Gui& gui, const TestEndpoint& endpoint,
                         std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  gui.website_post_url = endpoint.url();
  gui.https_client =
      net::HttpsClient(endpoint.ca_path().string(), net::Limits{.connect = limit, .total = limit});
}

// Fills the two fields of the code form as a user would leave them and presses Enter.
inline void submit(const tk::MainWindow& root, const viewer::Gui& gui, const std::string& code,
                   const std::string& key) {
  root.call({gui.entry_code, "delete", 0, "end"});
  root.call({gui.entry_code, "insert", 0, code});
  root.call({gui.entry_access_password, "delete", 0, "end"});
  root.call({gui.entry_access_password, "insert", 0, key});
  root.call({gui.btn_enter_code, "invoke"});
}

}  // namespace velmora_test

#endif  // VELMORA_TESTS_ROAD_SUPPORT_H_
