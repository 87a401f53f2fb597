// User metadata through libvrel.so and the local server: items stored with a file by its
// one put, told back by the extended stat with the object's CRC-64, kept by both copies
// (which send no directive to replace them), and bounds refused with nothing sent.
#include <map>
#include <string>

#include "e2e/e2e_support.h"

namespace vrel::e2e {
namespace {

using Items = std::map<std::string, std::string>;

// The items of key as the extended stat tells them; a failure is recorded.
Items itemsOf(OssFileSystem *fs, const std::string &key, uint64_t *crc = nullptr) {
    VrelFileStatEx st;
    const int32_t rc = vrelStatFileEx(fs, key.c_str(), &st);
    EXPECT_EQ(rc, 0) << lastError();
    EXPECT_EQ(st.stat.exists, 1) << key;
    EXPECT_EQ(st.has_crc64, 1) << key;
    if (crc != nullptr) *crc = st.crc64;
    Items items;
    // Keyed by name, the items compare equal whatever order the stat tells them in; a name told
    // twice would keep its last value.
    for (int32_t i = 0; i < st.metadata_count; ++i) items[st.metadata[i].name] = st.metadata[i].value;
    vrelFreeFileStatEx(&st);
    return items;
}

TEST_F(E2E, MetadataRoundTripsThroughStoreStatAndBothCopies) {
    OssFileSystem *fs = open();
    OssFileSystem *other = open("other");
    const std::string data = sampleData(50000, 41);
    OssFile *f = vrelOpenFileEx(fs, "meta/src/file", VREL_WRITE_FLAGS, 0);
    ASSERT_NE(f, nullptr);
    // Set in upper case, the name travels and comes back in lower case, as the header and the
    // expected items below show.
    ASSERT_EQ(vrelSetFileMetadata(f, "MTIME-NS", "1767225600123456789"), 0);
    ASSERT_EQ(vrelSetFileMetadata(f, VREL_META_MODE, "493"), 0);
    ASSERT_EQ(vrelSetFileMetadata(f, VREL_META_LENGTH, std::to_string(data.size()).c_str()), 0);
    ASSERT_EQ(vrelWrite(f, data.data(), static_cast<uint32_t>(data.size())), static_cast<int32_t>(data.size()));
    // Cleared between the write and the close, so the single entry below shows that the put goes
    // out at the close, after the items were set.
    server().control().clearJournal();
    ASSERT_EQ(vrelCloseFile(f), 0) << lastError();
    auto j = journal();
    ASSERT_EQ(j.size(), 1u) << "the items go with the one put";
    EXPECT_EQ(j[0].header("x-oss-meta-mtime-ns"), "1767225600123456789");

    // The test never sets author/oss: it is added to every file written here, so it also takes its
    // share of the limit in the next test.
    const Items expected = {
        {"author", "oss"}, {"length", "50000"}, {"mode", "493"}, {"mtime-ns", "1767225600123456789"}};
    server().control().clearJournal();
    uint64_t crc = 0;
    EXPECT_EQ(itemsOf(fs, "meta/src/file", &crc), expected);
    j = journal();
    ASSERT_EQ(j.size(), 1u) << "one ranged request";
    // Bytes 0 to 7 are the 8-byte header of the stored container; the items and the CRC-64 come
    // with this answer, without the 50000 bytes of data.
    EXPECT_EQ(j[0].header("Range"), "bytes=0-7");
    EXPECT_EQ(j[0].status, 206);

    server().control().clearJournal();
    ASSERT_EQ(vrelFileCopy(fs, "meta/src/file", other, "meta/one"), 0) << lastError();
    ASSERT_EQ(vrelCopy(fs, "meta/src/", fs, "meta/dst/", nullptr), 0) << lastError();
    for (const auto &entry : journal())
        EXPECT_FALSE(entry.hasHeader("x-oss-metadata-directive")) << entry.method << " " << entry.path;
    uint64_t copiedCrc = 0;
    EXPECT_EQ(itemsOf(other, "meta/one", &copiedCrc), expected);
    EXPECT_EQ(copiedCrc, crc);
    EXPECT_EQ(itemsOf(fs, "meta/dst/file"), expected);
}

TEST_F(E2E, MetadataPastItsBoundsIsRefusedWithNothingSent) {
    OssFileSystem *fs = open();
    OssFile *f = vrelOpenFileEx(fs, "meta/bounded", VREL_WRITE_FLAGS, 0);
    ASSERT_NE(f, nullptr);
    server().control().clearJournal();
    // Names and values both count: author/oss takes 6 + 3 = 9 bytes and the name 4, which leaves
    // 8192 - 13 = 8179 for the value. One v more gives the 8193 of the message.
    const std::string most(VREL_METADATA_LIMIT - 9 - 4, 'v');  // beside author/oss, name "most"
    EXPECT_EQ(vrelSetFileMetadata(f, "most", (most + "v").c_str()), 22);
    EXPECT_EQ(lastError(), "User metadata of 8193 bytes passes the limit of 8192 bytes");
    EXPECT_EQ(vrelSetFileMetadata(f, "bad_name", "1"), 22);
    EXPECT_EQ(vrelSetFileMetadata(f, "value", "a\nb"), 22);
    EXPECT_TRUE(journal().empty());
    // The refusals leave the handle usable, and the two items read back show that nothing refused
    // was kept.
    ASSERT_EQ(vrelSetFileMetadata(f, "most", most.c_str()), 0);
    ASSERT_EQ(vrelWrite(f, "x", 1), 1);
    ASSERT_EQ(vrelCloseFile(f), 0) << lastError() << ": the service takes exactly the bound";
    const Items items = itemsOf(fs, "meta/bounded");
    EXPECT_EQ(items.size(), 2u);
    EXPECT_EQ(items.count("most") ? items.at("most") : "", most);
}

}  // namespace
}  // namespace vrel::e2e
