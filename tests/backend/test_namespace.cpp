// Directory markers, existence tests and deletion over the service double: the exact
// requests sent and what each answer makes of the result and the last-error text.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "oss/backend.h"
#include "runtime/messages.h"
#include "support/backend_fixture.h"
#include "support/service_double.h"
#include "vrel.h"

namespace {

using vrel::testing::Call;
using vrel::testing::FsHandleTest;
using vrel::testing::ServiceDouble;
using vrel::testing::statusAnswer;

// The tests send namespace calls through the fixture's fs_ and then read back what ServiceDouble
// recorded. The double's state is static, so queued answers, recorded calls and sleeps are shared
// by everything in a test. Table tests therefore reset it for each row, which makes calls()[0]
// that row's own request. A call with no queued answer succeeds, so only tests about particular
// statuses queue one. The last-error text belongs to the library and is cleared separately with
// vrelResetError.
class NamespaceTest : public FsHandleTest {};

// The slash is added only when the key does not already end in one: "logs" becomes "logs/", while
// "a//" and "/" go out as they are.
TEST_F(NamespaceTest, DirectoryMarkerIsAnEmptyObjectWithOneSlashAppended) {
    struct Case {
        const char *key, *marker;
    } cases[] = {
        {"logs", "logs/"}, {"logs/", "logs/"}, {"a//", "a//"}, {"a/b", "a/b/"},
        {"/", "/"},        {"x", "x/"},        {"dir name/ü", "dir name/ü/"},
    };
    for (const Case &c : cases) {
        ServiceDouble::reset();
        EXPECT_EQ(ossCreateDirectory(fs_.get(), c.key), 0) << c.key;
        // Fatal on purpose, because the next line indexes the first recorded call.
        ASSERT_EQ(ServiceDouble::calls().size(), 1u) << c.key;
        const auto &put = ServiceDouble::calls()[0];
        EXPECT_EQ(put.call, Call::Put);
        EXPECT_EQ(put.bucket, "bkt");
        EXPECT_EQ(put.key, c.marker);
        EXPECT_TRUE(put.headers.empty()) << "a marker carries no header of the library's";
        EXPECT_EQ(put.body, "");
        // The body must be absent altogether, not supplied as one piece of length zero.
        EXPECT_EQ(put.bodyPieces, 0u);
    }
    EXPECT_STREQ(vrelGetLastError(), "");
}

TEST_F(NamespaceTest, EmptyDirectoryKeyIsRefused) {
    EXPECT_EQ(ossCreateDirectory(fs_.get(), ""), 22);
    EXPECT_STREQ(vrelGetLastError(), vrel::msg::kInvalidArgument);
    EXPECT_TRUE(ServiceDouble::calls().empty());
    EXPECT_TRUE(ServiceDouble::sleeps().empty());
}

// The result is not a plain boolean: 200 gives 1 and 404 gives 0, but other failures return their
// own code. A 403 is therefore nonzero too, and a caller has to compare with 1 to learn that the
// key exists.
TEST_F(NamespaceTest, ExistenceByAnswer) {
    struct Case {
        int code;
        int32_t result;
        const char *message;  // last-error text afterwards
    } cases[] = {
        {200, 1, ""},
        {404, 0, ""},  // absent is an answer: no text, no retry
        {403, 403, "Error code 403 : Access denied"},
        {400, 400, "Error code 400 : Access denied"},
    };
    for (const Case &c : cases) {
        ServiceDouble::reset();
        // Keeps a message left by one row from being taken for the next row's.
        vrelResetError();
        ServiceDouble::queue(Call::Acl, statusAnswer(c.code, "Access denied"));
        EXPECT_EQ(ossExists(fs_.get(), "logs"), c.result) << c.code;
        EXPECT_STREQ(vrelGetLastError(), c.message) << c.code;
        ASSERT_EQ(ServiceDouble::calls().size(), 1u) << c.code;
        EXPECT_EQ(ServiceDouble::calls()[0].call, Call::Acl);
        EXPECT_EQ(ServiceDouble::calls()[0].bucket, "bkt");
        EXPECT_EQ(ServiceDouble::calls()[0].key, "logs") << "no slash is added";
        EXPECT_TRUE(ServiceDouble::sleeps().empty());
    }
}

// The same 404 that ossExists turns into a plain 0 is returned here as 404, with its text set.
TEST_F(NamespaceTest, NotFoundIsAFailureForDirectoriesAndDeletes) {
    ServiceDouble::queue(Call::Put, statusAnswer(404, "NoSuchBucket"));
    EXPECT_EQ(ossCreateDirectory(fs_.get(), "d"), 404);
    EXPECT_STREQ(vrelGetLastError(), "Error code 404 : NoSuchBucket");

    vrelResetError();
    ServiceDouble::queue(Call::Delete, statusAnswer(404, "NoSuchKey"));
    EXPECT_EQ(ossDelete(fs_.get(), "k", 0), 404);
    EXPECT_STREQ(vrelGetLastError(), "Error code 404 : NoSuchKey");
    // There is no reset between the two operations, so a count of two means one request each and
    // no retry.
    EXPECT_EQ(ServiceDouble::calls().size(), 2u);
    EXPECT_TRUE(ServiceDouble::sleeps().empty());
}

// Any nonzero switch selects the prefix call. The value 2 would expose a comparison with 1, the
// negatives a test for greater than zero, and INT32_MIN a narrowing cast, since its low bits are
// all zero.
TEST_F(NamespaceTest, DeleteSwitchChoosesOneObjectOrTheWholePrefix) {
    struct Case {
        int32_t byPrefix;
        Call call;
    } cases[] = {{0, Call::Delete}, {1, Call::DeletePrefix}, {2, Call::DeletePrefix},
                 {-1, Call::DeletePrefix}, {INT32_MIN, Call::DeletePrefix}};
    for (const Case &c : cases) {
        ServiceDouble::reset();
        EXPECT_EQ(ossDelete(fs_.get(), "logs", c.byPrefix), 0) << c.byPrefix;
        ASSERT_EQ(ServiceDouble::calls().size(), 1u) << c.byPrefix;
        EXPECT_EQ(ServiceDouble::calls()[0].call, c.call) << c.byPrefix;
        EXPECT_EQ(ServiceDouble::calls()[0].bucket, "bkt");
        EXPECT_EQ(ServiceDouble::calls()[0].key, "logs") << "the prefix is not extended";
    }
}

// Unlike ossCreateDirectory, these calls do not refuse an empty key; with the switch set it goes
// out as an empty prefix.
TEST_F(NamespaceTest, EmptyKeyIsSentUnchangedToExistsAndDelete) {
    EXPECT_EQ(ossExists(fs_.get(), ""), 1);
    EXPECT_EQ(ossDelete(fs_.get(), "", 0), 0);
    EXPECT_EQ(ossDelete(fs_.get(), "", 1), 0);
    ASSERT_EQ(ServiceDouble::calls().size(), 3u);
    EXPECT_EQ(ServiceDouble::calls()[0].call, Call::Acl);
    EXPECT_EQ(ServiceDouble::calls()[1].call, Call::Delete);
    EXPECT_EQ(ServiceDouble::calls()[2].call, Call::DeletePrefix);
    for (const auto &call : ServiceDouble::calls()) EXPECT_EQ(call.key, "");
}

// The result folds success codes to 0 while the out-parameter keeps the raw one: 204 returns 0 but
// stores 204.
TEST_F(NamespaceTest, OneDeleteAttemptReportsItsStatusThroughTheOutParameter) {
    struct Case {
        int code;
        int32_t result;
    } cases[] = {{200, 0}, {204, 0}, {503, 503}, {403, 403}};
    for (const Case &c : cases) {
        ServiceDouble::reset();
        ServiceDouble::queue(Call::DeletePrefix, statusAnswer(c.code, "x"));
        // A value no row uses, so a match afterwards proves the call wrote it.
        int32_t status = 12345;
        EXPECT_EQ(_ossDelete(fs_.get(), "p/", 1, &status), c.result) << c.code;
        EXPECT_EQ(status, c.code);
        EXPECT_EQ(ServiceDouble::calls().size(), 1u) << "one attempt, never repeated";
        EXPECT_TRUE(ServiceDouble::sleeps().empty());
    }

    // A refusal sends nothing and leaves the out-parameter alone.
    int32_t status = 12345;
    EXPECT_EQ(_ossDelete(fs_.get(), nullptr, 0, &status), 22);
    EXPECT_EQ(_ossDelete(nullptr, "k", 0, &status), 22);
    EXPECT_EQ(status, 12345);
    EXPECT_STREQ(vrelGetLastError(), vrel::msg::kInvalidArgument);
    // Still the one call of the loop's last row, as nothing has been reset since.
    EXPECT_EQ(ServiceDouble::calls().size(), 1u);
    // No out-parameter at all is tolerated.
    EXPECT_EQ(_ossDelete(fs_.get(), "k", 0, nullptr), 0);
}

}  // namespace
