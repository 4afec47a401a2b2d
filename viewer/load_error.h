// LoadError, the one failure of loading a transcript: the reply body that does not decode, the
// token document that does not hold a token, the password that is not a key, the token that
// does not open under it, and the plaintext that is not UTF-8 text all end in it (reply.h,
// pages.h).
//
// Thread safety: a LoadError is an exception object like any other.

#ifndef VELMORA_VIEWER_LOAD_ERROR_H_
#define VELMORA_VIEWER_LOAD_ERROR_H_

#include <stdexcept>

namespace viewer {

// Thrown when a reply does not decode to a transcript. The message says which step failed; it
// never holds the password or any plaintext.
class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace viewer

#endif  // VELMORA_VIEWER_LOAD_ERROR_H_
