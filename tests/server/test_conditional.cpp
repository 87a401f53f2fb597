// GET and HEAD with If-Match and If-None-Match, and HEAD answered from the metadata alone.
#include <gtest/gtest.h>

#include <string>

#include "helpers.h"
#include "server_harness.h"

namespace vrel::testing {
namespace {

// Stores a small object and sends GET and HEAD with a table of conditional headers, comparing
// status, error code, body and ETag with what each row expects. The rows reuse the tag the PUT
// returned, so that PUT must succeed before the table is built. A second test measures how many
// bytes the server reads, first across repeated HEADs of a large object and then across one GET,
// which shows that the counter does move when data is read.
TEST(Conditional, IfMatchAndIfNoneMatchOnGetAndHead) {
    TestServer server;
    SignedClient client(server);
    auto put = client.put("demo", "k", "conditional body");
    ASSERT_EQ(put.status, 200);
    const std::string etag = put.header("ETag");                      // "HEX"
    // Dropping the first and last character removes the quotes: a 34-character tag gives substr(1,
    // 32), the 32 digits between them.
    const std::string bare = etag.substr(1, etag.size() - 2);         // HEX
    const std::string other = "\"0123456789ABCDEF0123456789ABCDEF\"";
    struct Case {
        const char *name;
        HeaderPairs headers;
        int status;
    } cases[] = {
        {"if-match its tag", {{"If-Match", etag}}, 200},
        {"if-match its tag unquoted", {{"If-Match", bare}}, 200},
        {"if-match one of a list", {{"If-Match", other + ", " + etag}}, 200},
        {"if-match any", {{"If-Match", "*"}}, 200},
        {"if-match another tag", {{"If-Match", other}}, 412},
        {"if-match a weak tag", {{"If-Match", "W/" + etag}}, 412},
        {"if-none-match its tag", {{"If-None-Match", etag}}, 304},
        {"if-none-match a weak tag", {{"If-None-Match", "W/" + etag}}, 304},
        {"if-none-match any", {{"If-None-Match", "*"}}, 304},
        {"if-none-match another tag", {{"If-None-Match", other}}, 200},
        {"both, if-match failing first", {{"If-Match", other}, {"If-None-Match", etag}}, 412},
        {"both, if-none-match matching", {{"If-Match", etag}, {"If-None-Match", etag}}, 304},
        {"a range under if-match", {{"If-Match", etag}, {"Range", "bytes=0-10"}}, 206},
    };
    for (const auto &c : cases) {
        for (const char *method : {"GET", "HEAD"}) {
            HttpRequest r;
            r.method = method;
            r.bucket = "demo";
            r.key = "k";
            r.headers = c.headers;
            auto got = client.send(r);
            std::string what = std::string(c.name) + " " + method;
            EXPECT_EQ(got.status, c.status) << what;
            // An answer to HEAD carries no body, so the error code in the XML can be checked for
            // GET alone.
            if (c.status == 412 && r.method == "GET") {
                EXPECT_EQ(got.errorCode(), "PreconditionFailed") << what;
            }
            // A 304 has no body for either method, but still names the current tag.
            if (c.status == 304) {
                EXPECT_EQ(got.body, "") << what;
                EXPECT_EQ(got.header("ETag"), etag) << what;
            }
            if (c.status == 200 && r.method == "GET") {
                EXPECT_EQ(got.body, "conditional body") << what;
            }
        }
    }
    // On an absent object the answer stays 404.
    EXPECT_EQ(client.get("demo", "absent", {{"If-Match", etag}}).status, 404);
}

TEST(Conditional, HeadOfALargeObjectReadsNoData) {
    ServerOptions options;
    options.onDisk = true;
    TestServer server(options);
    SignedClient client(server);
    // 48 << 20 is 50331648 bytes, far above the 1 MiB allowed below, so even one HEAD that read
    // the whole object would fail the test.
    const std::string body(48u << 20, 'h');
    ASSERT_EQ(client.put("demo", "large", body).status, 200);
    long long before = bytesRead(server);
    ASSERT_GE(before, 0);
    for (int i = 0; i < 10; ++i) {
        auto head = client.head("demo", "large");
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.header("Content-Length"), std::to_string(body.size()));
    }
    long long afterHeads = bytesRead(server);
    EXPECT_LT(afterHeads - before, 1 << 20) << "HEAD read the object's data";
    // The counter does see a GET read the file.
    EXPECT_EQ(client.get("demo", "large").body.size(), body.size());
    // Counted from afterHeads, so whatever the HEADs read cannot help to reach the 48 MiB.
    EXPECT_GE(bytesRead(server) - afterHeads, static_cast<long long>(body.size()));
}

}  // namespace
}  // namespace vrel::testing
