// An HTTPS client for the viewer's one kind of request: a POST of form fields, answered with a
// status and a body. Built on libcurl with OpenSSL.
//
// Only https URLs are accepted, redirections are not followed, no proxy is used, and the
// server's certificate and host name are always verified against one PEM bundle of
// certificate authorities chosen by the caller and nothing else: no setting, environment
// variable or system directory adds an authority or switches the check off. TLS secrets are
// never written to a key log file, whatever SSLKEYLOGFILE says.
//
// Thread: calls are synchronous and return when the whole reply has arrived or the request
// has failed. Use one HttpsClient object per thread; the functions may be called from any
// thread.

#ifndef VELMORA_NET_HTTPS_H_
#define VELMORA_NET_HTTPS_H_

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace net {

// One field of an HTML form. Both texts are UTF-8 (any bytes are encoded as they are).
struct FormField {
  std::string name;
  std::string value;
};

// Returns the fields encoded as application/x-www-form-urlencoded: "name=value" pairs joined
// by '&', in the given order. ASCII letters, digits and "-._~" stand for themselves, a space
// becomes '+', and every other byte becomes '%' and two upper-case hexadecimal digits.
std::string form_urlencode(const std::vector<FormField>& fields);

// The final reply to a request: its status code and its whole body, byte for byte.
//
// Guarantee: in a Response returned by HttpsClient::post_form,
// body.capacity() >= body.size() + kBodyPadding, so a JSON reader that needs that much
// padding after the text can parse the body in place. A copy need not keep this.
struct Response {
  static constexpr std::size_t kBodyPadding = 64;

  long status = 0;
  std::string body;
};

// The request itself failed: the URL was refused (not https, or malformed), the name did not
// resolve, the connection could not be made, the certificate or host name was refused, a
// time limit ran out, or the transfer broke. what() names curl's error (and its detail, such
// as the address or the certificate problem); it never holds the request body.
class RequestFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Time limits of one request. The program uses the defaults: 10 s to connect (name
// resolution, TCP and TLS handshake), 30 s for the whole request including the transfer.
struct Limits {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds total{30000};
};

// Makes HTTPS requests that trust only the authorities of one PEM bundle. A value type that
// holds settings only: every request uses a connection of its own, which is closed before
// post_form returns, whatever the outcome.
class HttpsClient {
 public:
  // REQUIRES: both limits are positive (throws std::invalid_argument otherwise).
  explicit HttpsClient(std::string ca_bundle_path, Limits limits = {});

  // POSTs form_urlencode(fields) to url with libcurl's Content-Type
  // application/x-www-form-urlencoded and no header of its own. Returns the reply's status
  // (whatever it is: a redirection such as 302 is returned, not followed) and its whole body,
  // of any size; the time limit bounds the transfer. Throws RequestFailed when the request
  // itself fails, among others when url is not an absolute https URL (then before any
  // connection is attempted).
  Response post_form(std::string_view url, const std::vector<FormField>& fields) const;

  // Returns the path of the PEM bundle given to the constructor.
  const std::string& ca_bundle_path() const { return ca_bundle_path_; }

 private:
  std::string ca_bundle_path_;
  Limits limits_;
};

// Returns "cacert.pem" in the directory of the running executable (found through
// /proc/self/exe), where the program ships its bundle of certificate authorities. Consults no
// search path and no environment variable. Throws std::filesystem::filesystem_error when the
// executable's path cannot be read.
std::filesystem::path shipped_ca_bundle_path();

}  // namespace net

#endif  // VELMORA_NET_HTTPS_H_
