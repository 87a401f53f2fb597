// Request signing: the published vectors end to end, then the rules one by one.
#include "wire/signature.h"

#include <gtest/gtest.h>

namespace vrel::wire {
namespace {

// Takes request parts through the signing steps in order: canonicalResource makes the resource
// from bucket, key and query, stringToSign joins it to the verb and headers, and authorization
// turns that text into the header value. The vectors run the whole chain, one test per row, and
// the later tests take single steps with smaller inputs. The key id, secret and date here are
// baked into the expected texts of every vector, so changing one means computing those texts
// again.
constexpr const char *kKeyId = "LTAIexampleKeyId0001";
constexpr const char *kSecret = "exampleSecretKey/+=0123456789abcdefXYZ";
constexpr const char *kDate = "Tue, 22 Dec 2026 17:30:00 GMT";

// One request with the result expected at two stages. Keeping the string to sign beside the final
// header shows whether a failure lies in the text or in the signature over it.
struct Vector {
    const char *name;
    const char *verb;
    const char *bucket;
    const char *key;
    // Name and value pairs in the order sent. An empty value leaves the name alone in the
    // resource: {"acl", ""} gives "?acl", without '='.
    HeaderList query;
    HeaderList headers;
    // Verb, Content-MD5, Content-Type and date take one line each, and an absent header leaves its
    // line empty. A GET with neither MD5 nor type therefore starts "GET\n\n\n".
    const char *stringToSign;
    const char *authorization;
};

// Header names are spelt in mixed case on purpose, and unsigned headers and listing
// parameters are mixed in: none of it may change the result.
const Vector kVectors[] = {
    {"put object", "PUT", "demo-bucket", "logs/a b+c.txt", {},
     {{"Content-MD5", "kAFQmDzST7DWlj99KOF/cg=="}, {"content-type", "application/octet-stream"},
      {"Date", kDate}, {"X-OSS-Meta-Author", "oss"}, {"Content-Length", "3"}, {"User-Agent", "libvrel/1.1.0"}},
     "PUT\nkAFQmDzST7DWlj99KOF/cg==\napplication/octet-stream\nTue, 22 Dec 2026 17:30:00 GMT\n"
     "x-oss-meta-author:oss\n/demo-bucket/logs/a b+c.txt",
     "OSS LTAIexampleKeyId0001:Y5rE+WfCUWA2qRUKwWK0AhAquPg="},
    {"ranged get", "GET", "demo-bucket", "logs/a.txt", {},
     {{"date", kDate}, {"Range", "bytes=0-9"}, {"x-oss-range-behavior", "standard"}},
     "GET\n\n\nTue, 22 Dec 2026 17:30:00 GMT\nx-oss-range-behavior:standard\n/demo-bucket/logs/a.txt",
     "OSS LTAIexampleKeyId0001:zWoo3leg9ATZf5K2n4jucsMgE6I="},
    {"get acl with token", "GET", "demo-bucket", "logs/a.txt", {{"acl", ""}},
     {{"Date", kDate}, {"x-oss-security-token", "STS.exampleToken"}},
     "GET\n\n\nTue, 22 Dec 2026 17:30:00 GMT\nx-oss-security-token:STS.exampleToken\n"
     "/demo-bucket/logs/a.txt?acl",
     "OSS LTAIexampleKeyId0001:mhG6QdFBJhpQURic9v9cSvRs+TY="},
    {"list bucket", "GET", "demo-bucket", "",
     {{"prefix", "logs/"}, {"marker", ""}, {"max-keys", "1000"}, {"delimiter", "/"}, {"encoding-type", "url"}},
     {{"Date", kDate}},
     "GET\n\n\nTue, 22 Dec 2026 17:30:00 GMT\n/demo-bucket/",
     "OSS LTAIexampleKeyId0001:ns7KlJOZuPyXeioo/cijqSJt0n0="},
    {"multi-delete", "POST", "demo-bucket", "", {{"delete", ""}},
     {{"CONTENT-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="}, {"Content-Type", "application/xml"}, {"Date", kDate}},
     "POST\n1B2M2Y8AsgTpgAmY7PhCfg==\napplication/xml\nTue, 22 Dec 2026 17:30:00 GMT\n/demo-bucket/?delete",
     "OSS LTAIexampleKeyId0001:X4HmzNn3HrcIcHy04Q04rD9reE8="},
    {"copy", "PUT", "dst-bucket", "backup/a.txt", {},
     {{"Date", kDate}, {"x-oss-copy-source", "/demo-bucket/logs/a.txt"}},
     "PUT\n\n\nTue, 22 Dec 2026 17:30:00 GMT\nx-oss-copy-source:/demo-bucket/logs/a.txt\n"
     "/dst-bucket/backup/a.txt",
     "OSS LTAIexampleKeyId0001:GP0BcSBHG89cnyedXFXFF20yD6w="},
    // x-oss-date takes the Date slot even when a different Date is sent.
    {"list with x-oss-date", "GET", "demo-bucket", "", {{"prefix", ""}},
     {{"Date", "Thu, 01 Jan 2026 00:00:00 GMT"}, {"X-Oss-Date", kDate}},
     "GET\n\n\nTue, 22 Dec 2026 17:30:00 GMT\nx-oss-date:Tue, 22 Dec 2026 17:30:00 GMT\n/demo-bucket/",
     "OSS LTAIexampleKeyId0001:YnRcAgiwKECbsayeU8Yx0MQDKuc="},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Vector's namespace.
// Without it a failure would show the struct as raw bytes.
void PrintTo(const Vector &v, std::ostream *os) { *os << v.name; }

class SignatureVector : public testing::TestWithParam<Vector> {};

TEST_P(SignatureVector, StringToSignAndAuthorization) {
    const Vector &v = GetParam();
    std::string resource = canonicalResource(v.bucket, v.key, v.query);
    // The computed resource is passed on, not an expected one, so a mistake in canonicalResource
    // shows up in all the checks below.
    std::string sts = stringToSign(v.verb, v.headers, resource);
    EXPECT_EQ(sts, v.stringToSign);
    EXPECT_EQ(authorization(kKeyId, kSecret, sts), v.authorization);
    // Builds the header by hand from signature(), which pins its layout, "OSS id:signature", apart
    // from authorization().
    EXPECT_EQ("OSS " + std::string(kKeyId) + ":" + signature(kSecret, sts), v.authorization);
}

INSTANTIATE_TEST_SUITE_P(Published, SignatureVector, testing::ValuesIn(kVectors),
                         [](const auto &info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "multi-delete" becomes "multi_delete". Names must also
                             // stay unique after this: two that differ only in punctuation would
                             // clash.
                             std::string n = info.param.name;
                             // The cast below is needed because isalnum is undefined for negative
                             // char values.
                             for (char &c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

TEST(Signature, OssHeadersAreLowerCasedTrimmedAndSorted) {
    HeaderList headers = {{"X-OSS-Meta-Zeta", "  last\t"}, {"x-oss-meta-alpha", "first"},
                          {"X-Oss-Acl", " private "}, {"x-ossified", "signed too"},
                          {"x-amz-meta", "not ours"}, {"Content-Type", " text/plain "}};
    // There is no Content-MD5 and no date, hence the empty lines on either side of "text/plain".
    // Sorting shows in the order: zeta, alpha, acl went in, and acl, alpha, zeta come out.
    EXPECT_EQ(stringToSign("PUT", headers, "/b/k"),
              "PUT\n\ntext/plain\n\n"
              "x-oss-acl:private\nx-oss-meta-alpha:first\nx-oss-meta-zeta:last\n/b/k")
        << "x-ossified does not start with x-oss- and is not signed";
}

// The key goes in raw: "a b+%" is not percent-encoded as it would be in a URL. No bucket gives
// "/", and a bucket without a key keeps its closing slash. Sub-resources are sorted by name, so
// uploadId then partNumber comes out as "?partNumber=3&uploadId=X1", and max-keys is dropped.
TEST(Signature, CanonicalResource) {
    struct Case {
        const char *bucket, *key;
        HeaderList query;
        const char *want;
    } cases[] = {
        {"", "", {}, "/"},
        {"b", "", {}, "/b/"},
        {"b", "dir/a b+%.txt", {}, "/b/dir/a b+%.txt"},
        {"b", "k", {{"uploadId", "X1"}, {"partNumber", "3"}, {"max-keys", "5"}}, "/b/k?partNumber=3&uploadId=X1"},
        {"b", "k", {{"versionId", "v2"}, {"acl", ""}}, "/b/k?acl&versionId=v2"},
        {"b", "", {{"prefix", "p"}, {"marker", "m"}, {"delimiter", "/"}, {"encoding-type", "url"}}, "/b/"},
    };
    for (const auto &c : cases) EXPECT_EQ(canonicalResource(c.bucket, c.key, c.query), c.want);
}

TEST(Signature, SubResourceNames) {
    for (const char *name : {"acl", "delete", "append", "position", "uploads", "uploadId", "partNumber",
                             "location", "lifecycle", "referer", "cors", "website", "logging", "restore",
                             "symlink", "tagging", "versionId", "response-content-type"})
        EXPECT_TRUE(isSubResource(name)) << name;
    // Names match whole and by case: "ACL", "uploadid" and "aclx" each come close to a real one. A
    // listing parameter accepted here would not belong in the signed resource.
    for (const char *name : {"prefix", "marker", "max-keys", "delimiter", "encoding-type", "ACL",
                             "uploadid", "", "aclx"})
        EXPECT_FALSE(isSubResource(name)) << name;
}

TEST(Signature, DependsOnSecretAndText) {
    std::string sts = "GET\n\n\nTue, 22 Dec 2026 17:30:00 GMT\n/demo-bucket/";
    EXPECT_NE(signature(kSecret, sts), signature("otherSecret", sts));
    EXPECT_NE(signature(kSecret, sts), signature(kSecret, sts + "x"));
    // The header may carry the key id in clear, but the secret must not appear in it.
    EXPECT_EQ(authorization(kKeyId, kSecret, sts).find(kSecret), std::string::npos);
}

}  // namespace
}  // namespace vrel::wire
