// Service-side copies over the service double: the keys a prefix copy derives, its progress
// reports, where it stops, and the requests of single-object copies.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "oss/backend.h"
#include "support/backend_fixture.h"
#include "support/copy_key_table.h"
#include "support/service_double.h"
#include "vrel.h"

namespace {

using vrel::testing::Answer;
using vrel::testing::BackendTest;
using vrel::testing::Call;
using vrel::testing::CopyKeyRow;
using vrel::testing::failing;
using vrel::testing::kCopyKeyTable;
using vrel::testing::ServiceDouble;

// Builds the answer to a List request: one entry per key, in the given order, each with size 1 and
// owner "me". A copy uses just the keys, so the other two values are fillers. No keys gives an
// empty page, which is a successful answer, not a failed one.
Answer listing(const std::vector<std::string> &keys) {
    Answer a;
    for (const std::string &k : keys) a.entries.push_back({k, 1, "me"});
    return a;
}

// Keys run from prefix + "0" to prefix + (n - 1): numbered("p/", 3) gives p/0, p/1 and p/2.
std::vector<std::string> numbered(const std::string &prefix, int n) {
    std::vector<std::string> keys;
    for (int i = 0; i < n; ++i) keys.push_back(prefix + std::to_string(i));
    return keys;
}

// The progress callback takes two integers and no context pointer, so its reports have to land in
// a global. SetUp clears it before each test, and tests that loop over cases clear it again per
// case.
std::vector<std::pair<int32_t, int32_t>> gReports;
void record(int32_t percent, int32_t total) { gReports.emplace_back(percent, total); }
// The report is recorded before the attempts are switched off, so the object that triggered the
// stop still shows up in gReports.
void stopAttempts(int32_t percent, int32_t total) {
    record(percent, total);
    VREL_RETRY_SIZE = 0;
}

// Allocator hooks that log each requested size and can refuse one chosen size. Everything is
// static because the library takes plain function pointers, which cannot carry an object.
struct Hooks {
    static inline std::vector<size_t> allocs, reallocs;
    // The size whose allocation fails. The default of -1 matches no ordinary request, so nothing
    // is refused.
    static inline int failAllocOfSize = -1;
    static void *alloc(size_t n) {
        // The size is logged before the refusal is decided, so a failed request counts as well.
        allocs.push_back(n);
        return static_cast<int>(n) == failAllocOfSize ? nullptr : std::malloc(n);
    }
    static void *realloc(void *p, size_t n) {
        reallocs.push_back(n);
        return std::realloc(p, n);
    }
    // Clears both logs, then swaps the hooks in. std::free can stay as it is because alloc and
    // realloc hand out C library memory. A test that calls this must put the standard functions
    // back itself.
    static void install(int failSize = -1) {
        allocs.clear();
        reallocs.clear();
        failAllocOfSize = failSize;
        vrelSetMemoryHandle(alloc, realloc, std::free);
    }
};

class CopyTest : public BackendTest {
protected:
    void SetUp() override {
        gReports.clear();
        BackendTest::SetUp();
    }
    // The (source key, destination key) pair of each copy request in the order sent. Retries
    // appear as repeated pairs, since every request counts and not just the successful ones.
    static std::vector<std::pair<std::string, std::string>> copies() {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto &c : ServiceDouble::callsOf(Call::Copy)) out.emplace_back(c.srcKey, c.key);
        return out;
    }
};

TEST_F(CopyTest, DestinationKeysCarryTheSeparatorOnce) {
    std::vector<CopyKeyRow> cases(std::begin(kCopyKeyTable), std::end(kCopyKeyTable));
    // With one "/" cut from each prefix, "logs/" leaves "/a" of the listed key and "backup//"
    // leaves "backup/", which join to "backup//a". Cutting every trailing slash would give
    // "backup/a" instead.
    cases.push_back({"logs/", "backup//", "logs/a", "backup//a"});  // only one trailing "/" goes
    for (const CopyKeyRow &c : cases) {
        SCOPED_TRACE(testing::Message() << c.srcPrefix << " -> " << c.dstPrefix << " : " << c.listed);
        ServiceDouble::reset();
        // Only the listing is queued. Copy requests without a queued answer succeed, and the tests
        // below rely on that too.
        ServiceDouble::queue(Call::List, listing({c.listed}));
        EXPECT_EQ(ossCopy(fs_, c.srcPrefix, fs_, c.dstPrefix, nullptr), 0);
        auto lists = ServiceDouble::callsOf(Call::List);
        // Stops here on a wrong count, because the next check indexes the first element.
        ASSERT_EQ(lists.size(), 1u);
        EXPECT_EQ(lists[0].prefix, c.srcPrefix);
        EXPECT_EQ(copies(), (std::vector<std::pair<std::string, std::string>>{{c.listed, c.destination}}));
    }
}

