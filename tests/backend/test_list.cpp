// Listings, sizes and counts of unnamed keys over the service double: the pages asked for, the records built from
// them, retries that start over, and what a misbehaving service cannot make them do.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "oss/backend.h"
#include "support/backend_fixture.h"
#include "support/service_double.h"
#include "vrel.h"

namespace {

using vrel::testing::Answer;
using vrel::testing::BackendTest;
using vrel::testing::Call;
using vrel::testing::CountingHooks;
using vrel::testing::failing;
using vrel::testing::ListEntry;
using vrel::testing::ServiceDouble;

// Pads the number to five digits, so these keys have one length and sort in number order: 7 gives
// logs/obj00007.
std::string keyOf(int i) {
    char key[32];
    std::snprintf(key, sizeof key, "logs/obj%05d", i);
    return key;
}

// Objects [from, to) as one page; truncated pages point at their last key.
Answer page(int from, int to, bool truncated) {
    // Entry i has size i and the owner text "owner" plus i, so a test can work out the expected
    // fields from the index alone. A truncated page needs at least one entry, since its marker is
    // the key of to - 1: page(0, 999, true) ends at object 998 and points there.
    Answer a;
    for (int i = from; i < to; ++i) a.entries.push_back({keyOf(i), i, "owner" + std::to_string(i)});
    a.truncated = truncated;
    if (truncated) a.nextMarker = keyOf(to - 1);
    return a;
}

class ListTest : public BackendTest {
protected:
    static std::vector<int> maxRets() {
        std::vector<int> out;
        for (const auto &c : ServiceDouble::callsOf(Call::List)) out.push_back(c.maxRet);
        return out;
    }
    static std::vector<std::string> markers() {
        std::vector<std::string> out;
        for (const auto &c : ServiceDouble::callsOf(Call::List)) out.push_back(c.marker);
        return out;
    }
    // Starts a case of a table afresh, with its pages queued.
    static void startCase(const std::vector<Answer> &answers) {
        ServiceDouble::reset();
        vrelResetError();
        for (const Answer &a : answers) ServiceDouble::queue(Call::List, a);
    }
    // The listing asked for full pages, after these markers in turn.
    static void expectFullPages(const std::vector<std::string> &marks) {
        EXPECT_EQ(markers(), marks);
        EXPECT_EQ(maxRets(), std::vector<int>(marks.size(), 999));
    }
};

// The service sends pages of the sizes asked for; the table states what is asked.
TEST_F(ListTest, PagesAskForNoMoreThanNeeded) {
    // countIn is the maximum when positive; 0 and negative values mean no maximum. A request asks
    // for the smaller of 999 and what is still wanted: for 1,500 the first page asks for 999 and
    // the second for 1,500 - 999 = 501.
    struct Case {
        const char *name;
        int objects;
        int32_t countIn;
        std::vector<int> pageSizes;  // what the service sends, page by page
        std::vector<int> asked;
        int32_t countOut;
    } cases[] = {
        {"2,500 objects, no maximum", 2500, 0, {999, 999, 502}, {999, 999, 999}, 2500},
        {"2,500 objects, negative count", 2500, -1, {999, 999, 502}, {999, 999, 999}, 2500},
        {"maximum of 1,500 on 3,000", 3000, 1500, {999, 501}, {999, 501}, 1500},
        {"maximum of 5 on 10", 10, 5, {5}, {5}, 5},
        {"maximum of 100 on 3", 3, 100, {3}, {100}, 3},
        {"exactly one page", 999, 0, {999}, {999}, 999},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServiceDouble::reset();
        int from = 0;
        std::vector<std::string> expectedMarkers = {""};
        for (int size : c.pageSizes) {
            // Judged by the objects that exist, not by the maximum. With 1,500 wanted of 3,000,
            // the last page still says there is more, so the listing must stop because the maximum
            // is reached.
            const bool more = from + size < c.objects;
            ServiceDouble::queue(Call::List, page(from, from + size, more));
            from += size;
            expectedMarkers.push_back(keyOf(from - 1));
        }
        // The loop adds the last key of each page, but no request follows the final one, so the
        // surplus entry is cut. For pages of 999, 999 and 502 the markers are the empty text, key
        // 998 and key 1997.
        expectedMarkers.resize(c.pageSizes.size());
        int32_t count = c.countIn;
        VrelFileInfo *list = ossListDirectoryEx(fs_, "logs/", &count, VREL_LIST_NAME);
        ASSERT_EQ(count, c.countOut);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(maxRets(), c.asked);
        EXPECT_EQ(markers(), expectedMarkers);
        for (int i = 0; i < count; ++i) ASSERT_STREQ(list[i].name, keyOf(i).c_str());
        for (const auto &call : ServiceDouble::callsOf(Call::List)) {
            EXPECT_EQ(call.prefix, "logs/");
            EXPECT_EQ(call.bucket, "bucket");
        }
        vrelFreeFileInfo(list, count);
    }
}

TEST_F(ListTest, OnlyTheFieldsAskedForAreFilled) {
    // The flags choose the fields one by one. With 0, or with 0x8, which selects none of these
    // three, the records are still counted and returned, with null texts and size 0.
    struct Case {
        int32_t flags;
        bool name, owner, size;
    } cases[] = {
        {0, false, false, false},
        {VREL_LIST_NAME, true, false, false},
        {VREL_LIST_OWNER, false, true, false},
        {VREL_LIST_SIZE, false, false, true},
        {VREL_LIST_NAME | VREL_LIST_SIZE, true, false, true},
        {0xffff, true, true, true},
        {0x8, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        // Starts at object 1, whose size is 1, so that a size of 0 can only mean a field not
        // filled.
        ServiceDouble::queue(Call::List, page(1, 4, false));
        int32_t count = 0;
        VrelFileInfo *list = ossListDirectoryEx(fs_, "logs/", &count, c.flags);
        ASSERT_EQ(count, 3);
        ASSERT_NE(list, nullptr);
        for (int i = 0; i < 3; ++i) {
            const int n = i + 1;
            if (c.name) {
                EXPECT_STREQ(list[i].name, keyOf(n).c_str());
            } else {
                EXPECT_EQ(list[i].name, nullptr);
            }
            if (c.owner) {
                EXPECT_EQ(std::string(list[i].owner), "owner" + std::to_string(n));
            } else {
                EXPECT_EQ(list[i].owner, nullptr);
            }
            EXPECT_EQ(list[i].size, c.size ? n : 0);
        }
        vrelFreeFileInfo(list, count);
    }
    // ossListDirectory asks for all three.
    ServiceDouble::queue(Call::List, page(7, 8, false));
    int32_t count = 0;
    VrelFileInfo *list = ossListDirectory(fs_, "logs/", &count);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(list[0].name, keyOf(7).c_str());
    EXPECT_STREQ(list[0].owner, "owner7");
    EXPECT_EQ(list[0].size, 7);
    vrelFreeFileInfo(list, count);
}

// Records come from an allocator that fills them with a pattern, so a reserved word the
// listing did not set shows as the pattern.
void *patternedAlloc(size_t size) {
    void *p = std::malloc(size);
    if (p != nullptr) std::memset(p, 0xAB, size);
    return p;
}
constexpr uint64_t kUntouched = 0xABABABABABABABABull;

TEST_F(ListTest, TimesFillTheReservedWordOnlyWithTheirFlag) {
    const uint64_t when = 1798219199;  // 2026-12-25T17:19:59Z
    // A readable time gives seconds since 1970 in UTC, with fractions dropped and the offset taken
    // off: 18:19:59 at +01:00 and 15:49:59 at -01:30 are both 17:19:59. Texts that break the form,
    // lack a zone or name an impossible date give 0, and so does a time before 1970, rather than a
    // negative number.
    struct Case {
        const char *lastModified;
        uint64_t reserved;
    } texts[] = {
        {"2026-12-25T17:19:59.000Z", when},
        {"2026-12-25T17:19:59Z", when},
        {"2026-12-25T17:19:59.123456Z", when},
        {"2026-12-25T18:19:59.000+01:00", when},
        {"2026-12-25T15:49:59-01:30", when},
        {"1970-01-01T00:00:01.000Z", 1},
        {"", 0},
        {"yesterday", 0},
        {"2026-12-25 17:19:59.000Z", 0},
        {"2026-12-25T17:19:59.000", 0},
        {"2026-12-25T17:19:59.Z", 0},
        {"2026-02-29T00:00:00.000Z", 0},
        {"2026-12-25T24:00:00.000Z", 0},
        {"1969-12-31T23:59:59.000Z", 0},
        {"2026-12-25T17:19:59.000Z trailing", 0},
    };
    Answer listing;
    for (const Case &t : texts) listing.entries.push_back({"t/k", 5, "me", t.lastModified});
    const int32_t n = static_cast<int32_t>(listing.entries.size());
    // 0xffff does not include the time's flag, so a caller that uses it to mean all fields gets
    // the reserved word as the allocator left it. The time's flag alone fills no names.
    struct FlagCase {
        int32_t flags;
        bool times, names;
    } flagCases[] = {
        {VREL_LIST_MTIME, true, false},
        {0xffff | VREL_LIST_MTIME, true, true},
        {0xffff, false, true},
        {VREL_LIST_NAME, false, true},
    };
    ASSERT_EQ(vrelSetMemoryHandle(patternedAlloc, std::realloc, std::free), 0);
    for (const FlagCase &f : flagCases) {
        SCOPED_TRACE(f.flags);
        ServiceDouble::queue(Call::List, listing);
        int32_t count = 0;
        VrelFileInfo *list = ossListDirectoryEx(fs_, "t/", &count, f.flags);
        ASSERT_EQ(count, n);
        for (int32_t i = 0; i < n; ++i) {
            SCOPED_TRACE(texts[i].lastModified);
            EXPECT_EQ(list[i].reserved, f.times ? texts[i].reserved : kUntouched);
            EXPECT_EQ(list[i].name != nullptr, f.names);
        }
        vrelFreeFileInfo(list, count);
    }
    // ossListDirectory passes the fields below the time's flag.
    ServiceDouble::queue(Call::List, listing);
    int32_t count = 0;
    VrelFileInfo *list = ossListDirectory(fs_, "t/", &count);
    ASSERT_EQ(count, n);
    EXPECT_EQ(list[0].reserved, kUntouched);
    EXPECT_EQ(list[0].size, 5);
    vrelFreeFileInfo(list, count);
}

TEST_F(ListTest, EmptyPrefixAndDirectoryMarkersAreListedAsGiven) {
    // The service sends an object with an empty key and a zero-sized dir/ entry, and neither is
    // dropped. The empty prefix is passed on as it is, while a null prefix is refused.
    Answer a;
    a.entries = {{"", 0, ""}, {"dir/", 0, "me"}, {"dir/a", 12, "me"}};
    ServiceDouble::queue(Call::List, a);
    int32_t count = 0;
    VrelFileInfo *list = ossListDirectory(fs_, "", &count);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(list[0].name, "");
    EXPECT_STREQ(list[1].name, "dir/");
    EXPECT_EQ(list[2].size, 12);
    EXPECT_EQ(ServiceDouble::callsOf(Call::List)[0].prefix, "");
    vrelFreeFileInfo(list, count);
}

TEST_F(ListTest, NothingFoundIsNullWithCountZeroAndNoMessage) {
    CountingHooks::install(-1);
    int32_t count = 42;
    EXPECT_EQ(ossListDirectory(fs_, "none/", &count), nullptr);
    EXPECT_EQ(count, 0);
    // The empty message is what separates an empty result from a failed one, as both are NULL with
    // a count of 0.
    EXPECT_EQ(error(), "");
    EXPECT_EQ(CountingHooks::allocs, CountingHooks::frees);  // no array left behind
    EXPECT_EQ(ServiceDouble::callsOf(Call::List).size(), 1u);
}

TEST_F(ListTest, FailedPagesReleaseWhatTheyGatheredAndStartOver) {
    struct Case {
        const char *name;
        std::vector<Answer> answers;
        int32_t countIn;
        int32_t countOut;  // 0: NULL expected
        std::vector<int> asked;
        std::vector<std::string> marks;
        std::vector<int64_t> sleeps;
        std::string message;
    } cases[] = {
        {"403 on the first page", {failing(403, "AccessDenied")}, 0, 0, {999}, {""}, {}, "Error code 403 : AccessDenied"},
        {"503 on the second page, then a whole listing",
         {page(0, 999, true), failing(503, "SlowDown"), page(0, 999, true), page(999, 1200, false)}, 0, 1200,
         {999, 999, 999, 999}, {"", keyOf(998), "", keyOf(998)}, {100}, ""},
        {"a maximum survives a retry", {failing(500, "oops"), page(0, 15, true)}, 10, 10, {10, 10}, {"", ""}, {100}, ""},
        {"503 every time", {failing(503, "a"), failing(503, "b"), failing(503, "c")}, 0, 0, {999, 999, 999},
         {"", "", ""}, {100, 200, 300}, "Error code 503 : c"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServiceDouble::reset();
        vrelResetError();
        for (const Answer &a : c.answers) ServiceDouble::queue(Call::List, a);
        int32_t count = c.countIn;
        VrelFileInfo *list = ossListDirectoryEx(fs_, "logs/", &count, VREL_LIST_NAME);
        EXPECT_EQ(count, c.countOut);
        EXPECT_EQ(list == nullptr, c.countOut == 0);
        for (int i = 0; i < count; ++i) ASSERT_STREQ(list[i].name, keyOf(i).c_str());
        EXPECT_EQ(maxRets(), c.asked);
        EXPECT_EQ(markers(), c.marks);
        EXPECT_EQ(ServiceDouble::sleeps(), c.sleeps);
        EXPECT_EQ(error(), c.message);
        vrelFreeFileInfo(list, count);
    }
}

TEST_F(ListTest, InvalidArgumentsAndNoAttempts) {
    int32_t count = 7;
    EXPECT_EQ(ossListDirectoryEx(nullptr, "p", &count, 1), nullptr);
    EXPECT_EQ(error(), "Invalid Argument.");
    vrelResetError();
    EXPECT_EQ(ossListDirectoryEx(fs_, nullptr, &count, 1), nullptr);
    EXPECT_EQ(error(), "Invalid Argument.");
    vrelResetError();
    EXPECT_EQ(ossListDirectory(fs_, "p", nullptr), nullptr);
    EXPECT_EQ(error(), "Invalid Argument.");
    EXPECT_EQ(count, 7);
    // With no attempts nothing is checked either: the null prefix below gives NULL but no message.
    VREL_RETRY_SIZE = 0;
    vrelResetError();
    EXPECT_EQ(ossListDirectoryEx(fs_, nullptr, &count, 1), nullptr);
    EXPECT_EQ(ossListDirectory(fs_, "p", &count), nullptr);
    EXPECT_EQ(ossObjectSize(fs_, "p", &count), 0);
    EXPECT_EQ(count, 0);  // ossObjectSize always reports its count
    EXPECT_EQ(error(), "");
    EXPECT_TRUE(ServiceDouble::calls().empty());
    EXPECT_TRUE(ServiceDouble::sleeps().empty());
}

// A service that sends more entries than asked for, or keeps saying "truncated" without
// moving on, can neither overrun the array nor keep the listing going forever.
TEST_F(ListTest, AMisbehavingServiceCannotOverrunOrStallTheListing) {
    // The request asks for 999 and the service sends 1,500. The surplus is dropped, so object 998
    // is the last one kept.
    ServiceDouble::queue(Call::List, page(0, 1500, false));
    int32_t count = 0;
    VrelFileInfo *list = ossListDirectoryEx(fs_, "logs/", &count, VREL_LIST_NAME | VREL_LIST_OWNER);
    EXPECT_EQ(count, 999);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list[998].name, keyOf(998).c_str());
    vrelFreeFileInfo(list, count);

    // Object 2 is the marker the second request was sent with, so getting it back means no
    // progress, as does an empty marker. The listing then ends as if complete and keeps the 3 + 2
    // = 5 records instead of failing.
    struct Case {
        const char *name;
        std::string nextMarker;
    } cases[] = {{"no next marker", ""}, {"the same marker again", keyOf(2)}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServiceDouble::reset();
        ServiceDouble::queue(Call::List, page(0, 3, true));
        Answer stuck = page(3, 5, true);
        stuck.nextMarker = c.nextMarker;
        ServiceDouble::queue(Call::List, stuck);
        count = 0;
        list = ossListDirectoryEx(fs_, "logs/", &count, VREL_LIST_NAME);
        EXPECT_EQ(count, 5);
        EXPECT_EQ(markers(), (std::vector<std::string>{"", keyOf(2)}));
        EXPECT_EQ(ServiceDouble::callsOf(Call::List).size(), 2u);
        vrelFreeFileInfo(list, count);
    }
}

TEST_F(ListTest, ObjectSizeAddsFullSizesAndCountsEveryObject) {
    // Entries of size 0 add nothing to the total but do count as objects. 2147483648 is one more
    // than a signed 32-bit number can hold, so a sum kept in 32 bits would go wrong at the fourth
    // entry.
    Answer a;
    a.entries = {{"d/", 0, "me"}, {"d/empty", 0, "me"}, {"d/small", 10, "me"},
                 {"d/two-gib", 2147483648, "me"}, {"d/huge", 5000000000, "me"}};
    const int64_t total = 10 + 2147483648LL + 5000000000LL;
    ServiceDouble::queue(Call::List, a);
    EXPECT_EQ(ossObjectSize(fs_, "d/", nullptr), total);
    ServiceDouble::queue(Call::List, a);
    int32_t count = -5;
    EXPECT_EQ(ossObjectSize(fs_, "d/", &count), total);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(ServiceDouble::callsOf(Call::List)[1].maxRet, 999);

    // The 32-bit size of a record holds the largest value it can for such objects.
    ServiceDouble::queue(Call::List, a);
    count = 0;
    VrelFileInfo *list = ossListDirectoryEx(fs_, "d/", &count, VREL_LIST_SIZE);
    ASSERT_EQ(count, 5);
    EXPECT_EQ(list[2].size, 10);
    EXPECT_EQ(list[3].size, INT32_MAX);
    EXPECT_EQ(list[4].size, INT32_MAX);
    vrelFreeFileInfo(list, count);

    // Sizes over several pages are all added.
    ServiceDouble::queue(Call::List, page(0, 999, true));
    ServiceDouble::queue(Call::List, page(999, 1001, false));
    // The count still holds 5 from the listing above. All 1,001 objects are summed all the same,
    // so ossObjectSize does not read it as a maximum. The sizes run from 0 to 1000, which gives
    // 500,500.
    EXPECT_EQ(ossObjectSize(fs_, "logs/", &count), 1000LL * 1001 / 2);
    EXPECT_EQ(count, 1001);
}

TEST_F(ListTest, ObjectSizeOfAFailedListingIsZeroWithTheMessage) {
    ServiceDouble::queue(Call::List, failing(403, "AccessDenied"));
    int32_t count = 9;
    EXPECT_EQ(ossObjectSize(fs_, "d/", &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(error(), "Error code 403 : AccessDenied");
    vrelResetError();
    count = 9;
    // A null prefix sets the count to 0 here, while ossListDirectoryEx leaves it alone on the same
    // refusal.
    EXPECT_EQ(ossObjectSize(fs_, nullptr, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(error(), "Invalid Argument.");
}

// A page failing after others were summed: the failed attempt's sizes and count are
// forgotten, so a retried listing counts each object once and a failed one gives 0.
TEST_F(ListTest, ObjectSizeOfAPageFailingMidWay) {
    struct Case {
        const char *name;
        std::vector<Answer> answers;
        int64_t total;
        int32_t count;
        std::vector<std::string> marks;
        std::string message;
    } cases[] = {
        {"503 on the second page, then a whole listing",
         {page(0, 999, true), failing(503, "SlowDown"), page(0, 999, true), page(999, 1200, false)},
         1199LL * 1200 / 2, 1200, {"", keyOf(998), "", keyOf(998)}, ""},
        {"403 on the third page",
         {page(0, 999, true), page(999, 1998, true), failing(403, "AccessDenied")}, 0, 0,
         {"", keyOf(998), keyOf(1997)}, "Error code 403 : AccessDenied"},
        {"503 on the second page every time",
         {page(0, 999, true), failing(503, "a"), page(0, 999, true), failing(503, "b"), page(0, 999, true),
          failing(503, "c")},
         0, 0, {"", keyOf(998), "", keyOf(998), "", keyOf(998)}, "Error code 503 : c"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        startCase(c.answers);
        int32_t count = 77;
        EXPECT_EQ(ossObjectSize(fs_, "logs/", &count), c.total);
        EXPECT_EQ(count, c.count);
        expectFullPages(c.marks);
        EXPECT_EQ(error(), c.message);
    }
}

// A page that says how many entries it left out (keys holding a NUL byte).
Answer leaving(Answer a, int leftOut) {
    a.leftOut = leftOut;
    return a;
}

// The keys no listing hands out, counted over every page of a flat listing of the prefix
// as given; a failed attempt's count is forgotten, so a retried listing counts each key
// once and a failed one gives its status, count 0 and the message.
TEST_F(ListTest, CountUnnamedKeysAddsWhatEveryPageLeftOut) {
    struct Case {
        const char *name;
        std::vector<Answer> answers;
        int32_t result;
        int64_t count;
        std::vector<std::string> marks;
        std::string message;
    } cases[] = {
        {"none left out", {page(0, 3, false)}, 0, 0, {""}, ""},
        {"left out on two pages", {leaving(page(0, 999, true), 2), leaving(page(999, 1000, false), 3)}, 0, 5,
         {"", keyOf(998)}, ""},
        {"a page of nothing but keys left out", {leaving(Answer{}, 4)}, 0, 4, {""}, ""},
        {"503 on the second page, then a whole listing",
         {leaving(page(0, 999, true), 2), failing(503, "SlowDown"), leaving(page(0, 999, true), 2),
          leaving(page(999, 1000, false), 1)},
         0, 3, {"", keyOf(998), "", keyOf(998)}, ""},
        {"403 on the second page", {leaving(page(0, 999, true), 2), failing(403, "AccessDenied")}, 403, 0,
         {"", keyOf(998)}, "Error code 403 : AccessDenied"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        startCase(c.answers);
        int64_t count = 77;
        EXPECT_EQ(vrelCountUnnamedKeys(fs_, "logs/", &count), c.result);
        EXPECT_EQ(count, c.count);
        expectFullPages(c.marks);
        for (const auto &call : ServiceDouble::callsOf(Call::List)) {
            EXPECT_EQ(call.prefix, "logs/");
            EXPECT_EQ(call.delimiter, "");  // flat: keys at any depth
            EXPECT_EQ(call.fields, 0);      // no text of an entry is needed
        }
        EXPECT_EQ(error(), c.message);
    }
}

TEST_F(ListTest, CountUnnamedKeysRefusesWhatItCannotUseAndSendsNothingWithoutAttempts) {
    int64_t count = 7;
    EXPECT_EQ(vrelCountUnnamedKeys(fs_, nullptr, &count), 22);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(error(), "Invalid Argument.");
    vrelResetError();
    EXPECT_EQ(vrelCountUnnamedKeys(fs_, "p/", nullptr), 22);
    EXPECT_EQ(error(), "Invalid Argument.");
    EXPECT_TRUE(ServiceDouble::calls().empty());
    VREL_RETRY_SIZE = 0;
    vrelResetError();
    count = 7;
    ServiceDouble::queue(Call::List, leaving(Answer{}, 4));
    EXPECT_EQ(vrelCountUnnamedKeys(fs_, "p/", &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(error(), "");
    EXPECT_TRUE(ServiceDouble::calls().empty());
}

TEST_F(ListTest, FreeFileInfoReleasesTheTextsOfTheCountedRecordsAndTheArray) {
    vrelFreeFileInfo(nullptr, 5);
    CountingHooks::install(-1);
    auto *array = static_cast<VrelFileInfo *>(VREL_ALLOC(2 * sizeof(VrelFileInfo)));
    array[0] = {vrelStringDump("a"), 0, 1, vrelStringDump("o")};
    array[1] = {vrelStringDump("b"), 0, 2, nullptr};
    char *keptName = array[0].name;
    char *keptOwner = array[0].owner;
    char *keptOther = array[1].name;
    // A count of 0 frees the array and none of the texts, so a count that is too small leaks them.
    // The pointers were saved above because the array can't be read after this.
    vrelFreeFileInfo(array, 0);
    EXPECT_EQ(CountingHooks::frees, 1);
    std::free(keptName);
    std::free(keptOwner);
    std::free(keptOther);

    array = static_cast<VrelFileInfo *>(VREL_ALLOC(2 * sizeof(VrelFileInfo)));
    array[0] = {vrelStringDump("a"), 0, 1, vrelStringDump("o")};
    array[1] = {nullptr, 0, 2, nullptr};
    CountingHooks::frees = 0;
    vrelFreeFileInfo(array, 2);
    // The name and owner of the first record, and the array. The null texts of the second are not
    // handed to the free hook.
    EXPECT_EQ(CountingHooks::frees, 3);
}

// Every allocation of a two-page listing failing in turn: NULL, count 0, the message,
// and nothing leaked.
TEST_F(ListTest, AllocationFailuresGiveNullAndLeakNothing) {
    // The names and owners of four records take eight texts besides the array, so the early rounds
    // each fail at a different allocation. A failFrom beyond what the listing needs lets it
    // succeed, which the else branch covers.
    for (int failFrom = 0; failFrom < 12; ++failFrom) {
        SCOPED_TRACE(failFrom);
        ServiceDouble::reset();
        vrelResetError();
        ServiceDouble::queue(Call::List, page(0, 2, true));
        ServiceDouble::queue(Call::List, page(2, 4, false));
        CountingHooks::install(failFrom);
        int32_t count = 0;
        VrelFileInfo *list = ossListDirectoryEx(fs_, "logs/", &count, VREL_LIST_NAME | VREL_LIST_OWNER);
        const int made = CountingHooks::allocs + CountingHooks::reallocs;
        vrelSetMemoryHandle(std::malloc, std::realloc, std::free);
        // Failed calls are counted too. At failFrom 0 the first call fails and made is at least 1,
        // so a failure is expected; a listing that needs no more than failFrom calls does not meet
        // the failing one.
        if (made > failFrom) {
            EXPECT_EQ(list, nullptr);
            EXPECT_EQ(count, 0);
            EXPECT_EQ(error(), "Out of memory");
            // Lack of memory is not waited out and tried again, unlike a 503.
            EXPECT_TRUE(ServiceDouble::sleeps().empty());
        } else {
            ASSERT_EQ(count, 4);
            vrelFreeFileInfo(list, count);
        }
    }
}

}  // namespace
