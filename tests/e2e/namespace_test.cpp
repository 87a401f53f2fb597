// Directories, existence, deletion, listing, sizes and copies against the local server,
// with the server's journal showing the requests that made them.
#include <fcntl.h>

#include <algorithm>
#include <ctime>
#include <set>

#include "e2e/e2e_support.h"
#include "support/copy_key_table.h"

namespace vrel::e2e {
namespace {

using vrel::testing::Fault;

std::vector<std::string> names(VrelFileInfo *info, int32_t count) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < count; ++i) out.push_back(info[i].name ? info[i].name : "(null)");
    return out;
}

TEST_F(E2E, DirectoriesAndExistence) {
    OssFileSystem *fs = open();
    EXPECT_EQ(vrelCreateDirectory(fs, "ns/logs"), 0);
    EXPECT_EQ(vrelCreateDirectory(fs, "ns/two/"), 0);
    EXPECT_EQ(vrelExists(fs, "ns/logs/"), 1);
    EXPECT_EQ(vrelExists(fs, "ns/logs"), 0);
    EXPECT_EQ(lastError(), "");
    EXPECT_EQ(vrelExists(fs, "ns/two/"), 1);
    auto j = journal();
    ASSERT_GE(j.size(), 2u);
    EXPECT_EQ(j[0].path, "/demo/ns/logs/");
    EXPECT_EQ(j[0].header("Content-Length"), "0");
    EXPECT_FALSE(j[0].hasHeader("x-oss-meta-author"));
    EXPECT_EQ(j[1].path, "/demo/ns/two/");

    // A refusal is not absence: 403 comes back as it is, with the service's words.
    server().control().addFault(Fault::answer(403, "AccessDenied", "You may not look").onOp("acl"));
    EXPECT_EQ(vrelExists(fs, "ns/logs/"), 403);
    EXPECT_EQ(lastError(), "Error code 403 : You may not look");

    // A bucket that is not there.
    OssFileSystem *none = open("nosuchbucket");
    EXPECT_EQ(vrelExists(none, "x"), 0);
    EXPECT_EQ(vrelCreateDirectory(none, "x"), 404);
    EXPECT_NE(lastError().find("Error code 404 : "), std::string::npos);
}

TEST_F(E2E, DeleteOneAndByPrefix) {
    OssFileSystem *fs = open();
    ASSERT_EQ(writeFile(fs, "del/one", "1"), 0);
    ASSERT_EQ(writeFile(fs, "del/two", "2"), 0);
    ASSERT_EQ(writeFile(fs, "del-neighbour", "3"), 0);
    EXPECT_EQ(vrelDelete(fs, "del/one", 0), 0);
    EXPECT_EQ(vrelExists(fs, "del/one"), 0);
    EXPECT_EQ(vrelExists(fs, "del/two"), 1);
    EXPECT_EQ(vrelDelete(fs, "del/", 1), 0);
    EXPECT_EQ(vrelExists(fs, "del/two"), 0);
    EXPECT_EQ(vrelExists(fs, "del-neighbour"), 1);
    EXPECT_EQ(vrelDelete(fs, "del", 1), 0);
    EXPECT_EQ(vrelExists(fs, "del-neighbour"), 0);
}

// Keys holding a NUL byte, stored by another client: no delete by prefix reaches them,
// and the count tells how many are under a prefix (at any depth, the prefix as given)
// with listing requests alone.
TEST_F(E2E, KeysThatNoListingNamesAreCountedAndOutliveADeleteByPrefix) {
    const std::string hidden[] = {std::string("unnamed/a\0b", 11), std::string("unnamed/sub/\0", 13),
                                  std::string("unnamed2/\0z", 11)};
    vrel::testing::SignedClient direct(server().hostPort(), kKey);
    for (const std::string &key : hidden) ASSERT_EQ(direct.put("demo", key, "hidden").status, 200);
    OssFileSystem *fs = open();
    ASSERT_EQ(writeFile(fs, "unnamed/good", "1"), 0);

    struct Case {
        const char *prefix;
        int64_t count;
    } cases[] = {{"unnamed/", 2}, {"unnamed/sub/", 1}, {"unnamed", 3}, {"unnamed/good", 0}, {"elsewhere/", 0}};
    for (const Case &c : cases) {
        server().control().clearJournal();
        int64_t count = -1;
        EXPECT_EQ(vrelCountUnnamedKeys(fs, c.prefix, &count), 0) << c.prefix << ": " << lastError();
        EXPECT_EQ(count, c.count) << c.prefix;
        EXPECT_EQ(lastError(), "");
        for (const auto &entry : journal()) EXPECT_EQ(entry.method, "GET") << c.prefix << ": " << entry.path;
    }
    EXPECT_EQ(vrelDelete(fs, "unnamed/", 1), 0) << lastError();
    EXPECT_EQ(vrelExists(fs, "unnamed/good"), 0);
    int64_t count = -1;
    EXPECT_EQ(vrelCountUnnamedKeys(fs, "unnamed/", &count), 0);
    EXPECT_EQ(count, 2) << "the delete by prefix left them";
    for (const std::string &key : hidden) EXPECT_EQ(direct.get("demo", key).body, "hidden");

    // A refusal is the listing's, with the service's words, and no count.
    server().control().addFault(vrel::testing::Fault::answer(403, "AccessDenied", "You may not list").onOp("list"));
    count = -1;
    EXPECT_EQ(vrelCountUnnamedKeys(fs, "unnamed/", &count), 403);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(lastError(), "Error code 403 : You may not list");
    for (const std::string &key : hidden) direct.del("demo", key);  // the bucket as other tests expect it
}

