// Reads through the local server that must deliver exactly one object's file or fail:
// an object replaced between two reads of one handle, and the end of a stored file.
#include <fcntl.h>

#include "e2e/e2e_support.h"

namespace vrel::e2e {
namespace {

// The first read pins the object by its ETag; once a writer replaces it, the next read
// of the same handle fails instead of delivering bytes of the new object behind bytes
// of the old one. A new handle reads the new object.
TEST_F(E2E, AnObjectReplacedBetweenReadsIsNeverSpliced) {
    OssFileSystem *fs = open();
    const std::string before = sampleData(300000, 21);
    const std::string after = sampleData(300000, 22);
    ASSERT_EQ(writeFile(fs, "reads/replaced", before), 0) << lastError();

    OssFile *reader = vrelOpenFileEx(fs, "reads/replaced", 0, 0);
    ASSERT_NE(reader, nullptr) << lastError();
    std::string piece(100000, '\0');
    ASSERT_EQ(vrelRead(reader, piece.data(), 100000), 100000) << lastError();
    EXPECT_TRUE(piece == before.substr(0, 100000));
    ASSERT_EQ(vrelRead(reader, piece.data(), 100000), 100000) << lastError();
    EXPECT_TRUE(piece == before.substr(100000, 100000));

    ASSERT_EQ(writeFile(fs, "reads/replaced", after), 0) << lastError();
    server().control().clearJournal();
    EXPECT_EQ(vrelRead(reader, piece.data(), 100000), -1);
    EXPECT_EQ(lastError(), "Error code 412 : At least one of the pre-conditions you specified did not hold.");
    auto j = journal();
    ASSERT_EQ(j.size(), 1u) << "a failed precondition is not tried again";
    EXPECT_EQ(j[0].status, 412);
    EXPECT_FALSE(j[0].header("If-Match").empty());
    EXPECT_EQ(vrelRead(reader, piece.data(), 100000), -1) << "the handle stays where it was";
    EXPECT_EQ(vrelCloseFile(reader), 0);

    std::string got;
    ASSERT_EQ(readLoop(fs, "reads/replaced", got, 100000), 0) << lastError();
    EXPECT_TRUE(got == after);
}

// A loop of reads ends with the declared length: the read after the last byte asks the
// server nothing.
TEST_F(E2E, TheReadAfterAStoredFilesLastByteSendsNothing) {
    OssFileSystem *fs = open();
    const std::string data = sampleData(250000, 23);
    ASSERT_EQ(writeFile(fs, "reads/end", data), 0) << lastError();
    OssFile *reader = vrelOpenFileEx(fs, "reads/end", 0, 0);
    ASSERT_NE(reader, nullptr) << lastError();
    server().control().clearJournal();
    std::string got, piece(100000, '\0');
    for (int32_t n; (n = vrelRead(reader, piece.data(), 100000)) > 0;) got.append(piece.data(), static_cast<size_t>(n));
    EXPECT_EQ(lastError(), "");
    EXPECT_TRUE(got == data);
    const auto j = journal();
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(j[0].header("Range"), "bytes=0-100007");
    EXPECT_EQ(j[1].header("Range"), "bytes=100008-200007");
    EXPECT_EQ(j[2].header("Range"), "bytes=200008-250007");
    EXPECT_EQ(vrelCloseFile(reader), 0);
}

}  // namespace
}  // namespace vrel::e2e
