// The shared attempt loop, seen through the namespace operations that carry it: which
// codes are tried again, the pauses between attempts, what the settings do, and which
// failure text survives.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "oss/backend.h"
#include "runtime/messages.h"
#include "support/backend_fixture.h"
#include "support/service_double.h"
#include "vrel.h"

namespace {

using vrel::testing::Answer;
using vrel::testing::Call;
using vrel::testing::FsHandleTest;
using vrel::testing::ServiceDouble;
using vrel::testing::statusAnswer;

// One retrying operation, the service call its attempts make and what it returns on success.
struct Operation {
    // Streamed into the expectations of the tests that loop over the table, so a failure says
    // which row broke.
    const char *name;
    Call call;
    // A plain function pointer: the lambdas capture nothing and get the handle as an argument,
    // which lets the table exist before any fixture does.
    int32_t (*run)(OssFileSystem *fs);
    // 1 for the existence test, where success is an answer in itself, and 0 for the operations
    // that only report a code.
    int32_t success;
};

// ossDelete has two rows because its last argument decides the service call: 0 goes out as
// Call::Delete for one key, 1 as Call::DeletePrefix. The tests that walk the table reset the
// double before each row, so answers and recorded calls of one operation do not leak into the
// next.
const Operation kOperations[] = {
    {"ossCreateDirectory", Call::Put, [](OssFileSystem *fs) { return ossCreateDirectory(fs, "d"); }, 0},
    {"ossExists", Call::Acl, [](OssFileSystem *fs) { return ossExists(fs, "k"); }, 1},
    {"ossDelete", Call::Delete, [](OssFileSystem *fs) { return ossDelete(fs, "k", 0); }, 0},
    {"ossDelete by prefix", Call::DeletePrefix, [](OssFileSystem *fs) { return ossDelete(fs, "p/", 1); }, 0},
};

class RetryTest : public FsHandleTest {};

// Pause n is n times the interval, so the default step of 100 gives 100, 200 and 300. The third
// pause follows the last failed attempt although no further attempt comes. The three answers carry
// different texts so that the final check can tell whose message is kept.
TEST_F(RetryTest, DefaultSettingsMakeThreeAttemptsAndPauseAfterEachOne) {
    for (const Operation &op : kOperations) {
        ServiceDouble::reset();
        ServiceDouble::queue(op.call, statusAnswer(503, "first"));
        ServiceDouble::queue(op.call, statusAnswer(503, "second"));
        ServiceDouble::queue(op.call, statusAnswer(503, "third"));
        EXPECT_EQ(op.run(fs_.get()), 503) << op.name;
        EXPECT_EQ(ServiceDouble::callsOf(op.call).size(), 3u) << op.name;
        EXPECT_EQ(ServiceDouble::sleeps(), (std::vector<int64_t>{100, 200, 300})) << op.name;
        EXPECT_STREQ(vrelGetLastError(), "Error code 503 : third") << op.name;
    }
}

// A failed attempt that is tried again leaves no text: the call reads as the success it
// is, in the process's text and the thread's, whatever the text held before.
TEST_F(RetryTest, SuccessAfterAFailureLeavesBothTextsEmpty) {
    for (const Operation &op : kOperations) {
        ServiceDouble::reset();
        // Stale text is planted first, so that the empty texts below prove they were cleared and
        // not merely never written.
        vrelSetError("earlier");
        // One failure is all that is scripted. The second attempt finds nothing queued and gets
        // the double's plain 200, which ends the loop after a single pause of 100.
        ServiceDouble::queue(op.call, statusAnswer(-998, "connection refused"));
        EXPECT_EQ(op.run(fs_.get()), op.success) << op.name;
        EXPECT_EQ(ServiceDouble::callsOf(op.call).size(), 2u) << op.name;
        EXPECT_EQ(ServiceDouble::sleeps(), (std::vector<int64_t>{100})) << op.name;
        EXPECT_STREQ(vrelGetLastError(), "") << op.name;
        EXPECT_STREQ(vrelGetThreadLastError(), "") << op.name;
    }
}

// What a call through its entry point answers after one retried 503, and both texts.
struct Outcome {
    // 64 bits wide, so that codes, sizes, counts and yes-or-no answers all fit one field.
    int64_t result;
    // Held as copies, so cleanup that a case runs after taking its outcome cannot change what is
    // compared.
    std::string process, thread;
};

// The call under test is the argument, so it has finished before the body reads the two texts.
Outcome outcome(int64_t result) { return {result, vrelGetLastError(), vrelGetThreadLastError()}; }

// A stored file "xyz", as a get answers it.
Answer storedXyz() {
    Answer a;
    // The length of 8 is given because the header holds zero bytes, and a string built from the
    // bare literal would stop at the first one. Content follows as a second piece, and its three
    // bytes are the 3 that the vrelRead case expects.
    a.body = {std::string("\xD0\xCF\x01\x00\x03\x00\x00\x00", 8), "xyz"};
    return a;
}

// Every public call that retries, each seeing one transient failure and then the answer
// in `then` (unscripted: 200 with nothing): the call's success reads as one, with both
// texts empty. Absent answers after a retry (404 to an existence test, an empty listing)
// are answers too. A final failure after a retry keeps its own message only.
TEST_F(RetryTest, EveryEntryPointThatSucceedsAfterARetryLeavesEmptyTexts) {
    struct Case {
        const char *name;
        Call call;
        Answer then;
        // Each case takes its outcome inside the lambda, before it frees or discards anything.
        Outcome (*run)(OssFileSystem *fs);
        int64_t result;
        // Expected in the process's text and in the thread's alike.
        std::string message;
    } cases[] = {
        {"vrelListDirectory, empty", Call::List, Answer{},
         [](OssFileSystem *fs) {
             int32_t count = 0;
             VrelFileInfo *infos = vrelListDirectory(fs, "p/", &count);
             // An empty listing is a null array with a count of 0. An array that is not null turns
             // into -1, which fails the expected 0.
             Outcome o = outcome(infos == nullptr ? count : -1);
             vrelFreeFileInfo(infos, count);
             return o;
         },
         0, ""},
        {"vrelObjectSize", Call::List, Answer{},
         [](OssFileSystem *fs) { return outcome(vrelObjectSize(fs, "p/", nullptr)); }, 0, ""},
        {"vrelCountUnnamedKeys", Call::List, Answer{},
         [](OssFileSystem *fs) {
             // Starts at -1, so a call that returns 0 without filling in the count does not pass
             // for a count of 0.
             int64_t count = -1;
             return outcome(vrelCountUnnamedKeys(fs, "p/", &count) == 0 ? count : -1);
         },
         0, ""},
        {"vrelExists, absent", Call::Acl, statusAnswer(404, "NoSuchKey"),
         [](OssFileSystem *fs) { return outcome(vrelExists(fs, "k")); }, 0, ""},
        {"vrelOpenFileEx checked, absent", Call::Acl, statusAnswer(404, "NoSuchKey"),
         [](OssFileSystem *fs) { return outcome(vrelOpenFileEx(fs, "k", 0, 1) != nullptr); }, 0, ""},
        {"vrelOpenFileEx checked, refused after the retry", Call::Acl, statusAnswer(403, "denied"),
         [](OssFileSystem *fs) { return outcome(vrelOpenFileEx(fs, "k", 0, 1) != nullptr); }, 0,
         "Error code 403 : denied"},
        {"vrelCreateDirectory", Call::Put, Answer{},
         [](OssFileSystem *fs) { return outcome(vrelCreateDirectory(fs, "d")); }, 0, ""},
        {"vrelDelete", Call::DeletePrefix, Answer{},
         [](OssFileSystem *fs) { return outcome(vrelDelete(fs, "p/", 1)); }, 0, ""},
        {"vrelStoreEmptyFile", Call::Put, Answer{},
         [](OssFileSystem *fs) { return outcome(vrelStoreEmptyFile(fs, "e")); }, 0, ""},
        {"vrelStatFile", Call::Get, storedXyz(),
         [](OssFileSystem *fs) {
             VrelFileStat stat;
             return outcome(vrelStatFile(fs, "k", &stat));
         },
         0, ""},
        {"vrelFileCopy", Call::Copy, Answer{},
         [](OssFileSystem *fs) { return outcome(vrelFileCopy(fs, "a", fs, "b")); }, 0, ""},
        {"vrelCopy", Call::Copy, Answer{},
         [](OssFileSystem *fs) {
             Answer page;
             page.entries = {{"a/x", 1, "me"}};
             // Queued here because a table row scripts only one kind of call. The 503 waits on the
             // Copy queue, so this listing succeeds at once and adds no pause; the only pause
             // expected is the one between the two copies.
             ServiceDouble::queue(Call::List, page);  // one object to copy
             return outcome(vrelCopy(fs, "a/", fs, "b/", nullptr));
         },
         0, ""},
        {"vrelFlush", Call::Put, Answer{},
         [](OssFileSystem *fs) {
             // The case allows two Puts in all, the 503 and its retry, so opening the file and
             // writing three bytes must not send one of their own.
             OssFile *file = ossOpenFile(fs, "w", 0x201, 0);
             ossWrite(file, "abc", 3);
             // Taken before the discard, so the result and texts are those of the flush.
             Outcome o = outcome(vrelFlush(file));
             ossDiscardFile(file);
             return o;
         },
         0, ""},
        {"vrelCloseFile", Call::Put, Answer{},
         [](OssFileSystem *fs) {
             OssFile *file = ossOpenFile(fs, "w", 0x201, 0);
             ossWrite(file, "abc", 3);
             // Closing is the last use of the handle, so no ossDiscardFile follows as it does
             // after the flush and the read.
             return outcome(vrelCloseFile(file));
         },
         0, ""},
        {"vrelRead", Call::Get, storedXyz(),
         [](OssFileSystem *fs) {
             OssFile *file = ossOpenFile(fs, "k", 0, 0);
             // Larger than the stored content, so a result of 3 shows that the read reports the
             // bytes it delivered and not the room it was given.
             char out[8];
             Outcome o = outcome(vrelRead(file, out, sizeof out));
             ossDiscardFile(file);
             return o;
         },
         3, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServiceDouble::reset();
        ServiceDouble::queue(c.call, statusAnswer(503, "busy"));
        // Answers are used in the order they were queued, so this one meets the second attempt.
        ServiceDouble::queue(c.call, c.then);
        vrelSetError("earlier");
        const Outcome o = c.run(fs_.get());
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.process, c.message);
        EXPECT_EQ(o.thread, c.message);
        // Counts only the kind of call being retried, since vrelCopy also sends a listing.
        EXPECT_EQ(ServiceDouble::callsOf(c.call).size(), 2u);
        EXPECT_EQ(ServiceDouble::sleeps(), (std::vector<int64_t>{100}));
    }
}

// Clearing the text belongs to a success that follows a failure. With no failure the loop leaves
// the old text alone, so "earlier" is still there, where the same operations after one retry end
// with an empty text.
TEST_F(RetryTest, FirstAttemptSuccessLeavesTheTextAsItWas) {
    for (const Operation &op : kOperations) {
        ServiceDouble::reset();
        vrelSetError("earlier");
        EXPECT_EQ(op.run(fs_.get()), op.success) << op.name;
        // Counts calls of every kind, so an extra request of another sort would show up too.
        EXPECT_EQ(ServiceDouble::calls().size(), 1u) << op.name;
        EXPECT_TRUE(ServiceDouble::sleeps().empty()) << op.name;
        EXPECT_STREQ(vrelGetLastError(), "earlier") << op.name;
    }
}

// Every failed code, answered on every attempt: retriable codes use up the three
// attempts, any other ends the loop after the first without a pause.
struct CodeCase {
    int code;
    bool retried;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CodeCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const CodeCase &c, std::ostream *os) { *os << c.code << (c.retried ? " retried" : " final"); }

class RetryCodeTest : public RetryTest, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(RetryCodeTest, OnlyTransientCodesAreTriedAgain) {
    const CodeCase c = GetParam();
    // Three copies are enough for a code that uses up the default attempts. For a final code two
    // of them stay unused, which the call count of 1 confirms.
    ServiceDouble::queue(Call::Delete, statusAnswer(c.code, "no"), 3);
    EXPECT_EQ(ossDelete(fs_.get(), "k", 0), c.code);
    EXPECT_EQ(ServiceDouble::calls().size(), c.retried ? 3u : 1u);
    EXPECT_EQ(ServiceDouble::sleeps().size(), c.retried ? 3u : 0u);
    EXPECT_EQ(vrelGetLastError(), "Error code " + std::to_string(c.code) + " : no");
}

// 499 and 600 stand just outside the retried 500 to 599. The negative codes follow no such range:
// -997 and -994 are final although they lie between retried neighbours, so each has to be listed
// by itself.
INSTANTIATE_TEST_SUITE_P(Codes, RetryCodeTest,
                         ::testing::Values(CodeCase{500, true}, CodeCase{503, true}, CodeCase{599, true},
                                           CodeCase{-998, true}, CodeCase{-996, true},
                                           CodeCase{-995, true}, CodeCase{-992, true},
                                           CodeCase{-986, true}, CodeCase{404, false},
                                           CodeCase{403, false}, CodeCase{400, false},
                                           CodeCase{301, false}, CodeCase{499, false},
                                           CodeCase{600, false}, CodeCase{-997, false},
                                           CodeCase{-994, false}, CodeCase{-999, false},
                                           CodeCase{199, false}));

TEST_F(RetryTest, SuccessIsTheWholeTwoHundredRangeAndNothingElse) {
    struct Case {
        int code;
        bool success;
    } cases[] = {{200, true}, {204, true}, {299, true}, {199, false}, {300, false},
                 {INT32_MIN, false}, {INT32_MAX, false}};
    for (const Case &c : cases) {
        ServiceDouble::reset();
        // One answer is enough because none of the failing codes here is retried. A retriable one
        // would meet the unscripted 200 on its second attempt and come back as 1.
        ServiceDouble::queue(Call::Acl, statusAnswer(c.code));
        // A failing code is returned unchanged, even at the two ends of the 32-bit range.
        EXPECT_EQ(ossExists(fs_.get(), "k"), c.success ? 1 : c.code) << c.code;
    }
}

TEST_F(RetryTest, PausesFollowTheSettings) {
    // Declared 64 bits wide so that the expected products are too: 3 * kMax is 6442450941, which
    // would overflow an int.
    constexpr int64_t kMax = INT32_MAX;
    struct Case {
        int32_t size, interval;
        std::vector<int64_t> pauses;
    } cases[] = {
        {1, 100, {100}},              // one attempt, and its pause all the same
        {2, 7, {7, 14}},
        {5, 10, {10, 20, 30, 40, 50}},
        {3, 0, {0, 0, 0}},            // attempts follow one another
        {3, -50, {0, 0, 0}},          // a negative step pauses nothing
        {3, INT32_MIN, {0, 0, 0}},
        {3, INT32_MAX, {kMax, 2 * kMax, 3 * kMax}},  // in 64 bits, never wrapped
    };
    for (const Case &c : cases) {
        ServiceDouble::reset();
        VREL_RETRY_SIZE = c.size;
        VREL_RETRY_INTERVAL = c.interval;
        // As many failures as attempts, so the loop stops because of the count and not because an
        // answer succeeded.
        ServiceDouble::queue(Call::Put, statusAnswer(500), c.size);
        EXPECT_EQ(ossCreateDirectory(fs_.get(), "d"), 500);
        EXPECT_EQ(ServiceDouble::calls().size(), static_cast<size_t>(c.size));
        EXPECT_EQ(ServiceDouble::sleeps(), c.pauses) << c.size << " x " << c.interval;
    }
}

TEST_F(RetryTest, SettingsChangedDuringTheLoopTakeEffectAtOnce) {
    // Fewer attempts: the count is read again after each pause.
    VREL_RETRY_SIZE = 5;
    // Five failures are ready, so a loop that kept its starting count of 5 would make five calls
    // and fail the check.
    ServiceDouble::queue(Call::Put, statusAnswer(503), 5);
    // The hook runs within the first pause. One attempt is done by then, the new count of 2 allows
    // one more, and the loop ends after it.
    ServiceDouble::onSleep([](int64_t) { VREL_RETRY_SIZE = 2; });
    EXPECT_EQ(ossCreateDirectory(fs_.get(), "d"), 503);
    EXPECT_EQ(ServiceDouble::calls().size(), 2u);

    // A new step: the interval is read at each pause.
    ServiceDouble::reset();
    // Both settings are given afresh, because the hook above left the count at 2.
    VREL_RETRY_SIZE = 3;
    VREL_RETRY_INTERVAL = 100;
    ServiceDouble::queue(Call::Delete, statusAnswer(-986), 3);
    ServiceDouble::onSleep([](int64_t) { VREL_RETRY_INTERVAL = 1000; });
    EXPECT_EQ(ossDelete(fs_.get(), "k", 0), -986);
    // The first pause was already worked out as 1 * 100 when the hook ran; the next two use the
    // new step, 2 * 1000 and 3 * 1000.
    EXPECT_EQ(ServiceDouble::sleeps(), (std::vector<int64_t>{100, 2000, 3000}));

    // Dropping to none after the first pause ends the loop there.
    ServiceDouble::reset();
    ServiceDouble::queue(Call::Acl, statusAnswer(500), 3);
    ServiceDouble::onSleep([](int64_t) { VREL_RETRY_SIZE = 0; });
    // The attempt already made still decides the result. This differs from a loop that never
    // starts, which returns 0.
    EXPECT_EQ(ossExists(fs_.get(), "k"), 500);
    EXPECT_EQ(ServiceDouble::calls().size(), 1u);
}

TEST_F(RetryTest, NoAttemptsConfiguredMeansNothingIsDoneAndNothingIsChecked) {
    // std::function is needed here because some of the lambdas capture the fixture, which a
    // function pointer cannot hold. Null arguments give 0 and not 22, since arguments are checked
    // only within an attempt.
    const std::function<int32_t()> calls[] = {
        [] { return ossCreateDirectory(nullptr, nullptr); },
        [] { return ossExists(nullptr, nullptr); },
        [] { return ossDelete(nullptr, nullptr, 1); },
        [this] { return ossCreateDirectory(fs_.get(), "d"); },
        [this] { return ossExists(fs_.get(), "k"); },
        [this] { return ossDelete(fs_.get(), "k", 0); },
    };
    // Zero and negative counts behave alike, down to the smallest value.
    for (int32_t size : {0, -1, INT32_MIN}) {
        VREL_RETRY_SIZE = size;
        for (const auto &call : calls) {
            vrelResetError();
            EXPECT_EQ(call(), 0) << size;
            EXPECT_STREQ(vrelGetLastError(), "") << size;
        }
    }
    // Checked once after both loops, so it covers all 18 calls.
    EXPECT_TRUE(ServiceDouble::calls().empty());
    EXPECT_TRUE(ServiceDouble::sleeps().empty());
}

TEST_F(RetryTest, InvalidArgumentsEndTheLoopWithoutARequestOrAPause) {
    // Each call has exactly one null argument, so every check is proved by itself. With attempts
    // configured the first one refuses with 22, a code that is not retried.
    const std::function<int32_t()> calls[] = {
        [] { return ossCreateDirectory(nullptr, "d"); },
        [this] { return ossCreateDirectory(fs_.get(), nullptr); },
        [] { return ossExists(nullptr, "k"); },
        [this] { return ossExists(fs_.get(), nullptr); },
        [] { return ossDelete(nullptr, "k", 0); },
        [this] { return ossDelete(fs_.get(), nullptr, 1); },
    };
    for (const auto &call : calls) {
        vrelResetError();
        EXPECT_EQ(call(), 22);
        EXPECT_STREQ(vrelGetLastError(), vrel::msg::kInvalidArgument);
    }
    EXPECT_TRUE(ServiceDouble::calls().empty());
    EXPECT_TRUE(ServiceDouble::sleeps().empty());
}

TEST_F(RetryTest, AMissingStatusCountsAsATransportFailureAndIsTriedAgain) {
    Answer none;
    none.noStatus = true;
    ServiceDouble::queue(Call::Acl, none, 3);
    // The missing status is reported as -996, one of the retried codes, which is why three
    // attempts are made.
    EXPECT_EQ(ossExists(fs_.get(), "k"), -996);
    EXPECT_EQ(ServiceDouble::calls().size(), 3u);
    EXPECT_EQ(vrelGetLastError(), std::string("Error code -996 : ") + vrel::msg::kNoStatus);

    ServiceDouble::reset();
    ServiceDouble::queue(Call::Delete, none);
    EXPECT_EQ(ossDelete(fs_.get(), "k", 0), 0) << "the retry that gets a status decides";
    EXPECT_EQ(ServiceDouble::calls().size(), 2u);
}

TEST_F(RetryTest, AFailedStatusWithoutTextStillNamesItsCode) {
    // Here the service did answer with a code and only the text is absent, so the message keeps
    // 403 and fills in a standard phrase. As 403 is final, one answer is enough.
    ServiceDouble::queue(Call::Put, statusAnswer(403));
    EXPECT_EQ(ossCreateDirectory(fs_.get(), "d"), 403);
    EXPECT_EQ(vrelGetLastError(), std::string("Error code 403 : ") + vrel::msg::kNoStatusMessage);
}

}  // namespace
