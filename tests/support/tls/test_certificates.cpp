// Makes the test certificates with OpenSSL's X.509 calls: P-256 keys, version 3
// certificates with the extensions a verifying client looks at (basic constraints, key
// usage, subject alternative names, key identifiers).
#include "test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace vrel::testing {
namespace {

// The first call to testCertificates() creates a temporary directory of PEM files, and later calls
// return the same paths. Made sets up two authorities but writes only one to disk, then has them
// sign four server certificates: one that verifies against the written authority, and three that
// differ from it in validity period, host name or signer. Each pair passes through newKey, issue
// and writePem. A failure on the way throws from failed(), so a test does not go on with half a
// set.
constexpr long kDay = 24 * 60 * 60;
// A wildcard covers exactly one label: bkt.oss.localhost matches the first entry, but
// oss.localhost itself does not and needs the second.
constexpr const char *kServerNames = "DNS:*.oss.localhost,DNS:oss.localhost,DNS:localhost";

struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509 *c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

[[noreturn]] void failed(const std::string &what) {
    throw std::runtime_error("cannot make the test certificates: " + what);
}

Key newKey() {
    Key key(EVP_EC_gen("P-256"));
    if (!key) failed("key generation");
    return key;
}

void addExtension(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context supplies the certificates from which values such as "hash" and "keyid:always"
    // are computed.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext || !X509_add_ext(cert, ext, -1)) failed(std::string("extension ") + OBJ_nid2sn(nid));
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

// A certificate for key, named commonName, valid from notBefore to notAfter (seconds from
// now), signed by issuerKey; issuer null: self-signed, an authority.
Cert issue(EVP_PKEY *key, const char *commonName, long notBefore, long notAfter, X509 *issuer,
           EVP_PKEY *issuerKey, const char *altNames) {
    Cert cert(X509_new());
    if (!cert) failed("X509_new");
    X509 *c = cert.get();
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) failed("serial number");
    // With the top bit clear (0xff becomes 0x7f), the number fits DER's signed integer in 16 bytes
    // without a leading zero byte.
    serial[0] &= 0x7f;   // positive
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    // The result is kept in ok and checked further down, so bn is freed before anything can throw.
    bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
    BN_free(bn);
    // Versions count from zero: 2 means version 3, which extensions require.
    ok = ok && X509_set_version(c, 2) && X509_gmtime_adj(X509_getm_notBefore(c), notBefore) &&
         X509_gmtime_adj(X509_getm_notAfter(c), notAfter) && X509_set_pubkey(c, key);
    X509_NAME *name = X509_get_subject_name(c);
    // The && chain fixes the order: a self-signed certificate copies its own subject as issuer, so
    // both name entries must be in place first.
    ok = ok && X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char *>("vrel tests"), -1, -1, 0) &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(commonName),
                                    -1, -1, 0) &&
         X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    if (!ok) failed("certificate fields");
    X509 *signer = issuer ? issuer : c;
    // Must come before the authority key identifier: in a self-signed certificate that one is read
    // from the subject key identifier added here. The public key has to be set already, since
    // "hash" is computed from it.
    addExtension(c, signer, NID_subject_key_identifier, "hash");
    addExtension(c, signer, NID_authority_key_identifier, "keyid:always");
    if (!issuer) {
        addExtension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(c, signer, NID_key_usage, "critical,digitalSignature");
        addExtension(c, signer, NID_ext_key_usage, "serverAuth");
        addExtension(c, signer, NID_subject_alt_name, altNames);
    }
    // Comes last because the signature covers all fields and extensions; a later change would
    // invalidate it. X509_sign returns the signature's length, hence the test for <= 0.
    if (X509_sign(c, issuerKey ? issuerKey : key, EVP_sha256()) <= 0) failed("signing");
    return cert;
}

// Writes the certificate if there is one, otherwise the key, unencrypted.
void writePem(const std::string &path, X509 *cert, EVP_PKEY *key) {
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f) failed("cannot write " + path);
    bool ok = cert ? PEM_write_X509(f, cert) == 1
                   : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose stands first so the file is closed even after a failed write, and an error in
    // flushing counts as a failure.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) failed("cannot write " + path);
}

struct Authority {
    // Must stay declared before cert: members are initialised in this order, and cert is signed
    // with this key.
    Key key = newKey();
    Cert cert;
    explicit Authority(const char *name) : cert(issue(key.get(), name, -kDay, 30 * kDay, nullptr, nullptr, nullptr)) {}

    CertificatePair serverPair(const std::string &dir, const std::string &stem, long notBefore, long notAfter,
                               const char *altNames) const {
        Key serverKey = newKey();
        // The common name is the same for every pair; clients check the host against the
        // alternative names when these are present.
        Cert serverCert = issue(serverKey.get(), "oss.localhost", notBefore, notAfter, cert.get(), key.get(), altNames);
        CertificatePair pair{dir + "/" + stem + ".crt", dir + "/" + stem + ".key"};
        writePem(pair.cert, serverCert.get(), nullptr);
        writePem(pair.key, nullptr, serverKey.get());
        return pair;
    }
};

// Owns the temp dir and removes it at exit.
struct Made {
    TestCertificates files;
    Made() {
        // mkdtemp writes the final name over the X's, so this must be a writable array.
        char dir[] = "/tmp/vrel-test-certs-XXXXXX";
        if (!::mkdtemp(dir)) failed("mkdtemp");
        files.dir = dir;
        Authority authority("vrel test authority"), unknown("vrel unknown authority");
        files.authority = files.dir + "/authority.crt";
        writePem(files.authority, authority.cert.get(), nullptr);
        files.server = authority.serverPair(files.dir, "server", -kDay, 30 * kDay, kServerNames);
        // Valid from three days ago until yesterday, so only the dates are wrong.
        files.expired = authority.serverPair(files.dir, "expired", -3 * kDay, -kDay, kServerNames);
        files.otherName = authority.serverPair(files.dir, "other-name", -kDay, 30 * kDay, "DNS:*.elsewhere.localhost");
        // Names and dates are good, but the signer's certificate is not written out, so a client
        // given authority.crt finds no chain.
        files.stranger = unknown.serverPair(files.dir, "stranger", -kDay, 30 * kDay, kServerNames);
    }
    ~Made() {
        std::error_code ec;
        // The error_code overload reports failure without throwing, which a destructor must not
        // do.
        std::filesystem::remove_all(files.dir, ec);
    }
    Made(const Made &) = delete;
    Made &operator=(const Made &) = delete;
};

}  // namespace

const TestCertificates &testCertificates() {
    // Built once, even with several threads calling, and destroyed at normal exit; the returned
    // paths are good until then.
    static const Made made;
    return made.files;
}

}  // namespace vrel::testing
