// The public entry points and operation tables over the service double: NULL and foreign
// handles, the clearing of the last error, arguments handed on unchanged, and the kind
// check of the two copy functions.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <semaphore>
#include <string>
#include <thread>

#include "oss/backend.h"
#include "runtime/messages.h"
#include "support/backend_fixture.h"
#include "support/service_double.h"
#include "vrel.h"

namespace {

using vrel::testing::Answer;
using vrel::testing::Call;
using vrel::testing::FsHandle;
using vrel::testing::makeFs;
using vrel::testing::ServiceDouble;
using vrel::testing::ServiceDoubleTest;
using vrel::testing::statusAnswer;

// Adds no members: set-up comes from the base fixture. Tests that check calls() without a reset of
// their own, such as the ones on NULL handles, need the double to start with an empty record.
class DispatchTest : public ServiceDoubleTest {};

// Each slot of the tables, called directly, does its own operation: the request it
// sends (or, for the slots that send none, the change it makes) tells slots of the same
// signature apart.
TEST_F(DispatchTest, EverySlotRunsItsOwnOperation) {
    // Entry 0 of each table is taken directly, so the handle check and the clearing of the last
    // error done by the vrel functions play no part in this test.
    const FsManager &fsm = *VREL_FS_MANAGER[0];
    const FileManager &filem = *VREL_FILE_MANAGER[0];
    auto fs = makeFs("bkt");
    ASSERT_NE(fs, nullptr);
    OssFileSystem *h = fs.get();
    struct Case {
        const char *slot;
        // The lambdas capture fsm and h, which a plain function pointer could not hold; the later
        // tables pass the handles as parameters instead. Results are widened to int64_t so that
        // status codes, sizes and pointer checks share one type.
        std::function<int64_t()> call;
        int64_t result;
        Call sent;
        // A list request carries a prefix and no key, so the List rows expect an empty string here
        // and their prefixes are compared separately after the loop.
        const char *key;
    } cases[] = {
        {"remove", [&] { return int64_t{fsm.remove(h, "k", 0)}; }, 0, Call::Delete, "k"},
        {"remove by prefix", [&] { return int64_t{fsm.remove(h, "p/", 1)}; }, 0, Call::DeletePrefix, "p/"},
        {"createDirectory", [&] { return int64_t{fsm.createDirectory(h, "d")}; }, 0, Call::Put, "d/"},
        {"exists", [&] { return int64_t{fsm.exists(h, "e")}; }, 1, Call::Acl, "e"},
        {"listDirectory",
         [&] {
             int32_t n = 0;
             return int64_t{fsm.listDirectory(h, "l/", &n) != nullptr};
         },
         0, Call::List, ""},
        {"objectSize", [&] { return fsm.objectSize(h, "s/", nullptr); }, 0, Call::List, ""},
        {"copy", [&] { return int64_t{fsm.copy(h, "c/", h, "d/", nullptr)}; }, 0, Call::List, ""},
        {"fileCopy", [&] { return int64_t{fsm.fileCopy(h, "a", h, "b")}; }, 0, Call::Copy, "b"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.slot);
        // Without this reset calls()[0] would still be the request of the first row.
        ServiceDouble::reset();
        EXPECT_EQ(c.call(), c.result);
        // ASSERT, not EXPECT, because the next lines index the first request. The exact count also
        // catches a slot that sends a second request.
        ASSERT_EQ(ServiceDouble::calls().size(), 1u);
        EXPECT_EQ(ServiceDouble::calls()[0].call, c.sent);
        EXPECT_EQ(ServiceDouble::calls()[0].key, c.key);
    }
    // The listing slots differ in the prefix they ask for.
    ServiceDouble::reset();
    // With no answer queued the listing is empty and the slot gives back a null pointer, as the
    // first loop checked, so the dropped result leaves nothing to free.
    int32_t n = 0;
    fsm.listDirectory(h, "l/", &n);
    fsm.objectSize(h, "s/", nullptr);
    fsm.copy(h, "c/", h, "d/", nullptr);
    ASSERT_EQ(ServiceDouble::callsOf(Call::List).size(), 3u);
    EXPECT_EQ(ServiceDouble::callsOf(Call::List)[0].prefix, "l/");
    EXPECT_EQ(ServiceDouble::callsOf(Call::List)[1].prefix, "s/");
    EXPECT_EQ(ServiceDouble::callsOf(Call::List)[2].prefix, "c/");

    // This slot sends no request, so its effect is read from the handle. Type 2 and level 9
    // differ, so swapped arguments would show.
    EXPECT_EQ(fsm.setCompressType(h, 2, 9), 0);
    EXPECT_EQ(h->compressType, 2);
    EXPECT_EQ(h->compressLevel, 9);

    // The file slots, on a handle made by the open-file slot.
    ServiceDouble::reset();
    // 0x201 is O_WRONLY (0x1) with O_TRUNC (0x200) as on Linux, the pair that opens a file for
    // writing.
    OssFile *file = fsm.openFile(h, "f", 0x201, 0);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(h->openFiles, 1);
    EXPECT_TRUE(ServiceDouble::calls().empty()) << "opening for writing sends nothing";
    EXPECT_EQ(filem.write(file, "abc", 3), 3);
    EXPECT_TRUE(ServiceDouble::calls().empty()) << "a write only collects bytes";
    EXPECT_EQ(filem.flush(file), 0);
    ASSERT_EQ(ServiceDouble::callsOf(Call::Put).size(), 1u);
    // Eight header bytes and three payload bytes make the 11. The length must be given because the
    // header holds zero bytes, at which a C string would end. The literal is split before "abc"
    // because a, b and c are hex digits and would be read as part of the \x00 escape.
    EXPECT_EQ(ServiceDouble::callsOf(Call::Put)[0].body, std::string("\xD0\xCF\x01\x00\x03\x00\x00\x00" "abc", 11));
    Answer stored;
    stored.body = {std::string("\xD0\xCF\x01\x00\x02\x00\x00\x00xy", 10)};
    // Must be queued before the read that consumes it. Its payload "xy" differs from the "abc"
    // written above, so the read is seen to fetch from the service and not from what was written.
    ServiceDouble::queue(Call::Get, stored);
    char out[4] = {};
    // The buffer takes 4 bytes but the payload has 2, so the result is the number of bytes
    // delivered. Reading works on this handle although it was opened for writing.
    EXPECT_EQ(filem.read(file, out, sizeof out), 2);
    EXPECT_EQ(std::string(out, 2), "xy");
    // Puts a byte back into the buffer that the flush emptied; without it the close would have
    // nothing to store and the count of puts would stay at 1.
    EXPECT_EQ(filem.write(file, "d", 1), 1);
    EXPECT_EQ(filem.closeFile(file), 0);
    EXPECT_EQ(h->openFiles, 0);
    EXPECT_EQ(ServiceDouble::callsOf(Call::Put).size(), 2u) << "closing flushes";

    // A second file system is needed because h belongs to the smart pointer fs and must not be
    // closed here. As fs stays open, closing this one must not shut the client library down.
    OssFileSystem *other = ossCreateFS("ep", "id", "secret", "other", nullptr);
    ASSERT_NE(other, nullptr);
    const int deinits = ServiceDouble::deinitCount();
    EXPECT_EQ(fsm.closeFS(other), 0);
    EXPECT_EQ(ServiceDouble::deinitCount(), deinits) << "another file system is still open";
}

// Every entry point that takes a handle, with what it answers when it has none. The
// copy functions get the one file system as both handles.
struct EntryCase {
    const char *name;
    // One signature serves both file system and file functions; each lambda uses the handle it
    // needs and ignores the other. The lambdas capture nothing, so they convert to this plain
    // pointer.
    int64_t (*call)(OssFileSystem *fs, OssFile *file);
    // Three groups: 22 where the function returns a status, 0 where a pointer was compared with
    // nullptr or a size is returned, and -1 for write, read and flush.
    int64_t noHandle;
};

// Source of the one-byte write and target of the four-byte read, so it must hold at least 4 bytes.
char gByte[4];
// At namespace scope because lambdas without captures can still reach it. The start value is not
// 0, so a count that was zeroed can be told from one left alone.
int32_t gCount = 7;

const EntryCase kEntryPoints[] = {
    {"vrelCloseFS", [](OssFileSystem *fs, OssFile *) -> int64_t { return vrelCloseFS(fs); }, 22},
    {"vrelOpenFileEx",
     [](OssFileSystem *fs, OssFile *) -> int64_t { return vrelOpenFileEx(fs, "k", 0x201, 0) != nullptr; }, 0},
    {"vrelDelete", [](OssFileSystem *fs, OssFile *) -> int64_t { return vrelDelete(fs, "k", 1); }, 22},
    {"vrelCreateDirectory",
     [](OssFileSystem *fs, OssFile *) -> int64_t { return vrelCreateDirectory(fs, "d"); }, 22},
    {"vrelExists", [](OssFileSystem *fs, OssFile *) -> int64_t { return vrelExists(fs, "k"); }, 22},
    {"vrelSetCompressType",
     [](OssFileSystem *fs, OssFile *) -> int64_t { return vrelSetCompressType(fs, 2, 1); }, 22},
    {"vrelListDirectory",
     [](OssFileSystem *fs, OssFile *) -> int64_t { return vrelListDirectory(fs, "p", &gCount) != nullptr; }, 0},
    {"vrelObjectSize", [](OssFileSystem *fs, OssFile *) -> int64_t { return vrelObjectSize(fs, "p", &gCount); }, 0},
    {"vrelCopy", [](OssFileSystem *fs, OssFile *) -> int64_t { return vrelCopy(fs, "a/", fs, "b/", nullptr); }, 22},
    {"vrelFileCopy", [](OssFileSystem *fs, OssFile *) -> int64_t { return vrelFileCopy(fs, "a", fs, "b"); }, 22},
    {"vrelCloseFile", [](OssFileSystem *, OssFile *file) -> int64_t { return vrelCloseFile(file); }, 22},
    {"vrelDiscardFile", [](OssFileSystem *, OssFile *file) -> int64_t { return vrelDiscardFile(file); }, 22},
    {"vrelWrite", [](OssFileSystem *, OssFile *file) -> int64_t { return vrelWrite(file, gByte, 1); }, -1},
    {"vrelRead", [](OssFileSystem *, OssFile *file) -> int64_t { return vrelRead(file, gByte, 4); }, -1},
    {"vrelFlush", [](OssFileSystem *, OssFile *file) -> int64_t { return vrelFlush(file); }, -1},
    {"vrelStoreEmptyFile", [](OssFileSystem *fs, OssFile *) -> int64_t { return vrelStoreEmptyFile(fs, "k"); }, 22},
    {"vrelStatFile",
     [](OssFileSystem *fs, OssFile *) -> int64_t {
         VrelFileStat stat;
         // Fills the record with non-zero bytes first; an uninitialised local might hold zeros by
         // chance and hide a record that was not cleared.
         std::memset(&stat, 0x5A, sizeof stat);
         // The status is kept and returned only if the record was cleared. Otherwise -12345, which
         // no row expects, makes the caller's comparison fail under this entry's name.
         const int32_t result = vrelStatFile(fs, "k", &stat);
         // The record is zeroed whatever the handle is.
         return stat.exists == 0 && stat.stored_size == 0 && stat.etag[0] == '\0' ? result : -12345;
     },
     22},
    {"vrelListLevel",
     [](OssFileSystem *fs, OssFile *) -> int64_t { return vrelListLevel(fs, "p/", &gCount, VREL_LIST_NAME) != nullptr; },
     0},
    {"vrelListLevelPage",
     [](OssFileSystem *fs, OssFile *) -> int64_t {
         // A pointer that is not null, so that clearing it can be seen; had next started as
         // nullptr, a function that left it alone would pass too.
         static char stale[] = "stale";
         char *next = stale;
         const bool listed = vrelListLevelPage(fs, "p/", "p/m", &gCount, VREL_LIST_NAME, &next) != nullptr;
         // The marker is emptied whatever the handle is.
         return next == nullptr ? listed : -12345;
     },
     0},
    {"vrelCountUnnamedKeys",
     [](OssFileSystem *fs, OssFile *) -> int64_t {
         // Starts away from 0 for the same reason as gCount.
         int64_t count = 7;
         const int32_t result = vrelCountUnnamedKeys(fs, "p/", &count);
         // The count is zeroed whatever the handle is.
         return count == 0 ? result : -12345;
     },
     22},
};

// A NULL handle is turned away before the last error is cleared, unlike a handle of an unknown
// kind, which replaces the text. Output counts keep their value as well.
TEST_F(DispatchTest, NullHandlesGetTheirResultAndLeaveTheLastErrorAlone) {
    for (const EntryCase &c : kEntryPoints) {
        vrelSetError("earlier failure");
        // Set again in each round because the rows share this variable; a change made by one row
        // would otherwise be reported for those after it.
        gCount = 7;
        EXPECT_EQ(c.call(nullptr, nullptr), c.noHandle) << c.name;
        EXPECT_STREQ(vrelGetLastError(), "earlier failure") << c.name;
        EXPECT_EQ(gCount, 7) << c.name;
    }
    EXPECT_TRUE(ServiceDouble::calls().empty());
}

// The entry table passes one handle for both sides of a copy, so a single missing side needs this
// test. Both positions are tried for both copy functions.
TEST_F(DispatchTest, CopyWithEitherHandleMissingIsRefused) {
    auto fs = makeFs();
    ASSERT_NE(fs, nullptr);
    vrelSetError("earlier failure");
    EXPECT_EQ(vrelCopy(nullptr, "a", fs.get(), "b", nullptr), 22);
    EXPECT_EQ(vrelCopy(fs.get(), "a", nullptr, "b", nullptr), 22);
    EXPECT_EQ(vrelFileCopy(nullptr, "a", fs.get(), "b"), 22);
    EXPECT_EQ(vrelFileCopy(fs.get(), "a", nullptr, "b"), 22);
    EXPECT_STREQ(vrelGetLastError(), "earlier failure");
    EXPECT_TRUE(ServiceDouble::calls().empty());
}

// Kind 0 is the backend's own. The two values tried are its direct neighbour 1 and the largest
// that fits in a byte, 0xFF, so a lookup that misses its bound at either end would show.
TEST_F(DispatchTest, AHandleOfAnUnknownKindIsNeverUsed) {
    // Records whose first byte names no backend; nothing else in them may be read.
    for (uint8_t kind : {uint8_t{1}, uint8_t{0xFF}}) {
        // Apart from the kind, the fields are zero or null, so no backend function has anything
        // here to work with.
        OssFileSystem foreignFs{};
        foreignFs.kind = kind;
        OssFile foreignFile{};
        foreignFile.kind = kind;
        for (const EntryCase &c : kEntryPoints) {
            vrelSetError("earlier failure");
            gCount = 7;
            // The copy rows receive the same foreign handle twice. Their kinds agree, so the
            // mismatch check lets them through and the refusal comes from the kind itself, with
            // the message checked next.
            EXPECT_EQ(c.call(&foreignFs, &foreignFile), c.noHandle) << c.name;
            EXPECT_STREQ(vrelGetLastError(), vrel::msg::kInvalidArgument) << c.name;
            EXPECT_EQ(gCount, 7) << c.name;
        }
    }
    EXPECT_TRUE(ServiceDouble::calls().empty());
}

// The message is kTypeNotMatch even though kind 1 has no backend, so the two kinds are compared
// before either is looked up. Each order of the handles is tried.
TEST_F(DispatchTest, CopyBetweenHandlesOfDifferentKindsIsRefused) {
    auto fs = makeFs();
    ASSERT_NE(fs, nullptr);
    OssFileSystem foreign{};
    foreign.kind = 1;
    struct Case {
        OssFileSystem *src, *dst;
    } cases[] = {{fs.get(), &foreign}, {&foreign, fs.get()}};
    for (const Case &c : cases) {
        // Both functions leave the same message, so without a reset the text of the previous call
        // could pass for this one's.
        vrelResetError();
        EXPECT_EQ(vrelCopy(c.src, "a/", c.dst, "b/", nullptr), 22);
        EXPECT_STREQ(vrelGetLastError(), vrel::msg::kTypeNotMatch);
        vrelResetError();
        EXPECT_EQ(vrelFileCopy(c.src, "a", c.dst, "b"), 22);
        EXPECT_STREQ(vrelGetLastError(), vrel::msg::kTypeNotMatch);
    }
    EXPECT_TRUE(ServiceDouble::calls().empty());
}

// The two buckets have different names, so a call that went to the wrong handle shows in the
// recorded bucket.
TEST_F(DispatchTest, EntryPointsClearTheLastErrorAndHandTheirArgumentsOnUnchanged) {
    auto src = makeFs("src");
    auto dst = makeFs("dst");
    ASSERT_NE(src, nullptr);
    ASSERT_NE(dst, nullptr);
    struct Case {
        const char *name;
        int64_t (*call)(OssFileSystem *src, OssFileSystem *dst);
        int64_t result;
        Call sent;
        // For a copy the double records the destination in these two and the source in srcBucket
        // and srcKey, hence "dst" and "b" in the last row.
        const char *bucket, *key;
    } cases[] = {
        {"vrelCreateDirectory", [](OssFileSystem *s, OssFileSystem *) -> int64_t { return vrelCreateDirectory(s, "logs"); },
         0, Call::Put, "src", "logs/"},
        {"vrelExists", [](OssFileSystem *s, OssFileSystem *) -> int64_t { return vrelExists(s, "a/b"); },
         1, Call::Acl, "src", "a/b"},
        {"vrelDelete", [](OssFileSystem *s, OssFileSystem *) -> int64_t { return vrelDelete(s, "logs", 0); },
         0, Call::Delete, "src", "logs"},
        {"vrelDelete by prefix", [](OssFileSystem *s, OssFileSystem *) -> int64_t { return vrelDelete(s, "logs", 2); },
         0, Call::DeletePrefix, "src", "logs"},
        {"vrelStoreEmptyFile", [](OssFileSystem *s, OssFileSystem *) -> int64_t { return vrelStoreEmptyFile(s, "e"); },
         0, Call::Put, "src", "e"},
        {"vrelStatFile",
         [](OssFileSystem *s, OssFileSystem *) -> int64_t {
             // Left uninitialised on purpose of this table: just the status and the request are
             // looked at, while the clearing of the record is covered by the entry table.
             VrelFileStat stat;
             return vrelStatFile(s, "st", &stat);
         },
         0, Call::Get, "src", "st"},
        {"vrelFileCopy", [](OssFileSystem *s, OssFileSystem *d) -> int64_t { return vrelFileCopy(s, "a", d, "b"); },
         0, Call::Copy, "dst", "b"},
    };
    for (const Case &c : cases) {
        ServiceDouble::reset();
        // Plants an old text in each round, so the empty text expected after the call proves that
        // the call cleared it.
        vrelSetError("earlier failure");
        EXPECT_EQ(c.call(src.get(), dst.get()), c.result) << c.name;
        EXPECT_STREQ(vrelGetLastError(), "") << c.name;
        ASSERT_EQ(ServiceDouble::calls().size(), 1u) << c.name;
        EXPECT_EQ(ServiceDouble::calls()[0].call, c.sent) << c.name;
        EXPECT_EQ(ServiceDouble::calls()[0].bucket, c.bucket) << c.name;
        EXPECT_EQ(ServiceDouble::calls()[0].key, c.key) << c.name;
    }
    // Reads the request of the last row, since the reset runs at the start of a round.
    // vrelFileCopy therefore has to stay last in the table.
    EXPECT_EQ(ServiceDouble::calls()[0].srcBucket, "src");
    EXPECT_EQ(ServiceDouble::calls()[0].srcKey, "a");

    // Kept out of the table because it sends nothing and the loop demands exactly one request.
    vrelSetError("earlier failure");
    EXPECT_EQ(vrelSetCompressType(src.get(), 2, 9), 0);
    EXPECT_STREQ(vrelGetLastError(), "");
    EXPECT_EQ(src->compressType, 2);
    EXPECT_EQ(src->compressLevel, 9);
}

TEST_F(DispatchTest, ListingAndSizeEntryPointsReachTheirBackend) {
    auto fs = makeFs("bkt");
    ASSERT_NE(fs, nullptr);
    Answer page;
    // Two objects of 5 and 7 bytes: the listing counts 2 and the size below adds up to 12.
    page.entries = {{"pre/a", 5, "me"}, {"pre/b", 7, "me"}};
    ServiceDouble::queue(Call::List, page);
    int32_t count = 0;
    vrelSetError("earlier failure");
    VrelFileInfo *infos = vrelListDirectory(fs.get(), "pre/", &count);
    EXPECT_STREQ(vrelGetLastError(), "");
    ASSERT_NE(infos, nullptr);
    EXPECT_EQ(count, 2);
    vrelFreeFileInfo(infos, count);

    // A queued answer serves one request, so the same page is queued again for the size call.
    ServiceDouble::queue(Call::List, page);
    count = 0;
    EXPECT_EQ(vrelObjectSize(fs.get(), "pre/", &count), 12);
    EXPECT_EQ(count, 2);

    // One level, whole and a page from a marker, each with the delimiter.
    Answer level = page;
    // The common prefix becomes a directory entry: two objects and one prefix give the count of 3.
    // The page is queued twice, for the whole level and for the page from a marker.
    level.commonPrefixes = {"pre/c/"};
    ServiceDouble::queue(Call::List, level, 2);
    count = 0;
    vrelSetError("earlier failure");
    VrelDirEntry *entries = vrelListLevel(fs.get(), "pre/", &count, VREL_LIST_NAME);
    EXPECT_STREQ(vrelGetLastError(), "");
    // Stops here on any other count, since entries[2] is read next.
    ASSERT_EQ(count, 3);
    EXPECT_EQ(entries[2].kind, VREL_ENTRY_DIRECTORY);
    vrelFreeDirEntries(entries, count);
    count = 0;
    char *next = nullptr;
    vrelSetError("earlier failure");
    entries = vrelListLevelPage(fs.get(), "pre/", "pre/", &count, VREL_LIST_NAME, &next);
    EXPECT_STREQ(vrelGetLastError(), "");
    EXPECT_EQ(count, 3);
    // Null means that no further page follows this one.
    EXPECT_EQ(next, nullptr);
    vrelFreeDirEntries(entries, count);

    // The order is that of the calls above: directory listing, size, level, level page. The first
    // two list everything under the prefix, and the size call is checked to send no delimiter.
    const auto lists = ServiceDouble::callsOf(Call::List);
    ASSERT_EQ(lists.size(), 4u);
    for (const auto &call : lists) EXPECT_EQ(call.prefix, "pre/");
    EXPECT_EQ(lists[1].delimiter, "");
    EXPECT_EQ(lists[2].delimiter, "/");
    EXPECT_EQ(lists[3].delimiter, "/");
    EXPECT_EQ(lists[3].marker, "pre/");
}

TEST_F(DispatchTest, FileEntryPointsReachTheirBackend) {
    auto fs = makeFs("bkt");
    ASSERT_NE(fs, nullptr);
    vrelSetError("earlier failure");
    // The check switch is 1, yet no existence request is made in write mode.
    OssFile *file = vrelOpenFileEx(fs.get(), "f", 0x201, 1);
    ASSERT_NE(file, nullptr);
    EXPECT_STREQ(vrelGetLastError(), "");
    EXPECT_EQ(fs->openFiles, 1);
    EXPECT_EQ(vrelWrite(file, "abc", 3), 3);
    EXPECT_EQ(vrelFlush(file), 0);
    EXPECT_EQ(vrelWrite(file, "d", 1), 1);
    EXPECT_EQ(vrelCloseFile(file), 0);
    EXPECT_EQ(fs->openFiles, 0);
    // One put from the flush and one from the close, which still had "d" to store.
    ASSERT_EQ(ServiceDouble::callsOf(Call::Put).size(), 2u);
    EXPECT_EQ(ServiceDouble::callsOf(Call::Put)[0].key, "f");

    Answer body;
    // Header and payload arrive as two pieces, so the read has to carry on across the boundary
    // between them.
    body.body = {std::string("\xD0\xCF\x01\x00\x03\x00\x00\x00", 8), "xyz"};
    ServiceDouble::queue(Call::Get, body);
    file = vrelOpenFileEx(fs.get(), "f", 0, 0);
    ASSERT_NE(file, nullptr);
    // Larger than the payload and zero-filled, so the three bytes read are followed by a
    // terminator and can be compared as a C string.
    char out[16] = {};
    EXPECT_EQ(vrelRead(file, out, sizeof out), 3);
    EXPECT_STREQ(out, "xyz");
    EXPECT_EQ(vrelCloseFile(file), 0);
}

TEST_F(DispatchTest, AFailureIsForgottenByTheNextCallThatSucceeds) {
    auto fs = makeFs();
    ASSERT_NE(fs, nullptr);
    // One refusal is queued. Had the 403 been tried again, the second attempt would have met the
    // default answer and returned 1.
    ServiceDouble::queue(Call::Acl, statusAnswer(403, "denied"));
    EXPECT_EQ(vrelExists(fs.get(), "k"), 403);
    EXPECT_STREQ(vrelGetLastError(), "Error code 403 : denied");
    EXPECT_EQ(vrelExists(fs.get(), "k"), 1);
    EXPECT_STREQ(vrelGetLastError(), "");
}

// Two threads with file systems of their own, taking turns on the double (which serves
// one call at a time) while both are alive: each reads its own failure whatever the
// other did since, the process-wide text holds the last one written, and a thread's
// success empties its own text and the process's, never the other thread's.
TEST_F(DispatchTest, EachThreadReadsItsOwnFailure) {
    auto fsA = makeFs("a");
    auto fsB = makeFs("b");
    ASSERT_NE(fsA, nullptr);
    ASSERT_NE(fsB, nullptr);
    // They start at 0 and force one order: a fails, b fails, a reads and then succeeds, b reads.
    // Changing a release or acquire changes which text each thread should see.
    std::binary_semaphore aFailed{0}, bFailed{0}, aSucceeded{0};
    struct Seen {
        int32_t result = 0;
        std::string own, process, ownAfterOther, processAfterOther;
    } a, b;
    std::thread threadA([&] {
        // Both threads draw from the same queue of answers, so each queues its own just before its
        // call, while the other is waiting.
        ServiceDouble::queue(Call::Acl, statusAnswer(403, "denied to a"));
        a.result = vrelExists(fsA.get(), "k");
        aFailed.release();
        bFailed.acquire();
        a.own = vrelGetThreadLastError();
        a.process = vrelGetLastError();
        EXPECT_EQ(vrelExists(fsA.get(), "k"), 1);
        a.ownAfterOther = vrelGetThreadLastError();
        a.processAfterOther = vrelGetLastError();
        aSucceeded.release();
    });
    std::thread threadB([&] {
        aFailed.acquire();
        EXPECT_STREQ(vrelGetThreadLastError(), "") << "a new thread starts with an empty text";
        // A 503 is retried, so three answers are needed to use up the three attempts; with fewer,
        // the default answer would turn the call into a success.
        ServiceDouble::queue(Call::Acl, statusAnswer(503, "busy for b"), 3);
        b.result = vrelExists(fsB.get(), "k");
        bFailed.release();
        aSucceeded.acquire();
        b.own = vrelGetThreadLastError();
        b.process = vrelGetLastError();
    });
    // Both joins come before a and b are read: the structs have no lock, and a join makes the
    // thread's writes visible here.
    threadA.join();
    threadB.join();
    EXPECT_EQ(a.result, 403);
    EXPECT_EQ(a.own, "Error code 403 : denied to a");
    // The thread text of a is still its own 403, while the process text was overwritten by b,
    // which failed later.
    EXPECT_EQ(a.process, "Error code 503 : busy for b");
    EXPECT_EQ(a.ownAfterOther, "");
    EXPECT_EQ(a.processAfterOther, "");
    EXPECT_EQ(b.result, 503);
    EXPECT_EQ(b.own, "Error code 503 : busy for b");
    // Emptied by the success of a, which happened before b read it; the 503 survives in the thread
    // text of b.
    EXPECT_EQ(b.process, "");
    EXPECT_STREQ(vrelGetThreadLastError(), "") << "the test's own thread saw none of it";
}

// ossCreateFS takes the bucket fourth and the token last, the other way round. Both are C strings,
// so a mix-up would compile and shows up just in the requests.
TEST_F(DispatchTest, CreateTakesTheTokenFourthAndTheBucketFifth) {
    vrelSetError("earlier failure");
    OssFileSystem *fs = vrelCreateTokenOSSFS("ep", "id", "secret", "tok", "bkt");
    ASSERT_NE(fs, nullptr);
    EXPECT_STREQ(vrelGetLastError(), "");
    EXPECT_EQ(vrelExists(fs, "k"), 1);
    EXPECT_EQ(vrelCloseFS(fs), 0);
    // This was the one open file system, so closing it shuts the client library down; the create
    // that follows starts it again.
    EXPECT_EQ(ServiceDouble::deinitCount(), 1);

    // A NULL token is allowed and leaves the token out of the request, whereas a NULL bucket is
    // refused below.
    fs = vrelCreateTokenOSSFS("ep", "id", "secret", nullptr, "other");
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(vrelExists(fs, "k"), 1);
    EXPECT_EQ(vrelCloseFS(fs), 0);

    ASSERT_EQ(ServiceDouble::calls().size(), 2u);
    EXPECT_EQ(ServiceDouble::calls()[0].bucket, "bkt");
    EXPECT_TRUE(ServiceDouble::calls()[0].hasToken);
    EXPECT_EQ(ServiceDouble::calls()[0].token, "tok");
    EXPECT_EQ(ServiceDouble::calls()[1].bucket, "other");
    EXPECT_FALSE(ServiceDouble::calls()[1].hasToken);

    EXPECT_EQ(vrelCreateTokenOSSFS("ep", "id", "secret", "tok", nullptr), nullptr);
    EXPECT_STREQ(vrelGetLastError(), vrel::msg::kInvalidArgument);
    // The two successful creates account for both; the refused one returned before starting the
    // library.
    EXPECT_EQ(ServiceDouble::initCount(), 2);
}

TEST_F(DispatchTest, CloseThroughTheEntryPointIsRefusedWhileFilesAreOpen) {
    OssFileSystem *fs = vrelCreateTokenOSSFS("ep", "id", "secret", nullptr, "bkt");
    ASSERT_NE(fs, nullptr);
    // Set by hand, so no file handles exist that would need closing. It must return to 0 before
    // the second close, or the handle would not be released.
    fs->openFiles = 2;  // as two open files would leave it
    EXPECT_EQ(vrelCloseFS(fs), -1);
    EXPECT_STREQ(vrelGetLastError(), vrel::msg::kFilesStillOpen);
    fs->openFiles = 0;
    EXPECT_EQ(vrelCloseFS(fs), 0);
    EXPECT_STREQ(vrelGetLastError(), "");
}

}  // namespace
