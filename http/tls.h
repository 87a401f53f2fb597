// How requests speak TLS: the peer is verified against the system's certificate store
// (or, in tests, the one authority they name), and each way TLS can fail, or a scheme
// that does not match the peer, gets its own code and words.
#ifndef VREL_HTTP_TLS_H
#define VREL_HTTP_TLS_H

#include <curl/curl.h>

#include <string>

#include "http/message.h"

namespace vrel::http {

// Whether OpenSSL came up whole under curl_global_init, which does not say when it did
// not: an OpenSSL whose start ran out of memory fails (or crashes) at its first use.
bool tlsLibraryStarted() noexcept;

// Peer and host verification for the next exchange on h; the first option libcurl
// refused (it copies the authority's file name), or CURLE_OK.
CURLcode setTlsOptions(CURL *h) noexcept;

// Fills resp and returns true when rc, on h, is a refused certificate or a peer that
// speaks another protocol than the endpoint's scheme; false leaves it to the caller.
bool describeTlsFailure(CURL *h, CURLcode rc, const std::string &detail, HttpResponse &resp);

}  // namespace vrel::http

#endif