// The percentage is done * 100 / total in whole numbers: 2 of 3 gives 66, 2 of 7 gives 28 and not
// 29. The last object always comes to 100.
TEST_F(CopyTest, ProgressReportsTruncatedPercentages) {
    struct Case {
        int objects;
        std::vector<int32_t> percents;  // empty: only first and last checked
    } cases[] = {
        {3, {33, 66, 100}},
        {7, {14, 28, 42, 57, 71, 85, 100}},
        {1, {100}},
        {200, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.objects);
        ServiceDouble::reset();
        gReports.clear();
        ServiceDouble::queue(Call::List, listing(numbered("p/", c.objects)));
        EXPECT_EQ(ossCopy(fs_, "p/", fs_, "q/", record), 0);
        EXPECT_EQ(ServiceDouble::callsOf(Call::Copy).size(), static_cast<size_t>(c.objects));
        // One report per copied object. This has to hold before front(), back() and index 1 are
        // used below.
        ASSERT_EQ(gReports.size(), static_cast<size_t>(c.objects));
        for (const auto &r : gReports) EXPECT_EQ(r.second, c.objects);
        if (!c.percents.empty()) {
            std::vector<int32_t> got;
            for (const auto &r : gReports) got.push_back(r.first);
            EXPECT_EQ(got, c.percents);
        } else {
            // With 200 objects the first is half a percent and truncates to 0, and the second is
            // exactly 1. A report of 0 is therefore still sent, not suppressed.
            EXPECT_EQ(gReports.front().first, 0);
            EXPECT_EQ(gReports[1].first, 1);
            EXPECT_EQ(gReports.back().first, 100);
        }
    }
}

