// The main operations over the path a real endpoint takes (https://oss.localhost:PORT:
// TLS with a verified certificate, the bucket in the host name) beside the loopback
// path-style run, as one table. Each case also checks, in the server's journal, where
// the bucket travelled.
#include <fcntl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "e2e/tls_support.h"

namespace vrel::e2e {
namespace {

using vrel::testing::Fault;
using vrel::testing::JournalEntry;
using vrel::testing::TestServer;

struct Route {
    const char *name;
    // A function and not a reference, so the table can be built during static initialization
    // without calling it; the server is fetched when a test runs.
    TestServer &(*server)();
    bool virtualHosted;
};

const Route kRoutes[] = {
    {"https_virtual_hosted", tlsServer, true},
    {"http_path_style", server, false},
};

// Runs each test once per route against that route's server. The fixture owns the file systems
// that open() hands out, closes them after the test, and then checks the addressing of every
// request still in the journal.
class ProductionPath : public ::testing::TestWithParam<Route> {
protected:
    void SetUp() override {
        trustTestAuthority();
        // These settings take no file system, so they are made before any is opened; A503IsRetried
        // depends on retries being on.
        vrelSetRetryTimes(3);
        vrelSetRetryInterval(100);
        // Each server outlives a single test, so faults and requests left by an earlier one are
        // dropped first.
        srv().control().clearFaults();
        srv().control().clearJournal();
    }
    void TearDown() override {
        for (OssFileSystem *fs : opened_) EXPECT_EQ(vrelCloseFS(fs), 0);
        srv().control().clearFaults();
        // Skipped after a failure, where a journal cut short would only add noise. Requests since
        // the last clearJournal() are the ones checked, and at least one is required, so a test
        // that clears the journal must send something afterwards.
        if (!HasFailure()) expectAddressing(srv().control().journal());
    }

    TestServer &srv() const { return GetParam().server(); }

    OssFileSystem *open(const char *bucket = "demo") {
        OssFileSystem *fs = vrelCreateTokenOSSFS(srv().endpoint().c_str(), kKey.id.c_str(), kKey.secret.c_str(),
                                                 nullptr, bucket);
        EXPECT_NE(fs, nullptr) << lastError();
        // A test must not close the handle itself, since TearDown does; a failed open is recorded
        // and not kept.
        if (fs) opened_.push_back(fs);
        return fs;
    }

    // Every request carried its bucket where the route puts it: in the host name and not
    // in the path, or the other way round.
    void expectAddressing(const std::vector<JournalEntry> &journal) const {
        ASSERT_FALSE(journal.empty());
        std::string port = std::to_string(srv().port());
        for (const JournalEntry &e : journal) {
            std::string host = e.header("Host");
            std::string bucket;
            for (const char *b : {"demo", "other"}) {
                std::string name = b;
                // On the virtual-hosted route the whole Host must match, port included. On the
                // other, the path must be /demo or start with /demo/; the closing slash keeps a
                // bucket such as demo2 from passing as demo. A bucket outside this list fails the
                // check below.
                if (GetParam().virtualHosted ? host == name + "." + kDomain + ":" + port
                                             : e.path.rfind("/" + name + "/", 0) == 0 || e.path == "/" + name)
                    bucket = name;
            }
            EXPECT_FALSE(bucket.empty()) << e.method << " Host " << host << " path " << e.path;
            if (GetParam().virtualHosted) {
                // A key that itself began with its bucket's name, such as demo/x in demo, would
                // fail here, so the tests use prefixes of their own.
                EXPECT_EQ(e.path.rfind("/" + bucket + "/", 0), std::string::npos) << e.path;
            } else {
                EXPECT_EQ(host, "127.0.0.1:" + port);
            }
        }
    }

