// Directory markers, existence tests and deletion over the SDK double: the exact
// requests sent and what each answer makes of the result and the last-error text.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "oss/backend.h"
#include "runtime/messages.h"
#include "support/backend_fixture.h"
#include "support/sdk_double.h"
#include "vrel.h"

namespace {

using vrel::testing::Call;
using vrel::testing::FsHandleTest;
using vrel::testing::SdkDouble;
using vrel::testing::statusAnswer;

class NamespaceTest : public FsHandleTest {};

TEST_F(NamespaceTest, DirectoryMarkerIsAnEmptyObjectWithOneSlashAppended) {
    struct Case {
        const char *key, *marker;
    } cases[] = {
        {"logs", "logs/"}, {"logs/", "logs/"}, {"a//", "a//"}, {"a/b", "a/b/"},
        {"/", "/"},        {"x", "x/"},        {"dir name/ü", "dir name/ü/"},
    };
    for (const Case &c : cases) {
        SdkDouble::reset();
        EXPECT_EQ(ossCreateDirectory(fs_.get(), c.key), 0) << c.key;
        ASSERT_EQ(SdkDouble::calls().size(), 1u) << c.key;
        const auto &put = SdkDouble::calls()[0];
        EXPECT_EQ(put.call, Call::Put);
        EXPECT_EQ(put.bucket, "bkt");
        EXPECT_EQ(put.key, c.marker);
        EXPECT_TRUE(put.headers.empty()) << "a marker carries no header of the library's";
        EXPECT_EQ(put.body, "");
        EXPECT_EQ(put.bodyPieces, 0u);
    }
    EXPECT_STREQ(vrelGetLastError(), "");
}

TEST_F(NamespaceTest, EmptyDirectoryKeyIsRefused) {
    EXPECT_EQ(ossCreateDirectory(fs_.get(), ""), 22);
    EXPECT_STREQ(vrelGetLastError(), vrel::msg::kInvalidArgument);
    EXPECT_TRUE(SdkDouble::calls().empty());
    EXPECT_TRUE(SdkDouble::sleeps().empty());
}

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
        SdkDouble::reset();
        vrelResetError();
        SdkDouble::queue(Call::Acl, statusAnswer(c.code, "Access denied"));
        EXPECT_EQ(ossExists(fs_.get(), "logs"), c.result) << c.code;
        EXPECT_STREQ(vrelGetLastError(), c.message) << c.code;
        ASSERT_EQ(SdkDouble::calls().size(), 1u) << c.code;
        EXPECT_EQ(SdkDouble::calls()[0].call, Call::Acl);
        EXPECT_EQ(SdkDouble::calls()[0].bucket, "bkt");
        EXPECT_EQ(SdkDouble::calls()[0].key, "logs") << "no slash is added";
        EXPECT_TRUE(SdkDouble::sleeps().empty());
    }
}

TEST_F(NamespaceTest, NotFoundIsAFailureForDirectoriesAndDeletes) {
    SdkDouble::queue(Call::Put, statusAnswer(404, "NoSuchBucket"));
    EXPECT_EQ(ossCreateDirectory(fs_.get(), "d"), 404);
    EXPECT_STREQ(vrelGetLastError(), "Error code 404 : NoSuchBucket");

    vrelResetError();
    SdkDouble::queue(Call::Delete, statusAnswer(404, "NoSuchKey"));
    EXPECT_EQ(ossDelete(fs_.get(), "k", 0), 404);
    EXPECT_STREQ(vrelGetLastError(), "Error code 404 : NoSuchKey");
    EXPECT_EQ(SdkDouble::calls().size(), 2u);
    EXPECT_TRUE(SdkDouble::sleeps().empty());
}

TEST_F(NamespaceTest, DeleteSwitchChoosesOneObjectOrTheWholePrefix) {
    struct Case {
        int32_t byPrefix;
        Call call;
    } cases[] = {{0, Call::Delete}, {1, Call::DeletePrefix}, {2, Call::DeletePrefix},
                 {-1, Call::DeletePrefix}, {INT32_MIN, Call::DeletePrefix}};
    for (const Case &c : cases) {
        SdkDouble::reset();
        EXPECT_EQ(ossDelete(fs_.get(), "logs", c.byPrefix), 0) << c.byPrefix;
        ASSERT_EQ(SdkDouble::calls().size(), 1u) << c.byPrefix;
        EXPECT_EQ(SdkDouble::calls()[0].call, c.call) << c.byPrefix;
        EXPECT_EQ(SdkDouble::calls()[0].bucket, "bkt");
        EXPECT_EQ(SdkDouble::calls()[0].key, "logs") << "the prefix is not extended";
    }
}

TEST_F(NamespaceTest, EmptyKeyIsSentUnchangedToExistsAndDelete) {
    EXPECT_EQ(ossExists(fs_.get(), ""), 1);
    EXPECT_EQ(ossDelete(fs_.get(), "", 0), 0);
    EXPECT_EQ(ossDelete(fs_.get(), "", 1), 0);
    ASSERT_EQ(SdkDouble::calls().size(), 3u);
    EXPECT_EQ(SdkDouble::calls()[0].call, Call::Acl);
    EXPECT_EQ(SdkDouble::calls()[1].call, Call::Delete);
    EXPECT_EQ(SdkDouble::calls()[2].call, Call::DeletePrefix);
    for (const auto &call : SdkDouble::calls()) EXPECT_EQ(call.key, "");
}

TEST_F(NamespaceTest, OneDeleteAttemptReportsItsStatusThroughTheOutParameter) {
    struct Case {
        int code;
        int32_t result;
    } cases[] = {{200, 0}, {204, 0}, {503, 503}, {403, 403}};
    for (const Case &c : cases) {
        SdkDouble::reset();
        SdkDouble::queue(Call::DeletePrefix, statusAnswer(c.code, "x"));
        int32_t status = 12345;
        EXPECT_EQ(_ossDelete(fs_.get(), "p/", 1, &status), c.result) << c.code;
        EXPECT_EQ(status, c.code);
        EXPECT_EQ(SdkDouble::calls().size(), 1u) << "one attempt, never repeated";
        EXPECT_TRUE(SdkDouble::sleeps().empty());
    }

    // A refusal sends nothing and leaves the out-parameter alone.
    int32_t status = 12345;
    EXPECT_EQ(_ossDelete(fs_.get(), nullptr, 0, &status), 22);
    EXPECT_EQ(_ossDelete(nullptr, "k", 0, &status), 22);
    EXPECT_EQ(status, 12345);
    EXPECT_STREQ(vrelGetLastError(), vrel::msg::kInvalidArgument);
    EXPECT_EQ(SdkDouble::calls().size(), 1u);
    // No out-parameter at all is tolerated.
    EXPECT_EQ(_ossDelete(fs_.get(), "k", 0, nullptr), 0);
}

}  // namespace
