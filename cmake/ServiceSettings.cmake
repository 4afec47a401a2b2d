# The two values that come with a build: where the retrieval endpoint lives and which
# certificate authorities the program trusts when it talks to it.

set(VELMORA_PLACEHOLDER_URL "https://velmora-service.invalid/retrieve_transcript.php")
set(VELMORA_TARGET_URL "" CACHE STRING
    "HTTPS address of the service's retrieval endpoint (path /retrieve_transcript.php)")
set(VELMORA_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
    "PEM bundle of trusted certificate authorities, shipped beside the program as cacert.pem")

if(VELMORA_TARGET_URL STREQUAL "")
  message(WARNING
    "VELMORA_TARGET_URL is not set: the program will post to the placeholder "
    "${VELMORA_PLACEHOLDER_URL}, which never resolves. Supply the service address with "
    "-DVELMORA_TARGET_URL=https://<host>/retrieve_transcript.php")
  set(velmora_target_url "${VELMORA_PLACEHOLDER_URL}")
else()
  set(velmora_target_url "${VELMORA_TARGET_URL}")
endif()

# A host name or IPv4 address, or an IPv6 address in brackets, an optional port, and the
# endpoint's path with nothing after it. The strict form also keeps the value safe to
# embed as a C++ string literal.
set(velmora_host_re "([A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*|\\[[0-9A-Fa-f:.]+\\])")
if(NOT velmora_target_url MATCHES "^https://${velmora_host_re}(:[0-9]+)?/retrieve_transcript\\.php$")
  message(FATAL_ERROR
    "VELMORA_TARGET_URL must be an https address whose path is /retrieve_transcript.php, "
    "such as https://transcripts.example.org/retrieve_transcript.php; got '${velmora_target_url}'")
endif()

if(NOT EXISTS "${VELMORA_CA_BUNDLE}")
  message(FATAL_ERROR "VELMORA_CA_BUNDLE names no file: '${VELMORA_CA_BUNDLE}'")
endif()