    std::vector<OssFileSystem *> opened_;
};

// GoogleTest appends this to the test name, as in A503IsRetried/http_path_style, and accepts
// letters, digits and underscores there, which limits the names in kRoutes.
std::string routeName(const ::testing::TestParamInfo<Route> &info) { return info.param.name; }

TEST_P(ProductionPath, WriteFlushAndReadWithEachMethod) {
    OssFileSystem *fs = open();
    const std::string data = sampleData(300000, 7);
    for (int32_t method : {VREL_COMPRESS_NONE, VREL_COMPRESS_LZ4, VREL_COMPRESS_ZSTD}) {
        vrelSetCompressType(fs, method, 3);
        // The method's number ends the key, so each method has its own object; the read in pieces
        // below relies on VREL_COMPRESS_NONE being 0 to find pp/method0.
        std::string key = "pp/method" + std::to_string(method);
        OssFile *f = vrelOpenFileEx(fs, key.c_str(), O_WRONLY | O_TRUNC, 0);
        ASSERT_NE(f, nullptr) << lastError();
        ASSERT_EQ(vrelWrite(f, data.data(), 100000), 100000);
        ASSERT_EQ(vrelWrite(f, data.data() + 100000, 200000), 200000);
        ASSERT_EQ(vrelFlush(f), 0) << lastError();
        ASSERT_EQ(vrelCloseFile(f), 0) << lastError();

        std::string got;
        EXPECT_EQ(readOnce(fs, key, got, 300000), 300000) << lastError();
        EXPECT_TRUE(got == data) << key;
    }
    // A stored file also reads in pieces, one ranged request each.
    vrelSetCompressType(fs, VREL_COMPRESS_NONE, 0);
    srv().control().clearJournal();
    std::string got;
    EXPECT_EQ(readLoop(fs, "pp/method0", got, 65536), 0) << lastError();
    EXPECT_TRUE(got == data);
    auto j = srv().control().journal();
    // 300000 bytes in pieces of 65536 take four full reads (262144 bytes) and a fifth of 37856,
    // hence at least 5 ranged requests.
    EXPECT_GE(std::count_if(j.begin(), j.end(), [](const JournalEntry &e) { return e.hasHeader("Range"); }), 5);
}

TEST_P(ProductionPath, DirectoriesExistenceAndDeletes) {
    OssFileSystem *fs = open();
    EXPECT_EQ(vrelCreateDirectory(fs, "ppns/dir"), 0) << lastError();
    ASSERT_EQ(writeFile(fs, "ppns/dir/a", "a"), 0);
    ASSERT_EQ(writeFile(fs, "ppns/dir/b", "b"), 0);
    ASSERT_EQ(writeFile(fs, "ppns/keep", "k"), 0);
    EXPECT_EQ(vrelExists(fs, "ppns/dir/"), 1);
    EXPECT_EQ(vrelExists(fs, "ppns/dir/a"), 1);
    EXPECT_EQ(vrelExists(fs, "ppns/absent"), 0);
    EXPECT_EQ(vrelDelete(fs, "ppns/dir/a", 0), 0) << lastError();
    EXPECT_EQ(vrelExists(fs, "ppns/dir/a"), 0);
    // With 1 as the last argument the key is a prefix: this takes ppns/dir/b and the directory's
    // own marker, and leaves ppns/keep.
    EXPECT_EQ(vrelDelete(fs, "ppns/dir/", 1), 0) << lastError();
    EXPECT_EQ(vrelExists(fs, "ppns/dir/b"), 0);
    EXPECT_EQ(vrelExists(fs, "ppns/dir/"), 0);
    EXPECT_EQ(vrelExists(fs, "ppns/keep"), 1);
    EXPECT_EQ(vrelDelete(fs, "ppns/", 1), 0);
}

TEST_P(ProductionPath, ListingInPagesAndSizes) {
    OssFileSystem *fs = open();
    const int n = 1003;   // more than one page of 999
    for (int i = 0; i < n; ++i) {
        char key[32];
        // Zero padding makes the listing's byte order the numeric order, so record i below can be
        // checked against key i.
        std::snprintf(key, sizeof key, "pplist/%04d", i);
        ASSERT_EQ(writeFile(fs, key, std::string(static_cast<size_t>(i % 5 + 1), 'x')), 0) << key << lastError();
    }
    srv().control().clearJournal();
    // Zero going in sets no maximum; on return it holds the number of records.
    int32_t count = 0;
    VrelFileInfo *info = vrelListDirectory(fs, "pplist/", &count);
    ASSERT_NE(info, nullptr) << lastError();
    EXPECT_EQ(count, n);
    for (int32_t i = 0; i < count; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "pplist/%04d", i);
        EXPECT_STREQ(info[i].name, key);
        // The size is that of the stored object, 8 bytes of header and the data: for i = 7, 3 + 8
        // = 11.
        EXPECT_EQ(info[i].size, i % 5 + 1 + 8);
    }
    vrelFreeFileInfo(info, count);
    auto j = srv().control().journal();
    ASSERT_EQ(j.size(), 2u);
    // The 1003 keys come as 999 and 4. The first page ends at pplist/0998, and that key, with its
    // slash encoded, is the marker of the second request.
    EXPECT_NE(j[1].query.find("marker=pplist%2F0998"), std::string::npos) << j[1].query;

