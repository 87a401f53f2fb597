// One-level listings over the service double: the delimiter and markers each page is
// asked with, keys and common prefixes merged into entries of two kinds, the directory's
// own marker left out, the page form's markers (a C text that always continues the walk),
// and the attempts and results the flat listing has.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
using vrel::testing::ServiceDouble;

constexpr int32_t kAll = VREL_LIST_NAME | VREL_LIST_OWNER | VREL_LIST_SIZE | VREL_LIST_MTIME;

// A page of objects and common prefixes, as the service orders each; a truncated one
// names the given next marker.
Answer levelPage(std::vector<std::string> keys, std::vector<std::string> prefixes, std::string next = {}) {
    Answer a;
    for (const std::string &k : keys) a.entries.push_back({k, static_cast<int64_t>(k.size()) << 32, "own-" + k,
                                                           "2026-12-22T17:30:00.000Z"});
    a.commonPrefixes = std::move(prefixes);
    a.truncated = !next.empty();
    a.nextMarker = std::move(next);
    return a;
}

// "o:" an object, "d:" a directory, then the name.
std::vector<std::string> shown(const VrelDirEntry *entries, int32_t count) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < count; ++i)
        out.push_back(std::string(entries[i].kind == VREL_ENTRY_DIRECTORY ? "d:" : "o:") +
                      (entries[i].name != nullptr ? entries[i].name : "(none)"));
    return out;
}

// The marker a page form handed out against the one expected (nullptr: none).
void expectNext(const char *next, const char *expected) {
    if (expected == nullptr) {
        EXPECT_EQ(next, nullptr);
    } else {
        EXPECT_STREQ(next, expected);
    }
}

class ListLevelTest : public BackendTest {
protected:
    // A fresh double answering these pages in turn, a clear last error, and allocations
    // counted from here on.
    static void script(const std::vector<Answer> &answers) {
        ServiceDouble::reset();
        vrelResetError();
        CountingHooks::install(-1);
        for (const Answer &a : answers) ServiceDouble::queue(Call::List, a);
    }
    static std::vector<std::string> markers() {
        std::vector<std::string> out;
        for (const auto &c : ServiceDouble::callsOf(Call::List)) out.push_back(c.marker);
        return out;
    }
    static std::vector<int> maxRets() {
        std::vector<int> out;
        for (const auto &c : ServiceDouble::callsOf(Call::List)) out.push_back(c.maxRet);
        return out;
    }
};

// Every page asks with the delimiter and the marker the last one gave; the entries come
// merged in byte order, the directory's own marker left out.
TEST_F(ListLevelTest, PagesMergeKeysAndDirectoriesInByteOrder) {
    ServiceDouble::queue(Call::List, levelPage({"d/", "d/a.txt", "d/c.txt"}, {"d/b/", "d/d/"}, "d/d/"));
    ServiceDouble::queue(Call::List, levelPage({"d/e"}, {"d/f/"}));
    int32_t count = 0;
    VrelDirEntry *list = ossListLevel(fs_, "d/", &count, VREL_LIST_NAME);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(shown(list, count),
              (std::vector<std::string>{"o:d/a.txt", "d:d/b/", "o:d/c.txt", "d:d/d/", "o:d/e", "d:d/f/"}));
    EXPECT_EQ(markers(), (std::vector<std::string>{"", "d/d/"}));
    EXPECT_EQ(maxRets(), (std::vector<int>{999, 999}));
    for (const auto &c : ServiceDouble::callsOf(Call::List)) {
        EXPECT_EQ(c.delimiter, "/");
        EXPECT_EQ(c.prefix, "d/");
        EXPECT_NE(c.fields & OSS_LIST_KEY, 0) << "keys are needed to merge, whatever the flags";
    }
    EXPECT_EQ(error(), "");
    vrelFreeDirEntries(list, count);

    // A prefix without "/" is used as given; a key equal to it is an entry there.
    ServiceDouble::reset();
    ServiceDouble::queue(Call::List, levelPage({"d", "da"}, {"d/"}));
    count = 0;
    list = ossListLevel(fs_, "d", &count, VREL_LIST_NAME);
    EXPECT_EQ(shown(list, count), (std::vector<std::string>{"o:d", "d:d/", "o:da"}));
    vrelFreeDirEntries(list, count);
}