TEST_F(CopyTest, AnObjectThatFailsForGoodEndsTheCopy) {
    struct Case {
        const char *name;
        std::vector<Answer> answers;
        int32_t result;
        size_t requests;
        std::vector<int64_t> sleeps;
        std::vector<std::pair<int32_t, int32_t>> reports;
        std::string message;
    } cases[] = {
        {"second refused with 403", {Answer{}, failing(403, "AccessDenied")}, 403, 2, {}, {{33, 3}},
         "Error code 403 : AccessDenied"},
        {"second refused with 400", {Answer{}, failing(400, "InvalidArgument")}, 400, 2, {}, {{33, 3}},
         "Error code 400 : InvalidArgument"},
        {"second fails until the attempts run out",
         {Answer{}, failing(503, "a"), failing(503, "b"), failing(503, "c")}, 503, 4, {100, 200, 300}, {{33, 3}},
         "Error code 503 : c"},
        {"each object counts its attempts afresh",
         {failing(-998, "x"), Answer{}, failing(-998, "y"), Answer{}, Answer{}}, 0, 5, {100, 100},
         {{33, 3}, {66, 3}, {100, 3}}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServiceDouble::reset();
        gReports.clear();
        vrelResetError();
        ServiceDouble::queue(Call::List, listing({"p/a", "p/b", "p/c"}));
        for (const Answer &a : c.answers) ServiceDouble::queue(Call::Copy, a);
        EXPECT_EQ(ossCopy(fs_, "p/", fs_, "q/", record), c.result);
        EXPECT_EQ(ServiceDouble::callsOf(Call::Copy).size(), c.requests);
        EXPECT_EQ(ServiceDouble::sleeps(), c.sleeps);
        EXPECT_EQ(gReports, c.reports);
        EXPECT_EQ(error(), c.message);
        ASSERT_FALSE(copies().empty());
        EXPECT_EQ(copies().back().first, c.result == 0 ? "p/c" : "p/b");
    }
}

// The destination handle differs in endpoint, credentials and token, so a value taken from the
// wrong handle would show. Its bucket is the one thing the request may take from it.
TEST_F(CopyTest, RequestsGoWithTheSourceHandleAndNameTheDestinationBucket) {
    // ossCreateFS takes the bucket fourth and the token fifth.
    OssFileSystem *dst = ossCreateFS("other.example.test", "other-id", "other-secret", "dest-bucket", "tok");
    ASSERT_NE(dst, nullptr);
    ServiceDouble::queue(Call::List, listing({"p/a"}));
    EXPECT_EQ(ossCopy(fs_, "p/", dst, "q/", nullptr), 0);
    EXPECT_EQ(ossFileCopy(fs_, "one", dst, "two"), 0);
    auto calls = ServiceDouble::callsOf(Call::Copy);
    ASSERT_EQ(calls.size(), 2u);
    for (const auto &c : calls) {
        EXPECT_EQ(c.endpoint, "oss.example.test");
        EXPECT_EQ(c.keyId, "key-id");
        EXPECT_EQ(c.secret, "key-secret");
        EXPECT_FALSE(c.hasToken);
        EXPECT_EQ(c.srcBucket, "bucket");
        EXPECT_EQ(c.bucket, "dest-bucket");
        EXPECT_TRUE(c.headers.empty());
    }
    EXPECT_EQ(calls[1].srcKey, "one");
    EXPECT_EQ(calls[1].key, "two");
    EXPECT_EQ(ServiceDouble::callsOf(Call::List)[0].bucket, "bucket");
    EXPECT_EQ(ossCloseFS(dst), 0);
}

// The new keys lie under the source prefix themselves. Because the listing is taken once before
// the first copy, data/old/a is not found and copied again to data/old/old/a.
TEST_F(CopyTest, ADestinationBelowTheSourceCopiesWhatWasListedOnce) {
    ServiceDouble::queue(Call::List, listing({"data/a", "data/b"}));
    EXPECT_EQ(ossCopy(fs_, "data/", fs_, "data/old/", nullptr), 0);
    EXPECT_EQ(copies(), (std::vector<std::pair<std::string, std::string>>{{"data/a", "data/old/a"},
                                                                          {"data/b", "data/old/b"}}));
    EXPECT_EQ(ServiceDouble::callsOf(Call::List).size(), 1u);
}

// One key buffer serves the copy: allocated for the first key, reallocated to exactly
// the need of a longer one, and kept for shorter ones.
TEST_F(CopyTest, TheKeyBufferGrowsOnlyForLongerKeys) {
    // The four keys need 15, 54, 15 and 34 bytes (3 + 10 + 2, + 41, + 2, + 21). Only the second
    // exceeds what the buffer already has, so one reallocation is expected.
    const std::string longer = "p/" + std::string(40, 'x');
    ServiceDouble::queue(Call::List, listing({"p/a", longer, "p/b", "p/" + std::string(20, 'y')}));
    Hooks::install();
    EXPECT_EQ(ossCopy(fs_, "p/", fs_, "dst/", nullptr), 0);
    const auto reallocs = Hooks::reallocs;
    // The hooks are process-wide, so they go back before the checks and do not outlast the test.
    vrelSetMemoryHandle(std::malloc, std::realloc, std::free);
    // stem "dst" (3) + 10 + the rest after the cut ("/" + name).
    EXPECT_EQ(reallocs, (std::vector<size_t>{3 + 10 + 41}));
    EXPECT_EQ(copies()[1].second, "dst/" + std::string(40, 'x'));
    EXPECT_EQ(copies()[3].second, "dst/" + std::string(20, 'y'));
}

// Each failure is picked by its exact size: 5 is "dst/" with its terminator, 15 is the buffer for
// the first key. The number of List requests then proves which step failed, the first before the
// listing and the second after it.
TEST_F(CopyTest, OutOfMemoryStopsTheCopyWithENOMEM) {
    struct Case {
        const char *name;
        int failSize;
        size_t lists;
    } cases[] = {
        {"the copy of the destination prefix", 5, 0},
        {"the first key's buffer", 3 + 10 + 2, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServiceDouble::reset();
        vrelResetError();
        ServiceDouble::queue(Call::List, listing({"p/a"}));
        Hooks::install(c.failSize);
        EXPECT_EQ(ossCopy(fs_, "p/", fs_, "dst/", record), 12);
        vrelSetMemoryHandle(std::malloc, std::realloc, std::free);
        EXPECT_EQ(error(), "Out of memory");
        EXPECT_EQ(ServiceDouble::callsOf(Call::List).size(), c.lists);
        EXPECT_TRUE(ServiceDouble::callsOf(Call::Copy).empty());
        EXPECT_TRUE(gReports.empty());
    }
}

TEST_F(CopyTest, SingleObjectCopyRetriesLeaveNoMessageOnceItSucceeds) {
    ServiceDouble::queue(Call::Copy, failing(-998, "connection reset"));
    EXPECT_EQ(ossFileCopy(fs_, "a", fs_, "b"), 0);
    EXPECT_EQ(ServiceDouble::callsOf(Call::Copy).size(), 2u);
    EXPECT_EQ(ServiceDouble::sleeps(), (std::vector<int64_t>{100}));
    EXPECT_EQ(error(), "");

    ServiceDouble::reset();
    vrelResetError();
    ServiceDouble::queue(Call::Copy, failing(404, "NoSuchKey"));
    EXPECT_EQ(ossFileCopy(fs_, "a", fs_, "b"), 404);
    EXPECT_EQ(ServiceDouble::callsOf(Call::Copy).size(), 1u);
    EXPECT_TRUE(ServiceDouble::sleeps().empty());
    EXPECT_EQ(error(), "Error code 404 : NoSuchKey");
}

TEST_F(CopyTest, RefusedArgumentsSendNothing) {
    struct Case {
        const char *name;
        OssFileSystem *src;
        const char *srcKey;
        OssFileSystem *dst;
        const char *dstKey;
    } cases[] = {
        {"no source handle", nullptr, "a", fs_, "b"},
        {"no source key", fs_, nullptr, fs_, "b"},
        {"no destination handle", fs_, "a", nullptr, "b"},
        {"no destination key", fs_, "a", fs_, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vrelResetError();
        EXPECT_EQ(ossFileCopy(c.src, c.srcKey, c.dst, c.dstKey), 22);
        EXPECT_EQ(error(), "Invalid Argument.");
        // A marker no call would produce. It must survive, since a refused copy has no service
        // status to hand back.
        int32_t status = 77;
        EXPECT_EQ(_ossCopy(c.src, c.srcKey, c.dst, c.dstKey, &status), 22);
        EXPECT_EQ(status, 77);
    }
    // A prefix copy without a destination prefix has no keys to make: nothing is listed.
    vrelResetError();
    EXPECT_EQ(ossCopy(fs_, "p/", fs_, nullptr, record), 22);
    EXPECT_EQ(error(), "Invalid Argument.");
    // Without a source prefix the listing refuses, and the copy has nothing to do.
    vrelResetError();
    // The refusal shows only in the last error. The result is 0, the same as for a prefix under
    // which nothing was found.
    EXPECT_EQ(ossCopy(fs_, nullptr, fs_, "q/", record), 0);
    EXPECT_EQ(error(), "Invalid Argument.");
    // The double is not reset anywhere in this test, so these checks cover every call above, the
    // loop included.
    EXPECT_TRUE(ServiceDouble::calls().empty());
    EXPECT_TRUE(ServiceDouble::sleeps().empty());
    EXPECT_TRUE(gReports.empty());
}

// A failed listing also returns 0, so a caller can tell it from an empty prefix only by the last
// error.
TEST_F(CopyTest, NothingListedOrAFailedListingCopiesNothing) {
    struct Case {
        const char *name;
        Answer list;
        std::string message;
    } cases[] = {
        {"no object", listing({}), ""},
        {"listing refused", failing(403, "AccessDenied"), "Error code 403 : AccessDenied"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServiceDouble::reset();
        vrelResetError();
        ServiceDouble::queue(Call::List, c.list);
        EXPECT_EQ(ossCopy(fs_, "p/", fs_, "q/", record), 0);
        EXPECT_TRUE(ServiceDouble::callsOf(Call::Copy).empty());
        EXPECT_TRUE(gReports.empty());
        EXPECT_EQ(error(), c.message);
    }
}

// The attempt count is looked at before the arguments: a missing destination, refused with 22
// elsewhere, gives 0 and no message here.
TEST_F(CopyTest, NoAttemptsMeansNoRequests) {
    VREL_RETRY_SIZE = 0;
    EXPECT_EQ(ossCopy(fs_, "p/", fs_, "q/", record), 0);
    EXPECT_EQ(ossCopy(fs_, "p/", fs_, nullptr, record), 0);
    EXPECT_EQ(ossFileCopy(fs_, "a", fs_, nullptr), 0);
    EXPECT_TRUE(ServiceDouble::calls().empty());
    EXPECT_EQ(error(), "");
}

// Switching attempts off from the callback stops the copy before the next object, with
// the nothing-done result: no further request, no further report.
TEST_F(CopyTest, AttemptsSwitchedOffDuringTheCopyStopIt) {
    ServiceDouble::queue(Call::List, listing({"p/a", "p/b", "p/c"}));
    // The listing and p/a go through with attempts still on. The callback then runs, and the count
    // is read again before p/b, so the total of 3 is reported although only one object was copied.
    EXPECT_EQ(ossCopy(fs_, "p/", fs_, "q/", stopAttempts), 0);
    EXPECT_EQ(copies(), (std::vector<std::pair<std::string, std::string>>{{"p/a", "q/a"}}));
    EXPECT_EQ(gReports, (std::vector<std::pair<int32_t, int32_t>>{{33, 3}}));
    EXPECT_EQ(error(), "");
}

}  // namespace