    int64_t total = 0;
    for (int i = 0; i < n; ++i) total += i % 5 + 1 + 8;
    count = 0;
    EXPECT_EQ(vrelObjectSize(fs, "pplist/", &count), total);
    EXPECT_EQ(count, n);
    EXPECT_EQ(vrelDelete(fs, "pplist/", 1), 0) << lastError();
}

TEST_P(ProductionPath, CopiesOfOneObjectAndOfAPrefix) {
    OssFileSystem *demo = open("demo");
    OssFileSystem *other = open("other");
    ASSERT_EQ(writeFile(demo, "ppcp/one", "first"), 0);
    ASSERT_EQ(writeFile(demo, "ppcp/sub/two", "second"), 0);
    EXPECT_EQ(vrelFileCopy(demo, "ppcp/one", demo, "ppcp-same/one"), 0) << lastError();
    EXPECT_EQ(vrelFileCopy(demo, "ppcp/one", other, "ppcp-other/one"), 0) << lastError();
    // The rest of each key after the source prefix is kept: ppcp/sub/two becomes
    // ppcp-tree/sub/two. The slash in ppcp/ keeps ppcp-same/one out of this copy.
    EXPECT_EQ(vrelCopy(demo, "ppcp/", other, "ppcp-tree/", nullptr), 0) << lastError();
    const std::pair<OssFileSystem *, const char *> expected[] = {
        {demo, "ppcp-same/one"}, {other, "ppcp-other/one"}, {other, "ppcp-tree/one"}, {other, "ppcp-tree/sub/two"}};
    for (const auto &[fs, key] : expected) {
        std::string got;
        EXPECT_GT(readOnce(fs, key, got, 100), 0) << key << ": " << lastError();
        EXPECT_EQ(got, std::string(key).find("two") != std::string::npos ? "second" : "first") << key;
    }
    // A copy goes to the destination's host and names its source bucket in the header.
    auto j = srv().control().journal();
    // The first request with this header is the copy within demo, made before the two to other, so
    // the source is known exactly.
    auto copy = std::find_if(j.begin(), j.end(), [](const JournalEntry &e) { return e.hasHeader("x-oss-copy-source"); });
    ASSERT_NE(copy, j.end());
    EXPECT_EQ(copy->header("x-oss-copy-source"), "/demo/ppcp/one");
    // Without a slash the prefix also covers ppcp-same, ppcp-other and ppcp-tree, so one delete
    // per bucket clears everything made here.
    for (auto [fs, prefix] : {std::pair{demo, "ppcp"}, {other, "ppcp"}}) EXPECT_EQ(vrelDelete(fs, prefix, 1), 0);
}

TEST_P(ProductionPath, A503IsRetried) {
    OssFileSystem *fs = open();
    srv().control().addFault(Fault::answer(503, "ServiceUnavailable", "Please slow down").onOp("put"));
    EXPECT_EQ(writeFile(fs, "ppretry/a", "after a retry"), 0) << lastError();
    // A failure that a retry overcame leaves no error text behind.
    EXPECT_EQ(lastError(), "");
    srv().control().addFault(Fault::answer(503, "ServiceUnavailable", "Still busy").onOp("get"));
    std::string got;
    EXPECT_EQ(readOnce(fs, "ppretry/a", got, 100), 13) << lastError();
    EXPECT_EQ(got, "after a retry");
    auto j = srv().control().journal();
    // Each fault answers one request: the put gives 503 then 200, and the read 503 then 206, as it
    // asks for a range.
    ASSERT_EQ(j.size(), 4u);
    EXPECT_EQ(j[0].status, 503);
    EXPECT_EQ(j[1].status, 200);
    EXPECT_EQ(j[2].status, 503);
    EXPECT_EQ(j[3].status, 206);
}

// The requests of one file system share one kept-alive connection: over TLS, one
// handshake for the whole run.
TEST_P(ProductionPath, SmallRequestsShareOneConnection) {
    ASSERT_TRUE(opened_.empty());   // with no file system open, the layer holds no connection
    // The counters run on across tests, so the values before open() are taken and the differences
    // checked.
    const uint64_t connections = srv().control().connections(), handshakes = srv().control().handshakes();
    OssFileSystem *fs = open();
    ASSERT_EQ(writeFile(fs, "ppreuse/a", "small"), 0) << lastError();
    std::string got;
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(vrelExists(fs, "ppreuse/a"), 1);
        EXPECT_EQ(vrelExists(fs, "ppreuse/absent"), 0);
        EXPECT_EQ(readOnce(fs, "ppreuse/a", got, 16), 5);
    }
    // One put and 40 rounds of three requests: 1 + 40 * 3 = 121. The answers for the absent key
    // must not cost the connection either.
    EXPECT_EQ(srv().control().journal().size(), 121u);
    EXPECT_EQ(srv().control().connections() - connections, 1u);
    EXPECT_EQ(srv().control().handshakes() - handshakes, GetParam().virtualHosted ? 1u : 0u);
}

// Each TEST_P above runs once for every entry of kRoutes, so a new route needs no more than a row
// there.
INSTANTIATE_TEST_SUITE_P(Routes, ProductionPath, ::testing::ValuesIn(kRoutes), routeName);

}  // namespace
}  // namespace vrel::e2e
