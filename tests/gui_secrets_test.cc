// What the program keeps to itself: the key never leaves the process, nothing is written to
// disk, and no variable or file of the environment can switch the certificate check off.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/gui_fixture.h"
#include "tests/road_support.h"

namespace velmora_test {
namespace {

namespace fs = std::filesystem;

// Every file below `directory`, as paths relative to it.
std::vector<std::string> files_below(const fs::path& directory) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    found.push_back(fs::relative(entry.path(), directory).string());
  }
  return found;
}

// HOME and TMPDIR point at empty folders of the test's own before the toolkit starts.
class SecretsTest : public GuiTest {
 protected:
  void SetUp() override {
    home = endpoint.dir() / "home";
    tmp = endpoint.dir() / "tmp";
    fs::create_directories(home);
    fs::create_directories(tmp);
    for (const char* name : {"HOME", "TMPDIR"}) {
      if (const char* value = getenv(name)) saved.emplace_back(name, value);
    }
    setenv("HOME", home.c_str(), 1);
    setenv("TMPDIR", tmp.c_str(), 1);
    unsetenv("XDG_CACHE_HOME");
    unsetenv("XDG_CONFIG_HOME");
    GuiTest::SetUp();
    use_endpoint(*gui, endpoint, std::chrono::milliseconds(1500));
  }

  void TearDown() override {
    GuiTest::TearDown();
    unsetenv("HOME");
    unsetenv("TMPDIR");
    for (const auto& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
  }

  std::vector<std::pair<std::string, std::string>> saved;
  TestEndpoint endpoint;
  fs::path home;
  fs::path tmp;
};

TEST_F(SecretsTest, AWholeRunKeepsTheKeyInTheProcessAndWritesNothing) {
  const std::string key = make_key();
  std::string transcript;
  for (int line = 0; line < 60; ++line) transcript += "line " + std::to_string(line) + "\n";
  endpoint.set_reply({.status = 200, .body = make_body(key, transcript, tmp)});
  fs::remove_all(tmp);
  fs::create_directories(tmp);

  testing::internal::CaptureStderr();
  // The key arrives by Paste, as a reader would bring it.
  root->call({"clipboard", "clear"});
  root->call({"clipboard", "append", "--", key});
  root->call({gui->context_menu_paste, "configure", "-title", "entry_access_password"});
  root->call({gui->context_menu_paste, "invoke", 0});
  root->call({gui->entry_code, "delete", 0, "end"});
  root->call({gui->entry_code, "insert", 0, "AB12CD34EF"});
  root->call({gui->btn_enter_code, "invoke"});
  ASSERT_TRUE(boxes.empty()) << boxes[0];
  root->call({gui->btn_next, "invoke"});
  root->call({gui->btn_clear_document_widgets, "invoke"});
  // A key that does not open the token, then a request that fails, from the event loop.
  submit(*root, *gui, "AB12CD34EF", make_key());
  endpoint.set_reply({.mode = EndpointReply::Mode::kNoAnswer});
  root->call({gui->entry_access_password, "delete", 0, "end"});
  root->call({gui->entry_access_password, "insert", 0, key});
  root->call({"after", 0, gui->btn_enter_code, "invoke"});
  root->call({"update"});
  root->call({"destroy", "."});
  const std::string reported = testing::internal::GetCapturedStderr();

  EXPECT_EQ(reported.find(key), std::string::npos) << reported;
  EXPECT_NE(reported.find("velmora: "), std::string::npos) << "the failed request is reported";
  const std::vector<RecordedRequest> requests = endpoint.requests();
  // The last request never got past the connection, so the endpoint saw two.
  ASSERT_EQ(requests.size(), 2u);
  for (const RecordedRequest& request : requests) {
    EXPECT_EQ(request.body, "code=AB12CD34EF");
    EXPECT_EQ(request.path.find(key), std::string::npos);
    for (const auto& [name, value] : request.headers) {
      EXPECT_EQ(value.find(key), std::string::npos) << name;
    }
  }
  EXPECT_TRUE(files_below(home).empty()) << testing::PrintToString(files_below(home));
  EXPECT_TRUE(files_below(tmp).empty()) << testing::PrintToString(files_below(tmp));
}

TEST_F(SecretsTest, NoVariableOrFileSwitchesTheCertificateCheckOff) {
  // Everything that tells OpenSSL or curl tools to trust the endpoint's authority, or to
  // trust anything at all.
  const std::string ca = endpoint.ca_path().string();
  const fs::path ca_dir = endpoint.dir() / "ca-dir";
  fs::create_directories(ca_dir);
  fs::copy_file(ca, ca_dir / "ca.pem");
  const fs::path openssl_conf = endpoint.dir() / "openssl.cnf";
  std::ofstream(openssl_conf) << "openssl_conf = conf\n[conf]\nssl_conf = ssl\n[ssl]\n"
                                 "system_default = sys\n[sys]\nVerifyMode = None\n";
  std::ofstream(home / ".curlrc") << "insecure\n";
  setenv("SSL_CERT_FILE", ca.c_str(), 1);
  setenv("SSL_CERT_DIR", ca_dir.c_str(), 1);
  setenv("CURL_CA_BUNDLE", ca.c_str(), 1);
  setenv("OPENSSL_CONF", openssl_conf.c_str(), 1);

  // The viewer trusts another authority: the endpoint's certificate must be refused.
  gui->https_client = net::HttpsClient(
      endpoint.other_ca_path().string(),
      net::Limits{.connect = std::chrono::seconds(2), .total = std::chrono::seconds(2)});
  testing::internal::CaptureStderr();
  root->call({gui->entry_code, "delete", 0, "end"});
  root->call({gui->entry_code, "insert", 0, "AB12CD34EF"});
  root->call({"after", 0, gui->btn_enter_code, "invoke"});
  root->call({"update"});
  const std::string reported = testing::internal::GetCapturedStderr();
  for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "OPENSSL_CONF"}) {
    unsetenv(name);
  }

  EXPECT_TRUE(boxes.empty());
  EXPECT_TRUE(endpoint.requests().empty()) << "no request may pass an unchecked connection";
  EXPECT_NE(reported.find("velmora: "), std::string::npos) << reported;
  EXPECT_EQ(pack_slaves(gui->frame), gui->list_submit_widgets);
}

}  // namespace
}  // namespace velmora_test
