// Reads at an offset through the local server: random reads of a large stored file, each
// one ranged get pinned to the handle's version; a replaced object fails with 412 and no
// byte of the new version; a compressed object is refused and read whole instead.
#include <algorithm>
#include <cstring>
#include <random>

#include "e2e/e2e_support.h"

namespace vrel::e2e {
namespace {

// Writes objects through one file system, opens them with vrelOpenFileEx and compares what
// vrelReadAt returns and delivers with the data written. Where requests matter, the journal is
// cleared just before the calls under test, so entry 0 is the first request they send. The first
// answer fixes the handle's ETag and later reads send it as If-Match, which is how a replacement
// between two reads becomes a 412 instead of mixed bytes.
constexpr const char *kPrecondition = "Error code 412 : At least one of the pre-conditions you specified did not hold.";

TEST_F(E2E, RandomReadsAtOffsetsOfALargeStoredFile) {
    OssFileSystem *fs = open();
    const std::string data = sampleData(24u << 20, 31);
    ASSERT_EQ(writeFile(fs, "at/large", data, 8u << 20), 0) << lastError();
    OssFile *reader = vrelOpenFileEx(fs, "at/large", 0, 0);
    ASSERT_NE(reader, nullptr) << lastError();
    // Cleared before the tag is asked for, so that the header request expected as entry 0 is
    // recorded.
    server().control().clearJournal();
    std::mt19937 random(7);
    std::string piece(1u << 20, '\0');
    char tag[VREL_ETAG_SIZE];
    ASSERT_EQ(vrelFileEtag(reader, tag, sizeof tag), 0) << lastError();
    ASSERT_NE(tag[0], '\0');
    for (int i = 0; i < 40; ++i) {
        const uint64_t offset = random() % (data.size() + 4096);  // some past the end
        const uint32_t capacity = 1 + random() % (1u << 20);
        uint32_t delivered = 0;
        ASSERT_EQ(vrelReadAt(reader, offset, piece.data(), capacity, &delivered), 0) << lastError();
        // A read is cut at the end of the data, and one that starts past it delivers nothing yet
        // still returns 0. At offset 25165000 of the 25165824 bytes, a capacity of 5000 gives 824.
        const size_t expected = offset >= data.size() ? 0 : std::min<size_t>(capacity, data.size() - offset);
        ASSERT_EQ(delivered, expected) << offset;
        // The start is clamped to the data's size, so an offset past the end never forms a pointer
        // beyond one past the last byte; there are then no bytes to compare.
        ASSERT_TRUE(std::memcmp(piece.data(), data.data() + std::min<size_t>(offset, data.size()), delivered) == 0)
            << offset;
    }
    // One header request for the version, then one ranged get for each read inside the file.
    const auto j = journal();
    // With fewer than two entries the loop below would check no ranged get at all.
    ASSERT_GE(j.size(), 2u);
    EXPECT_EQ(j[0].header("Range"), "bytes=0-7");
    for (size_t i = 1; i < j.size(); ++i) {
        EXPECT_EQ(j[i].status, 206);
        EXPECT_EQ(j[i].header("If-Match"), tag);
    }
    EXPECT_EQ(vrelCloseFile(reader), 0);
}

TEST_F(E2E, AnObjectReplacedUnderAReadAtAnOffsetFailsWith412) {
    OssFileSystem *fs = open();
    const std::string before = sampleData(300000, 32);
    // Same length as before, so the size cannot give the replacement away and the range read later
    // exists in both versions.
    const std::string after = sampleData(300000, 33);
    ASSERT_EQ(writeFile(fs, "at/replaced", before), 0) << lastError();
    OssFile *reader = vrelOpenFileEx(fs, "at/replaced", 0, 0);
    ASSERT_NE(reader, nullptr) << lastError();
    std::string piece(100000, '\0');
    uint32_t delivered = 0;
    ASSERT_EQ(vrelReadAt(reader, 150000, piece.data(), 100000, &delivered), 0) << lastError();
    EXPECT_TRUE(piece == before.substr(150000, 100000));
    char first[VREL_ETAG_SIZE];
    ASSERT_EQ(vrelFileEtag(reader, first, sizeof first), 0);

    ASSERT_EQ(writeFile(fs, "at/replaced", after), 0) << lastError();
    server().control().clearJournal();
    // Zeroed so that any non-zero byte written by the refused read shows. In the same way
    // delivered still holds 100000 from the first read, so the 0 expected below has to come from
    // this call.
    std::fill(piece.begin(), piece.end(), '\0');
    EXPECT_EQ(vrelReadAt(reader, 0, piece.data(), 100000, &delivered), 412);
    EXPECT_EQ(delivered, 0u);
    EXPECT_EQ(lastError(), kPrecondition);
    EXPECT_EQ(piece.find_first_not_of('\0'), std::string::npos) << "no byte of the new version";
    const auto j = journal();
    ASSERT_EQ(j.size(), 1u) << "a failed precondition is not tried again";
    EXPECT_EQ(j[0].status, 412);
    EXPECT_EQ(j[0].header("If-Match"), first);

    // A new handle keeps to the new version, with another tag.
    OssFile *fresh = vrelOpenFileEx(fs, "at/replaced", 0, 0);
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(vrelReadAt(fresh, 0, piece.data(), 100000, &delivered), 0) << lastError();
    EXPECT_TRUE(piece == after.substr(0, 100000));
    char second[VREL_ETAG_SIZE];
    ASSERT_EQ(vrelFileEtag(fresh, second, sizeof second), 0);
    EXPECT_STRNE(first, second);
    EXPECT_EQ(vrelCloseFile(fresh), 0);
    EXPECT_EQ(vrelCloseFile(reader), 0);
}

TEST_F(E2E, ACompressedObjectIsRefusedAtAnOffsetAndReadsWhole) {
    OssFileSystem *fs = open();
    const std::string data = sampleData(200000, 34);
    vrelSetCompressType(fs, VREL_COMPRESS_ZSTD, 3);
    ASSERT_EQ(writeFile(fs, "at/packed", data), 0) << lastError();
    // Put back before the file is opened, so the refusal follows from how the object was stored
    // and not from the file system's current setting.
    vrelSetCompressType(fs, VREL_COMPRESS_NONE, 0);
    OssFile *reader = vrelOpenFileEx(fs, "at/packed", 0, 0);
    ASSERT_NE(reader, nullptr);
    std::string piece(1000, '\0');
    uint32_t delivered = 1;
    // Bytes 5000 to 5999 lie inside the 200000 bytes of data, so the range itself gives no reason
    // to refuse.
    EXPECT_EQ(vrelReadAt(reader, 5000, piece.data(), 1000, &delivered), VREL_READ_COMPRESSED);
    EXPECT_EQ(lastError(), "A compressed file (method 2) cannot be read at an offset; read it whole with vrelRead");
    EXPECT_EQ(vrelCloseFile(reader), 0);
    std::string whole;
    ASSERT_GT(readOnce(fs, "at/packed", whole, 300000), 0) << lastError();
    EXPECT_TRUE(whole == data);
}

}  // namespace
}  // namespace vrel::e2e
