// Faults staged by the server's control interface, seen through the public API: what is
// retried, how often (the journal counts the requests), what each call returns and what
// the last-error text says.
#include <fcntl.h>

#include "e2e/e2e_support.h"

namespace vrel::e2e {
namespace {

using vrel::testing::Fault;

// Each test opens a file system on the local server, arms a fault limited to one kind of request
// and a number of uses, makes a public call, and compares its result with the last-error text and
// the journal. A fault without a count spoils one request, so a second attempt gets through; a
// count of three uses up the attempts a call makes. Journal and armed faults live in the server
// and outlast a call, so a test clears them where earlier requests or unused faults would distort
// the next check.
bool startsWith(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }

TEST_F(E2E, UnavailableOnEveryAttemptAndThenSuccess) {
    OssFileSystem *fs = open();
    server().control().addFault(Fault::answer(503, "ServiceUnavailable", "Busy, try later").onOp("put").times(3));
    EXPECT_EQ(vrelCreateDirectory(fs, "flt/always"), 503);
    EXPECT_EQ(lastError(), "Error code 503 : Busy, try later");
    auto j = journal();
    ASSERT_EQ(j.size(), 3u);
    for (auto &e : j) EXPECT_EQ(e.status, 503);

    server().control().clearJournal();
    // With no count the fault is spent on the first PUT, so the journal must show 503, then 200.
    server().control().addFault(Fault::answer(503, "ServiceUnavailable", "Busy once").onOp("put"));
    EXPECT_EQ(vrelCreateDirectory(fs, "flt/once"), 0);
    EXPECT_EQ(lastError(), "") << "a success after a retry reads as one";
    j = journal();
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0].status, 503);
    EXPECT_EQ(j[1].status, 200);
    // The directory was created without a trailing slash but is stored under a key that ends in
    // one.
    EXPECT_EQ(vrelExists(fs, "flt/once/"), 1);
}

