// What a stored object is, through libvrel.so and the local server: files of every
// compression method, a directory marker, objects written by other means (foreign, shorter
// than a header, empty), an absent key, a 503 tried again and a server that ignores
// ranges; each told by one ranged request for the first 8 bytes.
#include <fcntl.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <optional>

#include "e2e/e2e_support.h"

namespace vrel::e2e {
namespace {

using vrel::testing::Fault;

// Runs vrelStatFile against a table of objects and checks the record it fills, the last-error text
// and the requests it sent. For each case the loop stores the object, takes the expected tag from
// a HEAD, clears the journal, arms the fault if there is one, and only then makes the call; in
// another order the set-up's own requests would be counted or would use up the fault. A second
// test covers calls that fail, where the return value is the status code and the record is zeroed.
struct Case {
    const char *name;
    std::string key;
    std::function<void(OssFileSystem *, vrel::testing::SignedClient &)> store;  // empty: nothing stored
    std::optional<Fault> fault;
    int32_t exists;
    int32_t method;
    // A stored file is its data plus an 8-byte header, so 300000 bytes become 300008 and "abc"
    // becomes 11. The compressed cases put 0 here, and the loop replaces it with the size the
    // server reports.
    uint64_t storedSize;
    // Bytes of data in the file, without header or compression; 0 for an object that is no
    // container, as for the foreign one with 26 bytes stored.
    uint64_t length;
    int requests;         // GETs the stat sent
    int lastStatus;       // status of the last of them
    // Compared as a whole, and empty in every case: an absent key and a 503 that a second attempt
    // overcomes both count as success.
    const char *message;  // start of the last-error text
};

// Writes data through a file system that compresses with type.
std::function<void(OssFileSystem *, vrel::testing::SignedClient &)> written(int32_t type, std::string key,
                                                                             std::string data) {
    // Captures by value, because the function runs long after the arguments of written are gone. A
    // failed ASSERT leaves only this lambda, so the checks of the case still run after it.
    return [=](OssFileSystem *fs, vrel::testing::SignedClient &) {
        vrelSetCompressType(fs, type, 3);
        ASSERT_EQ(writeFile(fs, key, data), 0) << lastError();
        // All cases share this file system, so the type must not carry over to the next one.
        vrelSetCompressType(fs, VREL_COMPRESS_NONE, 0);
    };
}

// Puts the bytes as they are, as another program would.
std::function<void(OssFileSystem *, vrel::testing::SignedClient &)> raw(std::string key, std::string bytes) {
    return [=](OssFileSystem *, vrel::testing::SignedClient &client) {
        ASSERT_EQ(client.put("demo", key, bytes).status, 200);
    };
}

TEST_F(E2E, StatTellsWhatEachKindOfObjectIs) {
    OssFileSystem *fs = open();
    vrel::testing::SignedClient client(server());
    const std::string text = sampleData(300000, 31);
    const std::string repeated(300000, 'r');
    constexpr int32_t kNot = VREL_METHOD_NOT_CONTAINER;
    // Containers of compressible data: their sizes are read back from the listing.
    const Case cases[] = {
        {"stored", "stat/stored", written(VREL_COMPRESS_NONE, "stat/stored", text), {}, 1, 0, 300008, 300000, 1, 206,
         ""},
        {"LZ4", "stat/lz4", written(VREL_COMPRESS_LZ4, "stat/lz4", repeated), {}, 1, 1, 0, 300000, 1, 206, ""},
        {"Zstandard", "stat/zstd", written(VREL_COMPRESS_ZSTD, "stat/zstd", repeated), {}, 1, 2, 0, 300000, 1, 206,
         ""},
        {"an empty file", "stat/empty-file", [](OssFileSystem *f, vrel::testing::SignedClient &) {
             // A file without data still has its header, hence 8 bytes stored and a length of 0.
             ASSERT_EQ(vrelStoreEmptyFile(f, "stat/empty-file"), 0);
         }, {}, 1, 0, 8, 0, 1, 206, ""},
        {"a directory marker", "stat/dir/", [](OssFileSystem *f, vrel::testing::SignedClient &) {
             // The directory is created without a trailing slash, but its marker is looked up with
             // one. The marker is empty, so no byte satisfies the range and the server answers
             // 416, which still means that the object exists.
             ASSERT_EQ(vrelCreateDirectory(f, "stat/dir"), 0);
         }, {}, 1, kNot, 0, 0, 1, 416, ""},
        {"a foreign object", "stat/foreign", raw("stat/foreign", "not a container of libvrel"), {}, 1, kNot, 26, 0, 1,
         206, ""},
        {"shorter than a header", "stat/short", raw("stat/short", std::string("\xD0\xCF\x01", 3)), {}, 1, kNot, 3, 0, 1,
         206, ""},
        {"an empty object", "stat/empty", raw("stat/empty", ""), {}, 1, kNot, 0, 0, 1, 416, ""},
        {"an absent key", "stat/absent", nullptr, {}, 0, 0, 0, 0, 1, 404, ""},
        {"a 503 tried again", "stat/busy", written(VREL_COMPRESS_NONE, "stat/busy", "abc"),
         Fault::answer(503, "ServiceUnavailable", "Busy once").onOp("get"), 1, 0, 11, 3, 2, 206,
         ""},
        {"the range ignored", "stat/ignored", written(VREL_COMPRESS_NONE, "stat/ignored", text),
         Fault::ignoreRange().onOp("get"), 1, 0, 300008, 300000, 1, 200, ""},
        {"the range ignored, shorter than a header", "stat/ignored-short", raw("stat/ignored-short", "abc"),
         Fault::ignoreRange().onOp("get"), 1, kNot, 3, 0, 1, 200, ""},
        {"the range ignored, an empty object", "stat/ignored-empty", raw("stat/ignored-empty", ""),
         Fault::ignoreRange().onOp("get"), 1, kNot, 0, 0, 1, 200, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The two clock readings enclose the store, so the object's mtime must fall between them,
        // give or take two seconds.
        const std::time_t before = std::time(nullptr);
        if (c.store) c.store(fs, client);
        const std::time_t after = std::time(nullptr);
        uint64_t storedSize = c.storedSize;
        // Picks the compressed cases only. The directory marker and the empty objects also have
        // size 0, but that is their real size and must stay.
        if (storedSize == 0 && c.exists == 1 && c.method >= 1) {
            int32_t count = 0;
            storedSize = static_cast<uint64_t>(vrelObjectSize(fs, c.key.c_str(), &count));
            ASSERT_EQ(count, 1);
            ASSERT_GT(storedSize, 8u);
        }
        const std::string etag = c.exists == 1 ? client.head("demo", c.key).header("ETag") : "";
        server().control().clearJournal();
        if (c.fault) server().control().addFault(*c.fault);

        VrelFileStat stat;
        // Filled with a pattern so that a field the call leaves unwritten cannot pass for the zero
        // or empty value expected.
        std::memset(&stat, 0x5A, sizeof stat);
        EXPECT_EQ(vrelStatFile(fs, c.key.c_str(), &stat), 0) << lastError();
        EXPECT_EQ(lastError(), c.message);
        EXPECT_EQ(stat.exists, c.exists);
        EXPECT_EQ(stat.method, c.method);
        EXPECT_EQ(stat.stored_size, storedSize);
        EXPECT_EQ(stat.length, c.length);
        // A 416 carries no tag or time of the object; every other answer does.
        if (c.exists == 1 && c.lastStatus != 416) {
            EXPECT_FALSE(etag.empty());
            EXPECT_EQ(std::string(stat.etag), etag);
            EXPECT_GE(stat.mtime, static_cast<int64_t>(before) - 2);
            EXPECT_LE(stat.mtime, static_cast<int64_t>(after) + 2);
        } else {
            EXPECT_EQ(std::string(stat.etag), "");
            EXPECT_EQ(stat.mtime, 0);
        }
        const auto j = journal();
        // Stops the test on a wrong count; as every case expects at least one request, j.back()
        // below has an entry to refer to.
        ASSERT_EQ(j.size(), static_cast<size_t>(c.requests));
        for (const auto &e : j) {
            EXPECT_EQ(e.method, "GET");
            EXPECT_EQ(e.path, "/demo/" + c.key);
            EXPECT_EQ(e.header("Range"), "bytes=0-7");
        }
        // For the 503 case the journal holds two entries, and this is the 206 that followed the
        // 503.
        EXPECT_EQ(j.back().status, c.lastStatus);
        // A fault that was not used up would otherwise hit the requests of the next case.
        server().control().clearFaults();
    }
    EXPECT_EQ(vrelDelete(fs, "stat/", 1), 0);
}

TEST_F(E2E, StatFailuresZeroTheRecordAndSayWhy) {
    OssFileSystem *fs = open();
    // The object does exist, so the failures below come from the injected answers or the arguments
    // and not from an absent key.
    ASSERT_EQ(writeFile(fs, "stat/fail", "abc"), 0) << lastError();
    server().control().clearJournal();
    // Covers exactly the three attempts the call makes; a fourth would get past the fault and
    // succeed.
    server().control().addFault(Fault::answer(503, "ServiceUnavailable", "Busy").onOp("get").times(3));
    VrelFileStat stat;
    std::memset(&stat, 0x5A, sizeof stat);
    EXPECT_EQ(vrelStatFile(fs, "stat/fail", &stat), 503);
    EXPECT_EQ(lastError(), "Error code 503 : Busy");
    EXPECT_EQ(journal().size(), 3u);
    // Zero here does not mean absent: the object is there. Only a return value of 0 gives exists a
    // meaning, as the absent key in the table shows.
    EXPECT_EQ(stat.exists, 0);
    EXPECT_EQ(stat.stored_size, 0u);
    EXPECT_EQ(std::string(stat.etag), "");

    // The three uses of the 503 are spent, so this answer meets the next get.
    server().control().addFault(Fault::answer(403, "AccessDenied", "You may not look").onOp("get"));
    EXPECT_EQ(vrelStatFile(fs, "stat/fail", &stat), 403);
    EXPECT_EQ(lastError(), "Error code 403 : You may not look");
    // A missing key or record is reported as 22 with a text of its own, not as an HTTP status.
    EXPECT_EQ(vrelStatFile(fs, nullptr, &stat), 22);
    EXPECT_EQ(lastError(), "Invalid Argument.");
    EXPECT_EQ(vrelStatFile(fs, "stat/fail", nullptr), 22);
    EXPECT_EQ(vrelDelete(fs, "stat/fail", 0), 0);
}

}  // namespace
}  // namespace vrel::e2e
