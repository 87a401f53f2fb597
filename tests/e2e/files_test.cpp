// Files through the whole library and the local server: every compression method at
// several levels, sizes around the write buffer's first capacity and large ones, read
// back whole, through a handle of another compression setting, and in small pieces.
#include <fcntl.h>

#include "e2e/e2e_support.h"

namespace vrel::e2e {
namespace {

struct Method {
    int32_t type;
    int32_t level;
};

struct RoundTrip {
    Method method;
    size_t size;
};

std::string name(const ::testing::TestParamInfo<RoundTrip> &info) {
    return "type" + std::to_string(info.param.method.type) + "_level" + std::to_string(info.param.method.level) +
           "_" + std::to_string(info.param.size) + "B";
}

std::vector<RoundTrip> roundTrips() {
    const Method methods[] = {{0, 0}, {1, 0}, {2, 1}, {2, 3}, {2, 19}};
    const size_t sizes[] = {1, 8191, 8192, 8193, 1 << 20, 64 << 20};
    std::vector<RoundTrip> out;
    for (Method m : methods)
        for (size_t s : sizes)
            // The slow high Zstandard level is shown on the smaller files only.
            if (!(s > (1 << 20) && m.type == 2 && m.level > 3)) out.push_back({m, s});
    return out;
}

class Files : public E2E, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(Files, RoundTrip) {
    const RoundTrip c = GetParam();
    OssFileSystem *writer = open();
    OssFileSystem *reader = open();
    ASSERT_TRUE(writer && reader);
    vrelSetCompressType(writer, c.method.type, c.method.level);
    // The reader compresses differently: a container carries its own method.
    vrelSetCompressType(reader, c.method.type == 0 ? 2 : 0, 5);

    std::string key = "files/" + name({c, 0});
    std::string data = sampleData(c.size, static_cast<uint32_t>(c.size + c.method.type * 7 + c.method.level));
    ASSERT_EQ(writeFile(writer, key, data, 1 << 20), 0) << lastError();

    std::string got;
    ASSERT_EQ(readOnce(reader, key, got, static_cast<uint32_t>(c.size)), static_cast<int32_t>(c.size)) << lastError();
    EXPECT_TRUE(got == data);