TEST_F(E2E, ListingSizesAndDeleteOf2500Objects) {
    OssFileSystem *fs = open();
    const int n = 2500;
    std::set<std::string> keys;
    int64_t total = 0;
    for (int i = 0; i < n; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "many/%05d", i);
        std::string data(static_cast<size_t>(i % 11 + 1), 'x');
        ASSERT_EQ(writeFile(fs, key, data), 0) << key;
        keys.insert(key);
        total += static_cast<int64_t>(data.size()) + 8;  // stored container: header + bytes
    }
    ASSERT_EQ(writeFile(fs, "manyx", "outside the prefix"), 0);

    struct Case {
        int32_t maximum;
        int32_t expected;
        std::vector<std::string> maxKeys;
    };
    const Case cases[] = {
        {0, n, {"999", "999", "999"}},
        {-1, n, {"999", "999", "999"}},
        {1500, 1500, {"999", "501"}},
        {5, 5, {"5"}},
    };
    for (const Case &c : cases) {
        server().control().clearJournal();
        int32_t count = c.maximum;
        VrelFileInfo *info = vrelListDirectory(fs, "many/", &count);
        ASSERT_NE(info, nullptr) << lastError();
        EXPECT_EQ(count, c.expected);
        auto got = names(info, count);
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
        for (int32_t i = 0; i < count; ++i) {
            EXPECT_EQ(keys.count(info[i].name), 1u);
            EXPECT_EQ(info[i].size, i % 11 + 1 + 8);
            EXPECT_STREQ(info[i].owner, "e2e-owner");
        }
        vrelFreeFileInfo(info, count);
        std::vector<std::string> maxKeys;
        for (auto &e : journal()) {
            EXPECT_EQ(e.query.find("delimiter"), std::string::npos) << "the listing is flat: " << e.query;
            auto at = e.query.find("max-keys=");
            ASSERT_NE(at, std::string::npos);
            maxKeys.push_back(e.query.substr(at + 9, e.query.find('&', at) - at - 9));
        }
        EXPECT_EQ(maxKeys, c.maxKeys) << "maximum " << c.maximum;
    }

    int32_t count = 0;
    EXPECT_EQ(vrelObjectSize(fs, "many/", &count), total);
    EXPECT_EQ(count, n);

    server().control().clearJournal();
    EXPECT_EQ(vrelDelete(fs, "many/", 1), 0) << lastError();
    int posts = 0;
    for (auto &e : journal()) posts += e.method == "POST";
    EXPECT_EQ(posts, 3);
    count = 0;
    EXPECT_EQ(vrelListDirectory(fs, "many/", &count), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(lastError(), "");
    EXPECT_EQ(vrelExists(fs, "manyx"), 1);
}

// The listing's LastModified, in seconds, in each record's reserved word with the flag:
// exactly the time of the server's clock at the write, and within a few seconds of the
// real clock while it runs.
TEST_F(E2E, ListingTimesAreTheWriteTimesWithTheFlag) {
    OssFileSystem *fs = open();
    // Well inside the 15 minutes of skew the server allows a request.
    const std::time_t fixed = std::time(nullptr) - 300;
    server().control().setClock(fixed);
    // No early return while the clock stands still: the tests after this one need it to run.
    EXPECT_EQ(writeFile(fs, "times/fixed", "x"), 0) << lastError();
    EXPECT_EQ(vrelCreateDirectory(fs, "times/marker"), 0) << lastError();
    server().control().realClock();
    const std::time_t before = std::time(nullptr);
    ASSERT_EQ(writeFile(fs, "times/real", "y"), 0) << lastError();
    const std::time_t after = std::time(nullptr);

    int32_t count = 0;
    VrelFileInfo *info = ossListDirectoryEx(fs, "times/", &count, VREL_LIST_NAME | VREL_LIST_MTIME);
    ASSERT_EQ(count, 3) << lastError();
    EXPECT_EQ(names(info, count), (std::vector<std::string>{"times/fixed", "times/marker/", "times/real"}));
    EXPECT_EQ(info[0].reserved, static_cast<uint64_t>(fixed));
    EXPECT_EQ(info[1].reserved, static_cast<uint64_t>(fixed));
    EXPECT_GE(info[2].reserved, static_cast<uint64_t>(before - 2));
    EXPECT_LE(info[2].reserved, static_cast<uint64_t>(after + 2));
    EXPECT_EQ(info[0].size, 0) << "only the fields asked for";
    vrelFreeFileInfo(info, count);
    EXPECT_EQ(vrelDelete(fs, "times/", 1), 0);
}

