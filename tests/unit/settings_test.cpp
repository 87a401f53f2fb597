// The last-error text, the allocator hooks, the retry settings and string duplication.
#include <algorithm>
#include <string>
#include <thread>

#include "runtime_fixture.h"

namespace vrel::test {
namespace {

// The settings as the process starts, captured before any test can change them.
struct AtLoad {
    bool messageAllZero;
    VrelAllocFn alloc;
    VrelReallocFn realloc;
    VrelFreeFn free;
    int32_t retrySize;
    int32_t retryInterval;
};

const AtLoad kAtLoad = [] {
    // Every byte of the array is checked, not only the first: leftover bytes after a leading NUL
    // would still read as an empty string.
    return AtLoad{std::all_of(std::begin(VREL_ERROR_MSG), std::end(VREL_ERROR_MSG), [](char c) { return c == 0; }),
                  VREL_ALLOC, VREL_REALLOC, VREL_FREE, VREL_RETRY_SIZE, VREL_RETRY_INTERVAL};
}();

using SettingsTest = RuntimeTest;

TEST_F(SettingsTest, GlobalsStartAtTheirDocumentedValues) {
    EXPECT_TRUE(kAtLoad.messageAllZero);
    // VREL_ERROR_MSG is an array here, so sizeof gives its capacity: 2047 characters of text and
    // the NUL.
    EXPECT_EQ(sizeof VREL_ERROR_MSG, 2048u);
    EXPECT_EQ(kAtLoad.alloc, static_cast<VrelAllocFn>(std::malloc));
    EXPECT_EQ(kAtLoad.realloc, static_cast<VrelReallocFn>(std::realloc));
    EXPECT_EQ(kAtLoad.free, static_cast<VrelFreeFn>(std::free));
    EXPECT_EQ(kAtLoad.retrySize, 3);
    EXPECT_EQ(kAtLoad.retryInterval, 100);
}

TEST_F(SettingsTest, LastErrorIsTheGlobalTextItself) {
    // EXPECT_EQ on two char pointers compares addresses, so this asks for the same storage;
    // EXPECT_STREQ below compares the characters.
    EXPECT_EQ(vrelGetLastError(), VREL_ERROR_MSG);
    EXPECT_STREQ(vrelGetLastError(), "");
    vrelSetError("Error code %d : %s", 404, "The specified key does not exist.");
    EXPECT_STREQ(vrelGetLastError(), "Error code 404 : The specified key does not exist.");
    EXPECT_EQ(vrelResetError(), VREL_ERROR_MSG);
    EXPECT_STREQ(vrelGetLastError(), "");
}

TEST_F(SettingsTest, EachMessageReplacesThePreviousOne) {
    vrelSetError("%s", "a long first message");
    // Shorter than the first message on purpose: without a NUL right after it, the tail of the
    // longer text would show.
    vrelSetError("second %d", 2);
    EXPECT_STREQ(vrelGetLastError(), "second 2");
}

// Texts around the 2048-byte limit: what vsnprintf would have written comes back, and
// the text keeps at most 2047 bytes and its NUL.
TEST_F(SettingsTest, LongMessagesAreCutAtTheBufferEnd) {
    for (size_t length : {size_t{0}, size_t{2046}, size_t{2047}, size_t{2048}, size_t{2049}, size_t{5000}}) {
        std::string text(length, 'x');
        // Cycling through the alphabet makes a shifted or misplaced piece of text visible, which a
        // run of one letter would hide.
        for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
        // The return value is the full formatted length even when the text is cut: 5000 comes back
        // for 5000 letters although 2047 are kept.
        EXPECT_EQ(vrelSetError("%s", text.c_str()), static_cast<int>(length)) << length;
        // Lengths 2046 and 2047 fit whole; 2048 is the first that loses a character, keeping 2047.
        // The NUL is then expected at index kept, which is the array's last byte for every cut
        // text.
        const size_t kept = std::min(length, size_t{2047});
        EXPECT_EQ(std::string(vrelGetLastError()), text.substr(0, kept)) << length;
        EXPECT_EQ(VREL_ERROR_MSG[kept], '\0') << length;
        EXPECT_EQ(std::string(vrelGetThreadLastError()), text.substr(0, kept)) << length;
    }
}

// The thread's text follows every message and reset of its own thread and nothing else:
// not another thread's, not a caller's own write into VREL_ERROR_MSG.
TEST_F(SettingsTest, TheThreadsTextFollowsItsOwnThreadOnly) {
    vrelSetError("main %d", 1);
    EXPECT_STREQ(vrelGetThreadLastError(), "main 1");
    std::string otherAtStart, otherOwn;
    // The lambda only records what it sees. Its strings are captured by reference and read after
    // join(), which orders the thread's writes before the checks.
    std::thread other([&] {
        otherAtStart = vrelGetThreadLastError();
        vrelSetError("other %d", 2);
        otherOwn = vrelGetThreadLastError();
    });
    other.join();
    EXPECT_EQ(otherAtStart, "") << "a thread starts with an empty text";
    EXPECT_EQ(otherOwn, "other 2");
    // The global text is shared by all threads, so the last message wins there, while this
    // thread's own text still holds its earlier one.
    EXPECT_STREQ(vrelGetLastError(), "other 2");
    EXPECT_STREQ(vrelGetThreadLastError(), "main 1");

    // Writing the array directly bypasses vrelSetError, which makes the two texts differ and lets
    // the next message show which one each argument came from.
    std::strcpy(VREL_ERROR_MSG, "written by the caller");
    EXPECT_STREQ(vrelGetThreadLastError(), "main 1");

    // Either text may be an argument of the next message.
    vrelSetError("%s, then %s", vrelGetThreadLastError(), vrelGetLastError());
    // This result needs both arguments read before either text is overwritten, since they point
    // into the very buffers the message ends up in.
    EXPECT_STREQ(vrelGetThreadLastError(), "main 1, then written by the caller");
    EXPECT_STREQ(vrelGetLastError(), "main 1, then written by the caller");

    // A null format counts as an empty message: it returns 0 and clears both texts instead of
    // leaving the previous one.
    EXPECT_EQ(vrelSetError(nullptr), 0);
    EXPECT_STREQ(vrelGetThreadLastError(), "");
    EXPECT_STREQ(vrelGetLastError(), "");
    // Gives the reset something to clear; both texts are already empty at this point.
    vrelSetError("again");
    vrelResetError();
    EXPECT_STREQ(vrelGetThreadLastError(), "");
    EXPECT_STREQ(vrelGetLastError(), "");
}

TEST_F(SettingsTest, PartialHookSetsAreRefusedAsAWhole) {
    struct Case {
        VrelAllocFn alloc;
        VrelReallocFn realloc;
        VrelFreeFn free;
    };
    // The first three rows each lack a different function and the last lacks all of them.
    const Case cases[] = {
        {nullptr, countingRealloc, countingFree},
        {countingAlloc, nullptr, countingFree},
        {countingAlloc, countingRealloc, nullptr},
        {nullptr, nullptr, nullptr},
    };
    // A known text beforehand lets the end of the test show that a refusal writes no message.
    vrelSetError("%s", "left alone");
    for (const Case &c : cases) {
        EXPECT_EQ(vrelSetMemoryHandle(c.alloc, c.realloc, c.free), 22);
        // Checked after each row, so a valid member of a refused set, such as countingAlloc in the
        // second row, would be caught if it had been installed.
        EXPECT_EQ(VREL_ALLOC, static_cast<VrelAllocFn>(std::malloc));
        EXPECT_EQ(VREL_REALLOC, static_cast<VrelReallocFn>(std::realloc));
        EXPECT_EQ(VREL_FREE, static_cast<VrelFreeFn>(std::free));
    }
    EXPECT_STREQ(vrelGetLastError(), "left alone");
}

TEST_F(SettingsTest, InstalledHooksServeTheLibrarysMemory) {
    // A failed ASSERT inside this helper returns from the helper only, not from the test, so the
    // globals are compared here as well.
    useCountingHooks();
    EXPECT_EQ(VREL_ALLOC, countingAlloc);
    EXPECT_EQ(VREL_REALLOC, countingRealloc);
    EXPECT_EQ(VREL_FREE, countingFree);

    char *copy = vrelStringDump("text");
    VrelBuffer *buffer = vrelBufferNew();
    ASSERT_NE(buffer, nullptr);
    std::string big(10000, 'b');
    vrelBufferAppend(buffer, big.data(), static_cast<uint32_t>(big.size()));
    EXPECT_EQ(g_hooks.allocs, 3);    // the text, the record, its storage
    EXPECT_EQ(g_hooks.reallocs, 1);  // the growth past 8192
    vrelBufferFree(buffer);
    VREL_FREE(copy);
    // One for the text and two for the buffer, its record and its storage. The realloc adds none,
    // because the block it replaces never passes through the free hook.
    EXPECT_EQ(g_hooks.frees, 3);
}

TEST_F(SettingsTest, RetrySettersReturnThePreviousValueWithoutChecks) {
    // Starting from set values keeps the first expected return independent of the process
    // defaults; TearDown restores the saved ones.
    VREL_RETRY_SIZE = 3;
    VREL_RETRY_INTERVAL = 100;
    const struct {
        int32_t (*set)(int32_t);
        int32_t *global;
        int32_t initial;
    } setters[] = {{vrelSetRetryTimes, &VREL_RETRY_SIZE, 3}, {vrelSetRetryInterval, &VREL_RETRY_INTERVAL, 100}};
    for (const auto &s : setters) {
        // Each call returns what the one before stored, so the chain for retry times reads 3, 5,
        // 5, -7. Negative and zero values are stored as given.
        EXPECT_EQ(s.set(5), s.initial);
        EXPECT_EQ(s.set(5), 5);
        EXPECT_EQ(s.set(-7), 5);
        EXPECT_EQ(*s.global, -7);
        EXPECT_EQ(s.set(0), -7);
        EXPECT_EQ(*s.global, 0);
    }
}

TEST_F(SettingsTest, StringDumpCopiesThroughTheAllocHook) {
    useCountingHooks();
    EXPECT_EQ(vrelStringDump(nullptr), nullptr);
    EXPECT_EQ(g_hooks.allocs, 0);

    // Sizes are counted in bytes: the empty text asks for 1, and the last one, six bytes outside
    // ASCII, asks for 7.
    const char *texts[] = {"", "bucket/key with spaces", "\xE4\xB8\xAD\xE6\x96\x87"};
    for (const char *text : texts) {
        // Only the sizes are cleared, so each pass sees its own request while the call counts keep
        // running for expectNoLeak().
        g_hooks.sizes.clear();
        char *copy = vrelStringDump(text);
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy, text);
        EXPECT_STREQ(copy, text);
        ASSERT_EQ(g_hooks.sizes.size(), 1u);
        EXPECT_EQ(g_hooks.sizes[0], std::strlen(text) + 1);
        VREL_FREE(copy);
    }
    expectNoLeak();
}

TEST_F(SettingsTest, StringDumpGivesNullWhenTheHookDoes) {
    // Makes the first allocation fail, which here is the copy's only one.
    useCountingHooks(1);
    EXPECT_EQ(vrelStringDump("text"), nullptr);
}

}  // namespace
}  // namespace vrel::test
