// The Enter button: from a typed code and key to the first page of the transcript.

#include <openssl/crypto.h>

#include <string>

#include "viewer/gui.h"
#include "viewer/reply.h"
#include "viewer/transcript_code.h"

namespace viewer {
namespace {

// The typed key, wiped when the handler is done with it.
class SecretText {
 public:
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { OPENSSL_cleanse(text_.data(), text_.size()); }

  std::string_view view() const { return text_; }

 private:
  std::string text_;
};

}  // namespace

void Gui::submit_code() {
  // Read as the fields hold them: nothing trimmed, the initial texts included.
  const std::string code = root.call_text({entry_code, "get"});
  SecretText access_password(root.call_text({entry_access_password, "get"}));

  if (!is_well_formed_code(code) || access_password.view().empty()) {
    show_info_box("Error", "Error: improper code format");
    return;
  }

  // A request that fails throws out of this handler: no box, the form as it was. The reply
  // is closed (its connection released) before post_form returns.
  net::Response response = https_client.post_form(website_post_url, {{"code", code}});
  if (response.status != 200) {
    show_info_box("Error", "Error retrieving transcript");
    return;
  }
  try {
    // The body's memory is reused for the token document, and that for the plaintext.
    std::string token = decode_reply_body(std::move(response.body));
    load_lines(std::move(token), access_password.view());
  } catch (...) {
    show_info_box("Error", "Error retrieving transcript");
    return;
  }

  forget_widgets(list_submit_widgets);
  construct_displaying_document_widgets();
  page_num = 0;
  update_display();
}

void Gui::load_lines(std::string token, std::string_view access_password) {
  pages.set(load_token_document(std::move(token), access_password));
}

}  // namespace viewer
