// TLS verification options and the reading of TLS failures. The switch to a test
// authority is a hidden symbol (http/testing.h): the shared library trusts the system's
// store only, and takes that from no environment or file of its own.
#include "http/tls.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <cstring>

#include "http/testing.h"

namespace vrel::http {
namespace {

// The authority file a test set; empty: the system's store. Set before requests run.
char g_authority[4096];
std::atomic<bool> g_haveAuthority{false};

bool contains(const std::string &text, const char *part) { return text.find(part) != std::string::npos; }

void refuse(HttpResponse &resp, int code, const char *words, const std::string &detail) {
    resp.code = code;
    resp.reason = std::string(words) + " (" + detail + ")";
}

}  // namespace

void setTrustedAuthorityForTesting(const char *pemFile) noexcept {
    g_haveAuthority.store(false);
    if (!pemFile || !*pemFile || std::strlen(pemFile) >= sizeof g_authority) return;
    std::strcpy(g_authority, pemFile);
    g_haveAuthority.store(true);
}

bool tlsLibraryStarted() noexcept {
    // Each stage of OpenSSL's start runs once per process and remembers how it ended, so
    // asking again costs nothing and says whether the stage failed. The default library
    // context is a stage of its own, whose failure leaves the lock every fetch takes unset.
    bool started = OPENSSL_init_crypto(0, nullptr) == 1 && OPENSSL_init_ssl(0, nullptr) == 1 &&
                   OSSL_LIB_CTX_get0_global_default() != nullptr;
    // A failed stage, needed or not (engines are optional), says so on the thread's error
    // queue each time a start asks for it; nobody reads those entries.
    ERR_clear_error();
    return started;
}

CURLcode setTlsOptions(CURL *h) noexcept {
    CURLcode rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (rc == CURLE_OK && g_haveAuthority.load()) {
        rc = curl_easy_setopt(h, CURLOPT_CAINFO, g_authority);
        if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    return rc;
}

bool describeTlsFailure(CURL *h, CURLcode rc, const std::string &detail, HttpResponse &resp) {
    if (rc == CURLE_PEER_FAILED_VERIFICATION) {
        long result = X509_V_OK;
        curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &result);
        const char *words = "The service's TLS certificate failed verification";
        // libcurl checks the name itself, after the chain held, and says so in words.
        if (contains(detail, "subject name") || result == X509_V_ERR_HOSTNAME_MISMATCH) {
            words = "The service's TLS certificate is for another host name";
        } else if (result == X509_V_ERR_CERT_HAS_EXPIRED || result == X509_V_ERR_CERT_NOT_YET_VALID) {
            words = "The service's TLS certificate has expired or is not valid yet";
        } else if (result == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT || result == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
                   result == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE ||
                   result == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || result == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN) {
            words = "The service's TLS certificate is not trusted: it comes from an unknown authority";
        }
        refuse(resp, kCertificateRefused, words, detail);
        return true;
    }
    // A TLS client that meets a plain-HTTP server reads the server's text as a TLS
    // record, whose version bytes are then nonsense.
    if (rc == CURLE_SSL_CONNECT_ERROR && (contains(detail, "wrong version number") || contains(detail, "packet length too long"))) {
        refuse(resp, kWrongScheme,
               "The service does not speak TLS: it looks like a plain-HTTP server behind an https:// endpoint; "
               "use http:// for it",
               detail);
        return true;
    }
    // A plain-HTTP server may instead wait for a request head to end, which a handshake
    // never does: the connection stands, and no TLS answer comes within the connect
    // timeout. Trying again would only wait as long once more.
    if (rc == CURLE_OPERATION_TIMEDOUT && contains(detail, "SSL connection timeout")) {
        refuse(resp, kWrongScheme,
               "The service accepted the connection but gave no TLS answer within the connect timeout, as a "
               "plain-HTTP server behind an https:// endpoint does; use http:// for it",
               detail);
        return true;
    }
    // A plain-HTTP client that meets a TLS server gets a TLS record, or nothing that
    // reads as HTTP.
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && contains(detail, "HTTP/0.9")) {
        refuse(resp, kWrongScheme,
               "The service did not answer in HTTP, as a TLS server behind an http:// endpoint does; "
               "use https:// for it",
               detail);
        return true;
    }
    return false;
}

}  // namespace vrel::http