TEST_F(ListLevelTest, FieldsAsAskedAndNoneForADirectory) {
    struct Case {
        int32_t flags;
        bool name, owner, size, mtime;
    } cases[] = {
        {0, false, false, false, false},
        {VREL_LIST_NAME, true, false, false, false},
        {VREL_LIST_OWNER | VREL_LIST_SIZE, false, true, true, false},
        {VREL_LIST_MTIME, false, false, false, true},
        {kAll, true, true, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        ServiceDouble::reset();
        ServiceDouble::queue(Call::List, levelPage({"d/big"}, {"d/sub/"}));
        int32_t count = 0;
        VrelDirEntry *list = ossListLevel(fs_, "d/", &count, c.flags);
        ASSERT_EQ(count, 2);
        const VrelDirEntry &big = list[0], &sub = list[1];
        EXPECT_EQ(big.kind, VREL_ENTRY_OBJECT);
        EXPECT_EQ(sub.kind, VREL_ENTRY_DIRECTORY);
        EXPECT_EQ(big.name != nullptr, c.name);
        if (c.name) {
            EXPECT_STREQ(big.name, "d/big");
            EXPECT_STREQ(sub.name, "d/sub/");
        } else {
            EXPECT_EQ(sub.name, nullptr);
        }
        EXPECT_EQ(big.owner != nullptr, c.owner);
        if (c.owner) {
            EXPECT_STREQ(big.owner, "own-d/big");
        }
        EXPECT_EQ(big.size, c.size ? int64_t{5} << 32 : 0) << "all 64 bits of the size";
        EXPECT_EQ(big.mtime, c.mtime ? 1797960600 : 0);
        EXPECT_EQ(sub.owner, nullptr);
        EXPECT_EQ(sub.size, 0);
        EXPECT_EQ(sub.mtime, 0);
        vrelFreeDirEntries(list, count);
    }
}

// A maximum counts objects and directories together, asks for no more than it still
// needs and stops in the middle of a page.
TEST_F(ListLevelTest, AMaximumCountsBothKindsAndStopsMidPage) {
    ServiceDouble::queue(Call::List, levelPage({"d/a", "d/c"}, {"d/b/"}, "d/c"));
    ServiceDouble::queue(Call::List, levelPage({"d/e", "d/f"}, {"d/d/"}, "d/f"));
    int32_t count = 4;
    VrelDirEntry *list = ossListLevel(fs_, "d/", &count, VREL_LIST_NAME);
    EXPECT_EQ(shown(list, count), (std::vector<std::string>{"o:d/a", "d:d/b/", "o:d/c", "d:d/d/"}));
    EXPECT_EQ(maxRets(), (std::vector<int>{4, 1}));
    vrelFreeDirEntries(list, count);
}

TEST_F(ListLevelTest, EmptyLevelsFailuresAndRetries) {
    struct Case {
        const char *name;
        std::vector<Answer> answers;
        std::vector<std::string> entries;
        std::vector<std::string> marks;
        std::vector<int64_t> sleeps;
        std::string message;
    } cases[] = {
        {"nothing under the prefix", {levelPage({}, {})}, {}, {""}, {}, ""},
        {"nothing under the prefix, after a retried 503", {failing(503, "SlowDown"), levelPage({}, {})}, {}, {"", ""},
         {100}, ""},
        {"only the directory's own marker", {levelPage({"d/"}, {})}, {}, {""}, {}, ""},
        {"403 on the first page", {failing(403, "AccessDenied")}, {}, {""}, {}, "Error code 403 : AccessDenied"},
        {"503 on the second page, then all of it",
         {levelPage({"d/a"}, {"d/b/"}, "d/b/"), failing(503, "SlowDown"), levelPage({"d/a"}, {"d/b/"}, "d/b/"),
          levelPage({"d/c"}, {})},
         {"o:d/a", "d:d/b/", "o:d/c"}, {"", "d/b/", "", "d/b/"}, {100}, ""},
        {"503 every time", {failing(503, "a"), failing(503, "b"), failing(503, "c")}, {}, {"", "", ""},
         {100, 200, 300}, "Error code 503 : c"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        script(c.answers);
        int32_t count = 9;
        VrelDirEntry *list = ossListLevel(fs_, "d/", &count, VREL_LIST_NAME);
        EXPECT_EQ(list == nullptr, c.entries.empty());
        EXPECT_EQ(shown(list, count), c.entries);
        EXPECT_EQ(markers(), c.marks);
        EXPECT_EQ(ServiceDouble::sleeps(), c.sleeps);
        EXPECT_EQ(error(), c.message);
        vrelFreeDirEntries(list, count);
        EXPECT_EQ(CountingHooks::allocs, CountingHooks::frees);
    }
}

// One request per call, from the marker given, handing back the service's next marker;
// the last page gives none.
TEST_F(ListLevelTest, ThePageFormSendsOneRequestPerPageFromItsMarker) {
    ServiceDouble::queue(Call::List, levelPage({"d/a"}, {"d/b/"}, "d/b/"));
    ServiceDouble::queue(Call::List, levelPage({"d/c", "d/e"}, {"d/d/"}));
    std::vector<std::string> walked;
    std::vector<std::string> given;  // the marker each call was given
    char *marker = nullptr;
    for (int calls = 0; calls < 5; ++calls) {
        given.push_back(marker != nullptr ? marker : "(null)");
        int32_t count = 3;
        char *next = nullptr;
        VrelDirEntry *page = ossListLevelPage(fs_, "d/", marker, &count, VREL_LIST_NAME, &next);
        for (const std::string &e : shown(page, count)) walked.push_back(e);
        vrelFreeDirEntries(page, count);
        VREL_FREE(marker);
        marker = next;
        if (marker == nullptr) break;
    }
    EXPECT_EQ(walked, (std::vector<std::string>{"o:d/a", "d:d/b/", "o:d/c", "d:d/d/", "o:d/e"}));
    EXPECT_EQ(given, (std::vector<std::string>{"(null)", "d/b/"}));
    EXPECT_EQ(markers(), (std::vector<std::string>{"", "d/b/"}));
    EXPECT_EQ(maxRets(), (std::vector<int>{3, 3}));
    EXPECT_EQ(error(), "");

    // No maximum, or one above a page, asks for a page of 999.
    for (int32_t countIn : {0, -4, 5000}) {
        ServiceDouble::reset();
        ServiceDouble::queue(Call::List, levelPage({"d/x"}, {}));
        int32_t count = countIn;
        char *next = nullptr;
        VrelDirEntry *page = ossListLevelPage(fs_, "d/", "d/w", &count, VREL_LIST_NAME, &next);
        EXPECT_EQ(count, 1);
        EXPECT_EQ(next, nullptr);
        EXPECT_EQ(maxRets(), (std::vector<int>{999}));
        EXPECT_EQ(markers(), (std::vector<std::string>{"d/w"}));
        vrelFreeDirEntries(page, count);
    }
}

// A page handed out with a marker is never empty, and its marker is a C text that
// continues the walk: past entries that are left out, and past keys holding a NUL byte,
// the call asks again itself.
TEST_F(ListLevelTest, ThePageFormsMarkerAlwaysContinuesTheWalk) {
    const std::string nulKey("d/k\0z", 5);
    struct Case {
        const char *name;
        std::vector<Answer> answers;
        std::vector<std::string> entries;
        std::vector<std::string> marks;
        const char *next;  // nullptr: none
    } cases[] = {
        {"a page of only the directory's marker",
         {levelPage({"d/"}, {}, "d/"), levelPage({"d/a"}, {}, "d/a")}, {"o:d/a"}, {"", "d/"}, "d/a"},
        {"a marker holding a NUL byte, room left",
         {levelPage({"d/a"}, {}, nulKey), levelPage({"d/m"}, {}, "d/m")}, {"o:d/a", "o:d/m"}, {"", nulKey}, "d/m"},
        {"a marker holding a NUL byte, the last page", {levelPage({"d/a"}, {}, nulKey), levelPage({"d/m"}, {})},
         {"o:d/a", "o:d/m"}, {"", nulKey}, nullptr},
        {"a full page whose marker holds a NUL byte ends after its last entry",
         {levelPage({"d/a", "d/b"}, {"d/c/"}, nulKey)}, {"o:d/a", "o:d/b", "d:d/c/"}, {""}, "d/c/"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        script(c.answers);
        int32_t count = 3;
        char *next = nullptr;
        VrelDirEntry *page = ossListLevelPage(fs_, "d/", "", &count, VREL_LIST_NAME, &next);
        EXPECT_EQ(shown(page, count), c.entries);
        EXPECT_EQ(markers(), c.marks);
        expectNext(next, c.next);
        vrelFreeDirEntries(page, count);
        if (next != nullptr) VREL_FREE(next);
    }
}

TEST_F(ListLevelTest, ThePageFormFailsAsTheListingDoes) {
    struct Case {
        const char *name;
        std::vector<Answer> answers;
        int32_t countOut;
        std::vector<std::string> marks;
        std::vector<int64_t> sleeps;
        std::string message;
        const char *next;
    } cases[] = {
        {"403", {failing(403, "AccessDenied")}, 0, {"d/m"}, {}, "Error code 403 : AccessDenied", nullptr},
        {"a 503, then the page", {failing(503, "SlowDown"), levelPage({"d/n"}, {}, "d/n")}, 1, {"d/m", "d/m"}, {100},
         "", "d/n"},
        {"a 503 after a follow-on, then the page again",
         {levelPage({"d/"}, {}, "d/"), failing(503, "SlowDown"), levelPage({"d/"}, {}, "d/"), levelPage({"d/n"}, {})},
         1, {"d/m", "d/", "d/m", "d/"}, {100}, "", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        script(c.answers);
        int32_t count = 0;
        char *next = nullptr;
        VrelDirEntry *page = ossListLevelPage(fs_, "d/", "d/m", &count, VREL_LIST_NAME, &next);
        EXPECT_EQ(count, c.countOut);
        EXPECT_EQ(page == nullptr, c.countOut == 0);
        EXPECT_EQ(markers(), c.marks);
        EXPECT_EQ(ServiceDouble::sleeps(), c.sleeps);
        EXPECT_EQ(error(), c.message);
        expectNext(next, c.next);
        vrelFreeDirEntries(page, count);
        if (next != nullptr) VREL_FREE(next);
        EXPECT_EQ(CountingHooks::allocs, CountingHooks::frees);
    }
}

TEST_F(ListLevelTest, InvalidArgumentsAndNoAttempts) {
    static char stale[] = "stale";
    int32_t count = 7;
    char *next = stale;
    EXPECT_EQ(ossListLevelPage(fs_, "d/", nullptr, &count, 1, nullptr), nullptr);
    EXPECT_EQ(error(), "Invalid Argument.");
    vrelResetError();
    EXPECT_EQ(ossListLevelPage(fs_, nullptr, nullptr, &count, 1, &next), nullptr);
    EXPECT_EQ(error(), "Invalid Argument.");
    EXPECT_EQ(next, nullptr) << "emptied whatever follows";
    vrelResetError();
    EXPECT_EQ(ossListLevel(fs_, "d/", nullptr, 1), nullptr);
    EXPECT_EQ(error(), "Invalid Argument.");
    EXPECT_EQ(count, 7);
    VREL_RETRY_SIZE = 0;
    vrelResetError();
    next = stale;
    EXPECT_EQ(ossListLevelPage(fs_, nullptr, nullptr, &count, 1, &next), nullptr);
    EXPECT_EQ(ossListLevel(fs_, "d/", &count, 1), nullptr);
    EXPECT_EQ(next, nullptr);
    EXPECT_EQ(count, 7);
    EXPECT_EQ(error(), "");
    EXPECT_TRUE(ServiceDouble::calls().empty());
}

// Every allocation of a page failing in turn: NULL, count 0, no marker, the message (the
// sanitizer build shows that nothing leaks).
TEST_F(ListLevelTest, AllocationFailuresGiveNullAndNoMarker) {
    for (int failFrom = 0; failFrom < 12; ++failFrom) {
        SCOPED_TRACE(failFrom);
        ServiceDouble::reset();
        vrelResetError();
        ServiceDouble::queue(Call::List, levelPage({"d/a", "d/c"}, {"d/b/"}, "d/c"));
        CountingHooks::install(failFrom);
        int32_t count = 0;
        char *next = nullptr;
        VrelDirEntry *page = ossListLevelPage(fs_, "d/", "", &count, kAll, &next);
        const int made = CountingHooks::allocs + CountingHooks::reallocs;
        vrelSetMemoryHandle(std::malloc, std::realloc, std::free);
        if (made > failFrom) {
            EXPECT_EQ(page, nullptr);
            EXPECT_EQ(count, 0);
            EXPECT_EQ(next, nullptr);
            EXPECT_EQ(error(), "Out of memory");
        } else {
            ASSERT_EQ(count, 3);
            EXPECT_STREQ(next, "d/c");
            vrelFreeDirEntries(page, count);
            std::free(next);
        }
    }
}

// The flat listing is what it was: no delimiter, and common prefixes a service sends
// unasked are not listed.
TEST_F(ListLevelTest, TheFlatListingSendsNoDelimiterAndIgnoresCommonPrefixes) {
    ServiceDouble::queue(Call::List, levelPage({"d/a"}, {"d/b/"}));
    int32_t count = 0;
    VrelFileInfo *list = ossListDirectory(fs_, "d/", &count);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(list[0].name, "d/a");
    EXPECT_EQ(ServiceDouble::callsOf(Call::List)[0].delimiter, "");
    vrelFreeFileInfo(list, count);
}

}  // namespace