TEST_F(E2E, CopyOneObjectWithinAndAcrossBuckets) {
    OssFileSystem *demo = open();
    OssFileSystem *other = open("other");
    vrelSetCompressType(demo, 2, 3);
    std::string data = sampleData(50000, 9);
    ASSERT_EQ(writeFile(demo, "cp/src", data), 0);
    EXPECT_EQ(vrelFileCopy(demo, "cp/src", demo, "cp/same-bucket"), 0) << lastError();
    EXPECT_EQ(vrelFileCopy(demo, "cp/src", other, "cp/other-bucket"), 0) << lastError();
    auto j = journal();
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(j[2].path, "/other/cp/other-bucket");
    EXPECT_EQ(j[2].header("x-oss-copy-source"), "/demo/cp/src");

    // The copy keeps its Zstandard container; the destination handle stores, and reads
    // it all the same.
    std::string got;
    EXPECT_EQ(readOnce(demo, "cp/same-bucket", got, 50000), 50000);
    EXPECT_TRUE(got == data);
    EXPECT_EQ(readOnce(other, "cp/other-bucket", got, 50000), 50000);
    EXPECT_TRUE(got == data);

    // The request is the source handle's: its key signs it, even when the destination
    // handle holds other credentials; the destination gives only its bucket.
    OssFileSystem *otherWithToken = open("other", kTokenKey);
    server().control().clearJournal();
    EXPECT_EQ(vrelFileCopy(demo, "cp/src", otherWithToken, "cp/by-source-key"), 0) << lastError();
    j = journal();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].path, "/other/cp/by-source-key");
    EXPECT_EQ(j[0].header("Authorization").rfind("OSS " + kKey.id + ":", 0), 0u);
    EXPECT_FALSE(j[0].hasHeader("x-oss-security-token"));

    EXPECT_EQ(vrelFileCopy(demo, "cp/absent", other, "cp/x"), 404);
    EXPECT_NE(lastError().find("Error code 404 : "), std::string::npos);
}

std::vector<std::pair<int, int>> g_progress;
void record(int percent, int total) { g_progress.emplace_back(percent, total); }

TEST_F(E2E, CopyAPrefixReportsProgress) {
    OssFileSystem *demo = open();
    OssFileSystem *other = open("other");
    for (int i = 0; i < 7; ++i) ASSERT_EQ(writeFile(demo, "cpp/src/" + std::to_string(i), std::to_string(i)), 0);
    g_progress.clear();
    EXPECT_EQ(vrelCopy(demo, "cpp/src/", other, "cpp/dst/", record), 0) << lastError();
    const std::vector<std::pair<int, int>> expected = {{14, 7}, {28, 7}, {42, 7}, {57, 7}, {71, 7}, {85, 7}, {100, 7}};
    EXPECT_EQ(g_progress, expected);
    for (int i = 0; i < 7; ++i) {
        std::string got;
        EXPECT_EQ(readOnce(other, "cpp/dst/" + std::to_string(i), got, 10), 1);
        EXPECT_EQ(got, std::to_string(i));
    }
    // Within one bucket, below the source: only what was listed first is copied.
    g_progress.clear();
    EXPECT_EQ(vrelCopy(demo, "cpp/src/", demo, "cpp/src/old/", record), 0);
    EXPECT_EQ(g_progress.size(), 7u);
    int32_t count = 0;
    VrelFileInfo *info = vrelListDirectory(demo, "cpp/src/", &count);
    EXPECT_EQ(count, 14);
    vrelFreeFileInfo(info, count);
}

TEST_F(E2E, PrefixCopyDerivesEveryKeyOfTheTable) {
    int i = 0;
    for (const vrel::testing::CopyKeyRow &r : vrel::testing::kCopyKeyTable) {
        // Each row in a bucket of its own, holding the listed key alone.
        OssFileSystem *fs = open("kt" + std::to_string(i++));
        ASSERT_EQ(writeFile(fs, r.listed, "row"), 0) << r.listed;
        // The service refuses keys that start with "/", so that row's copy is refused.
        bool refused = r.destination[0] == '/';
        EXPECT_EQ(vrelCopy(fs, r.srcPrefix, fs, r.dstPrefix, nullptr), refused ? 400 : 0)
            << r.listed << ": " << lastError();
        int32_t count = 0;
        VrelFileInfo *info = vrelListDirectory(fs, "", &count);
        auto got = names(info, count);
        vrelFreeFileInfo(info, count);
        std::vector<std::string> expected = {r.listed};
        if (!refused) expected.push_back(r.destination);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected) << r.srcPrefix << " -> " << r.dstPrefix;
    }
}

}  // namespace
}  // namespace vrel::e2e