    // Stored files also read in pieces, until a read returns 0; the reader must not
    // compress for that.
    if (c.method.type == 0) {
        vrelSetCompressType(reader, 0, 0);
        uint32_t piece = c.size > (1 << 20) ? (8u << 20) : 1000u;
        EXPECT_EQ(readLoop(reader, key, got, piece), 0) << lastError();
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data);
    }
    EXPECT_EQ(vrelDelete(writer, key.c_str(), 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Methods, Files, ::testing::ValuesIn(roundTrips()), name);

TEST_F(E2E, AnEmptyFileStoresNothing) {
    OssFileSystem *fs = open();
    ASSERT_EQ(writeFile(fs, "files/empty", ""), 0);
    EXPECT_EQ(vrelExists(fs, "files/empty"), 0);
    EXPECT_EQ(vrelOpenFileEx(fs, "files/empty", 0, 1), nullptr);
    for (auto &e : journal()) EXPECT_NE(e.method, "PUT");
}

// The way to store a 0-byte file: the 8-byte stored container, whatever the handle's
// compression, replacing what was there and read back as an empty file; a 503 is tried again as a flush would.
// A discarded write file stores nothing, whatever the retry settings: the object keeps
// its bytes, the server sees no request, and the file system then closes.
TEST_F(E2E, DiscardingAWriteFileSendsNothing) {
    for (int32_t retries : {3, 0}) {
        SCOPED_TRACE("retries " + std::to_string(retries));
        OssFileSystem *fs = vrelCreateTokenOSSFS(server().endpoint().c_str(), kKey.id.c_str(), kKey.secret.c_str(),
                                                 nullptr, "demo");
        ASSERT_NE(fs, nullptr) << lastError();
        ASSERT_EQ(writeFile(fs, "files/discarded", "kept"), 0) << lastError();
        server().control().clearJournal();
        vrelSetRetryTimes(retries);
        OssFile *file = vrelOpenFileEx(fs, "files/discarded", O_WRONLY | O_TRUNC, 0);
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(vrelWrite(file, "dropped", 7), 7);
        EXPECT_EQ(vrelDiscardFile(file), 0);
        vrelSetRetryTimes(3);
        EXPECT_TRUE(journal().empty());
        EXPECT_EQ(vrelCloseFS(fs), 0) << "the discarded file is no longer open";
    }
    OssFileSystem *fs = open();
    std::string got;
    EXPECT_EQ(readOnce(fs, "files/discarded", got, 100), 4) << lastError();
    EXPECT_EQ(got, "kept");
}

TEST_F(E2E, StoreEmptyFileStoresAFileThatReadsBackAsZeroBytes) {
    OssFileSystem *fs = open();
    vrelSetCompressType(fs, VREL_COMPRESS_ZSTD, 3);
    ASSERT_EQ(writeFile(fs, "files/stored-empty", "what was there before"), 0);
    server().control().clearJournal();
    server().control().addFault(vrel::testing::Fault::answer(503, "ServiceUnavailable", "Busy once").onOp("put"));
    EXPECT_EQ(vrelStoreEmptyFile(fs, "files/stored-empty"), 0);
    EXPECT_EQ(lastError(), "");
    auto j = journal();
    ASSERT_EQ(j.size(), 2u);
    for (size_t i = 0; i < j.size(); ++i) {
        EXPECT_EQ(j[i].method, "PUT");
        EXPECT_EQ(j[i].path, "/demo/files/stored-empty");
        EXPECT_EQ(j[i].bodyLength, uint64_t{VREL_CONTAINER_HEADER_SIZE});
        EXPECT_EQ(j[i].header("x-oss-meta-author"), "oss");
        EXPECT_EQ(j[i].status, i == 0 ? 503 : 200);
    }
    EXPECT_EQ(vrelExists(fs, "files/stored-empty"), 1);
    std::string got = "junk";
    EXPECT_EQ(readOnce(fs, "files/stored-empty", got, 100), 0);
    EXPECT_EQ(lastError(), "");
    EXPECT_EQ(got, "");
    EXPECT_EQ(readLoop(fs, "files/stored-empty", got, 100), 0);
    EXPECT_EQ(lastError(), "");
    EXPECT_EQ(got, "");
    int32_t count = 0;
    EXPECT_EQ(vrelObjectSize(fs, "files/stored-empty", &count), VREL_CONTAINER_HEADER_SIZE);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(vrelStoreEmptyFile(fs, nullptr), 22);
    EXPECT_EQ(lastError(), "Invalid Argument.");
    EXPECT_EQ(vrelDelete(fs, "files/stored-empty", 0), 0);
}

TEST_F(E2E, EachFlushReplacesTheObjectAndAFailedFlushKeepsTheBytes) {
    OssFileSystem *fs = open();
    OssFile *f = vrelOpenFileEx(fs, "files/replace", O_WRONLY | O_TRUNC, 0);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(vrelWrite(f, "first", 5), 5);
    ASSERT_EQ(vrelFlush(f), 0);
    ASSERT_EQ(vrelWrite(f, "second", 6), 6);
    server().control().addFault(vrel::testing::Fault::answer(403, "AccessDenied", "No writing now").onOp("put"));
    EXPECT_EQ(vrelFlush(f), 403);
    EXPECT_EQ(lastError(), "Error code 403 : No writing now");
    EXPECT_EQ(vrelCloseFile(f), 0);
    std::string got;
    EXPECT_EQ(readOnce(fs, "files/replace", got, 100), 6);
    EXPECT_EQ(got, "second");
    auto puts = 0;
    for (auto &e : journal()) puts += e.method == "PUT";
    EXPECT_EQ(puts, 3);
}

}  // namespace
}  // namespace vrel::e2e
