// Throw-away certificates for the TLS tests, made with OpenSSL's library at test time in a
// temp dir (removed at exit): an authority, server certificates it signed (valid, expired,
// for another name) and one signed by an authority nobody trusts.
#ifndef VREL_TESTS_TLS_TEST_CERTIFICATES_H
#define VREL_TESTS_TLS_TEST_CERTIFICATES_H

#include <string>

namespace vrel::testing {

// The PEM files of one server certificate and its private key.
struct CertificatePair {
    std::string cert;
    std::string key;
};

struct TestCertificates {
    std::string dir;             // holds every file below
    std::string authority;       // the authority's certificate: what a client trusts
    CertificatePair server;      // *.oss.localhost, oss.localhost, localhost; valid now
    CertificatePair expired;     // the same names, expired yesterday
    CertificatePair otherName;   // *.elsewhere.localhost only
    CertificatePair stranger;    // the server's names, signed by an unknown authority
};

// Made on first use, once per process; throws std::runtime_error when OpenSSL fails.
const TestCertificates &testCertificates();

}  // namespace vrel::testing

#endif
