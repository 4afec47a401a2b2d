#include "net/https.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace net {
namespace {

struct EasyCleanup {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct UrlCleanup {
  void operator()(CURLU* handle) const noexcept { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;

struct CurlFreeText {
  void operator()(char* text) const noexcept { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlFreeText>;

void init_curl_once() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (result != CURLE_OK) {
    throw RequestFailed(std::string("HTTPS client could not start: ") + curl_easy_strerror(result));
  }
}

[[noreturn]] void fail(CURLcode code, const char* detail) {
  // What curl's TLS layer left behind must not be taken for a later OpenSSL call's failure.
  ERR_clear_error();
  std::string message = std::string("HTTPS request failed: ") + curl_easy_strerror(code);
  if (detail != nullptr && detail[0] != '\0') {
    message += ": ";
    message += detail;
  }
  throw RequestFailed(message);
}

bool is_unreserved(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

void append_form_encoded(std::string_view text, std::string& out) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_unreserved(byte)) {
      out += c;
    } else if (byte == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHexDigits[byte >> 4];
      out += kHexDigits[byte & 0x0F];
    }
  }
}

// Parses url the way the transfer will use it and refuses everything but https.
UrlHandle parse_https_url(std::string_view url) {
  if (url.find('\0') != std::string_view::npos) {
    fail(CURLE_URL_MALFORMAT, "the URL holds a NUL byte");
  }
  UrlHandle parsed(curl_url());
  if (!parsed) fail(CURLE_OUT_OF_MEMORY, nullptr);
  const CURLUcode set_result =
      curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (set_result != CURLUE_OK) fail(CURLE_URL_MALFORMAT, curl_url_strerror(set_result));
  char* scheme_text = nullptr;
  const CURLUcode get_result = curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme_text, 0);
  const CurlText scheme(scheme_text);
  if (get_result != CURLUE_OK) fail(CURLE_URL_MALFORMAT, curl_url_strerror(get_result));
  // curl_url_get gives the scheme in lower case.
  if (std::string_view(scheme.get()) != "https") {
    fail(CURLE_UNSUPPORTED_PROTOCOL,
         (std::string("only https is allowed, not ") + scheme.get()).c_str());
  }
  return parsed;
}

size_t append_to_body(char* data, size_t size, size_t count, void* body) noexcept {
  try {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
  } catch (...) {
    // Any other count than the one given makes curl end the transfer with CURLE_WRITE_ERROR.
    return 0;
  }
}

// OpenSSL's backend installs its key log callback when SSLKEYLOGFILE was set at start-up, and
// calls this function afterwards, so clearing the callback here keeps the secrets unwritten.
CURLcode forbid_key_log(CURL* /*handle*/, void* ssl_ctx, void* /*user*/) noexcept {
  SSL_CTX_set_keylog_callback(static_cast<SSL_CTX*>(ssl_ctx), nullptr);
  return CURLE_OK;
}

template <typename Value>
void set_option(CURL* handle, CURLoption option, Value value) {
  const CURLcode result = curl_easy_setopt(handle, option, value);
  if (result != CURLE_OK) fail(result, "while configuring the request");
}

}  // namespace

std::string form_urlencode(const std::vector<FormField>& fields) {
  std::string out;
  for (const FormField& field : fields) {
    // Every encoded field holds at least '=', so a non-empty result means one came before.
    if (!out.empty()) out += '&';
    append_form_encoded(field.name, out);
    out += '=';
    append_form_encoded(field.value, out);
  }
  return out;
}

HttpsClient::HttpsClient(std::string ca_bundle_path, Limits limits)
    : ca_bundle_path_(std::move(ca_bundle_path)), limits_(limits) {
  if (limits_.connect.count() <= 0 || limits_.total.count() <= 0) {
    throw std::invalid_argument("HTTPS time limits must be positive");
  }
}

Response HttpsClient::post_form(std::string_view url, const std::vector<FormField>& fields) const {
  init_curl_once();
  // Declared before the easy handle, which refers to it and so must go first.
  const UrlHandle parsed_url = parse_https_url(url);
  const std::string request_body = form_urlencode(fields);
  Response response;
  char error_detail[CURL_ERROR_SIZE] = {};

  const EasyHandle easy(curl_easy_init());
  if (!easy) fail(CURLE_FAILED_INIT, nullptr);
  CURL* const handle = easy.get();
  set_option(handle, CURLOPT_ERRORBUFFER, error_detail);
  set_option(handle, CURLOPT_CURLU, parsed_url.get());
  set_option(handle, CURLOPT_PROTOCOLS_STR, "https");
  set_option(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set_option(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy also keeps https_proxy, ALL_PROXY and the like from applying.
  set_option(handle, CURLOPT_PROXY, "");
  set_option(handle, CURLOPT_NOSIGNAL, 1L);
  set_option(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
  set_option(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.total.count()));
  set_option(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  set_option(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  set_option(handle, CURLOPT_CAINFO, ca_bundle_path_.c_str());
  // Otherwise the build's default certificate directory would be trusted as well.
  set_option(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set_option(handle, CURLOPT_SSL_CTX_FUNCTION, &forbid_key_log);
  set_option(handle, CURLOPT_POSTFIELDS, request_body.c_str());
  set_option(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_body.size()));
  set_option(handle, CURLOPT_WRITEFUNCTION, &append_to_body);
  set_option(handle, CURLOPT_WRITEDATA, &response.body);

  const CURLcode result = curl_easy_perform(handle);
  if (result != CURLE_OK) fail(result, error_detail);
  const CURLcode info_result = curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  if (info_result != CURLE_OK) fail(info_result, error_detail);

  if (response.body.capacity() < response.body.size() + Response::kBodyPadding) {
    response.body.reserve(response.body.size() + Response::kBodyPadding);
  }
  return response;
}

std::filesystem::path shipped_ca_bundle_path() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "cacert.pem";
}

}  // namespace net