// Nothing listens on the chosen port, so no request reaches the server and only the result and the
// error text can be checked.
TEST_F(E2E, ConnectionRefusedIsRetriedAndReported) {
    const uint16_t port = vrel::testing::unusedLoopbackPort();
    ASSERT_NE(port, 0);
    OssFileSystem *fs = open("demo", kKey, "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(vrelExists(fs, "x"), -998);
    EXPECT_TRUE(startsWith(lastError(), "Error code -998 : ")) << lastError();
}

TEST_F(E2E, BrokenAnswersFailTheReadAfterTheirAttempts) {
    OssFileSystem *fs = open();
    std::string data = sampleData(300000, 3);
    ASSERT_EQ(writeFile(fs, "flt/read", data), 0);
    struct Case {
        const char *what;
        Fault fault;
        int code;
    };
    const Case cases[] = {
        {"reset in the middle of the answer", Fault::reset(Fault::When::MidBody), -992},
        {"short body", Fault::shortBody(), -992},
        {"wrong CRC-64 of the download", Fault::badCrc(), -978},
    };
    for (const Case &c : cases) {
        server().control().clearJournal();
        // The table is const, so each case's fault is copied before its operation and count are
        // set.
        Fault f = c.fault;
        server().control().addFault(f.onOp("get").times(3));
        std::string got;
        // A failed read returns just -1; the specific code is found in the last-error text.
        EXPECT_EQ(readOnce(fs, "flt/read", got, 300000), -1) << c.what;
        EXPECT_TRUE(startsWith(lastError(), "Error code " + std::to_string(c.code) + " : ")) << lastError();
        // -978 is not retried; the broken exchanges are, up to the three attempts.
        EXPECT_EQ(journal().size(), c.code == -978 ? 1u : 3u) << c.what;
        // The checksum case uses one of its three faults; the two left over would spoil the plain
        // read after the loop.
        server().control().clearFaults();
    }
    std::string got;
    EXPECT_EQ(readOnce(fs, "flt/read", got, 300000), 300000);
    EXPECT_TRUE(got == data);
}

TEST_F(E2E, MalformedListingIsRetriedThenReported) {
    OssFileSystem *fs = open();
    ASSERT_EQ(writeFile(fs, "flt/list/a", "a"), 0);
    // Drops the PUT of the setup, so the three entries counted below are the listing's attempts.
    server().control().clearJournal();
    server().control().addFault(Fault::malformedXml().onOp("list").times(3));
    int32_t count = 0;
    EXPECT_EQ(vrelListDirectory(fs, "flt/list/", &count), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(startsWith(lastError(), "Error code -986 : ")) << lastError();
    EXPECT_EQ(journal().size(), 3u);

    // One malformed answer, then a good one. count is still 0 from the failed call, which asks for
    // a listing without a maximum.
    server().control().addFault(Fault::malformedXml().onOp("list"));
    VrelFileInfo *info = vrelListDirectory(fs, "flt/list/", &count);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(info[0].name, "flt/list/a");
    vrelFreeFileInfo(info, count);
}

TEST_F(E2E, WrongUploadCrcKeepsTheBytesForTheNextFlush) {
    OssFileSystem *fs = open();
    OssFile *f = vrelOpenFileEx(fs, "flt/crc", O_WRONLY | O_TRUNC, 0);
    ASSERT_NE(f, nullptr);
    std::string data = sampleData(100000, 5);
    ASSERT_EQ(vrelWrite(f, data.data(), static_cast<uint32_t>(data.size())), 100000);
    // Spoils one PUT only. A flush that retried by itself would succeed and leave two journal
    // entries; the single entry shows that the second flush sent the kept bytes.
    server().control().addFault(Fault::badCrc().onOp("put"));
    EXPECT_EQ(vrelFlush(f), -978);
    EXPECT_TRUE(startsWith(lastError(), "Error code -978 : ")) << lastError();
    EXPECT_EQ(journal().size(), 1u);
    EXPECT_EQ(vrelFlush(f), 0);
    EXPECT_EQ(vrelCloseFile(f), 0);
    std::string got;
    EXPECT_EQ(readOnce(fs, "flt/crc", got, 100000), 100000);
    EXPECT_TRUE(got == data);
}

TEST_F(E2E, IgnoredRangesStillGiveExactBytes) {
    OssFileSystem *fs = open();
    std::string data = sampleData(5000, 11);
    ASSERT_EQ(writeFile(fs, "flt/range", data), 0);
    // Far more uses than the reads need: 5000 bytes in pieces of 700 take eight reads with data,
    // the last of 100 bytes.
    server().control().addFault(Fault::ignoreRange().onOp("get").times(1000));
    std::string got;
    EXPECT_EQ(readLoop(fs, "flt/range", got, 700), 0) << lastError();
    EXPECT_TRUE(got == data);
    EXPECT_EQ(readOnce(fs, "flt/range", got, 100), 100);
    EXPECT_TRUE(got == data.substr(0, 100));
    for (auto &e : journal()) {
        if (e.method == "GET") {
            // A served range would be answered with 206, so 200 proves that the fault was in force
            // for each GET.
            EXPECT_EQ(e.status, 200);
        }
    }
}

TEST_F(E2E, OversizedListingPagesNeitherOverflowNorRepeat) {
    OssFileSystem *fs = open();
    // Numbers from 100 to 129 all have three digits, so byte order in the listing equals creation
    // order.
    for (int i = 0; i < 30; ++i) ASSERT_EQ(vrelCreateDirectory(fs, ("flt/big/" + std::to_string(100 + i)).c_str()), 0);
    server().control().addFault(Fault::extraEntries(7).onOp("list").times(100));
    struct Case {
        int32_t maximum;
        int32_t expected;
    };
    // count goes in as the maximum, 0 meaning none, and comes out as the number of entries.
    for (Case c : {Case{0, 30}, Case{4, 4}, Case{12, 12}}) {
        int32_t count = c.maximum;
        VrelFileInfo *info = vrelListDirectory(fs, "flt/big/", &count);
        ASSERT_EQ(count, c.expected) << c.maximum;
        // Comparing by position exposes a repeat: an entry delivered twice would shift the names
        // after it.
        for (int32_t i = 0; i < count; ++i)
            EXPECT_EQ(std::string(info[i].name), "flt/big/" + std::to_string(100 + i) + "/");
        vrelFreeFileInfo(info, count);
    }
}

}  // namespace
}  // namespace vrel::e2e
