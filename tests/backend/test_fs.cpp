// File-system handles over the service double: creation and release, the HTTP layer's
// start and stop, the request options every attempt builds, and failure texts.
#include <gtest/gtest.h>

#include <apr_pools.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "oss/backend.h"
#include "runtime/messages.h"
#include "support/backend_fixture.h"
#include "support/service_double.h"
#include "vrel.h"

namespace {

using vrel::testing::Answer;
using vrel::testing::Call;
using vrel::testing::makeFs;
using vrel::testing::ServiceDouble;
using vrel::testing::ServiceDoubleTest;
using vrel::testing::statusAnswer;

// Adds nothing to its base fixture. The tests make their own handles, because the start and stop
// counts they check depend on how many handles are alive.
class FsTest : public ServiceDoubleTest {};

TEST_F(FsTest, CreationRefusesEachMissingRequiredText) {
    // Each row leaves out one of the four required texts and keeps the other three, so the refusal
    // can only come from that one. The token is given in all rows here; it may be null, as later
    // tests show.
    struct Case {
        const char *endpoint, *id, *secret, *bucket;
    } cases[] = {
        {nullptr, "id", "secret", "bkt"},
        {"ep", nullptr, "secret", "bkt"},
        {"ep", "id", nullptr, "bkt"},
        {"ep", "id", "secret", nullptr},
    };
    for (const Case &c : cases) {
        // Without this, the rows after the first would pass on the message that the first refusal
        // left behind.
        vrelSetError("stale");
        EXPECT_EQ(ossCreateFS(c.endpoint, c.id, c.secret, c.bucket, "tok"), nullptr);
        EXPECT_STREQ(vrelGetLastError(), vrel::msg::kInvalidArgument);
    }
    EXPECT_EQ(ServiceDouble::initCount(), 0) << "a refused creation must not start the HTTP layer";
}

TEST_F(FsTest, NewHandleStartsEmptyAndOwnsCopiesOfItsTexts) {
    char endpoint[] = "ep", id[] = "id", secret[] = "secret", bucket[] = "bkt", token[] = "tok";
    vrelSetError("stale");
    OssFileSystem *fs = ossCreateFS(endpoint, id, secret, bucket, token);
    ASSERT_NE(fs, nullptr);
    EXPECT_STREQ(vrelGetLastError(), "") << "creation clears the last error";
    EXPECT_EQ(fs->kind, 0);
    EXPECT_EQ(fs->openFiles, 0);
    EXPECT_EQ(fs->compressType, 0);
    EXPECT_EQ(fs->compressLevel, 0);
    EXPECT_EQ(fs->pool, nullptr);

    // The caller's texts may change or go once the handle exists.
    for (char *text : {endpoint, id, secret, bucket, token}) text[0] = 'X';
    // The handle's texts are checked from the service's side: one request is sent, and the
    // double's record of it must show the values from before the overwrite. With nothing queued,
    // the double answers as if the object exists.
    ASSERT_EQ(ossExists(fs, "k"), 1);
    const auto &call = ServiceDouble::calls().at(0);
    EXPECT_EQ(call.endpoint, "ep");
    EXPECT_EQ(call.keyId, "id");
    EXPECT_EQ(call.secret, "secret");
    EXPECT_EQ(call.bucket, "bkt");
    EXPECT_EQ(call.token, "tok");
    EXPECT_EQ(ossCloseFS(fs), 0);
}

TEST_F(FsTest, RequestOptionsCarryTheCredentialsAndTheTokenOnlyWhenGiven) {
    // A token left out and an empty one would both be recorded as an empty text, so the table also
    // states whether a token is present at all.
    struct Case {
        const char *token;
        bool hasToken;
    } cases[] = {{nullptr, false}, {"sts-token", true}};
    for (const Case &c : cases) {
        ServiceDouble::reset();
        auto fs = makeFs("bkt", c.token);
        ASSERT_NE(fs, nullptr);
        // Every request of the handle carries the same options, retries included.
        ServiceDouble::queue(Call::Acl, statusAnswer(503));
        // The queued 503 is retried and the second request gets the double's plain answer, so the
        // result is 1 and exactly two calls are recorded. Both must carry the options.
        ASSERT_EQ(ossExists(fs.get(), "k"), 1);
        ASSERT_EQ(ServiceDouble::calls().size(), 2u);
        for (const auto &call : ServiceDouble::calls()) {
            EXPECT_EQ(call.endpoint, "ep");
            EXPECT_EQ(call.keyId, "id");
            EXPECT_EQ(call.secret, "secret");
            EXPECT_EQ(call.isCname, 0);
            EXPECT_EQ(call.hasToken, c.hasToken);
            EXPECT_EQ(call.token, c.token ? c.token : "");
        }
        EXPECT_EQ(fs->pool, nullptr) << "no pool is held between requests";
    }
}

TEST_F(FsTest, HttpLayerStartsWithTheFirstHandleAndStopsWithTheLast) {
    auto first = makeFs();
    auto second = makeFs();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(ServiceDouble::initCount(), 1);
    first.reset();
    EXPECT_EQ(ServiceDouble::deinitCount(), 0);
    second.reset();
    EXPECT_EQ(ServiceDouble::deinitCount(), 1);

    // A new first handle starts it again.
    auto third = makeFs();
    EXPECT_EQ(ServiceDouble::initCount(), 2);
    third.reset();
    EXPECT_EQ(ServiceDouble::deinitCount(), 2);
}

TEST_F(FsTest, FailedStartGivesNoHandleAndIsTriedAgainAtTheNextCreation) {
    ServiceDouble::setInitResult(-1);
    EXPECT_EQ(ossCreateFS("ep", "id", "secret", "bkt", nullptr), nullptr);
    EXPECT_STREQ(vrelGetLastError(), vrel::msg::kFailedToInit);
    // The set result stays in force, so this start fails too. The count of 2 shows that starts are
    // counted as attempts and that a failure is not remembered as a finished start.
    EXPECT_EQ(ossCreateFS("ep", "id", "secret", "bkt", nullptr), nullptr);
    EXPECT_EQ(ServiceDouble::initCount(), 2);

    ServiceDouble::setInitResult(0);
    auto fs = makeFs();
    ASSERT_NE(fs, nullptr);
    EXPECT_STREQ(vrelGetLastError(), "");
    EXPECT_EQ(ServiceDouble::initCount(), 3);
    fs.reset();
    EXPECT_EQ(ServiceDouble::deinitCount(), 1) << "a failed start is never undone";
}

TEST_F(FsTest, CloseIsRefusedWhileFilesAreOpenAndTheHandleStaysUsable) {
    auto fs = makeFs();
    ASSERT_NE(fs, nullptr);
    fs->openFiles = 1;  // as an open file would leave it
    // Passes get(), not release(): a refused close frees nothing, so the smart pointer must go on
    // owning the handle.
    EXPECT_EQ(ossCloseFS(fs.get()), -1);
    EXPECT_STREQ(vrelGetLastError(), vrel::msg::kFilesStillOpen);
    EXPECT_EQ(ServiceDouble::deinitCount(), 0);

    EXPECT_EQ(ossCreateDirectory(fs.get(), "d"), 0);
    ASSERT_EQ(ServiceDouble::calls().size(), 1u);
    EXPECT_EQ(ServiceDouble::calls()[0].bucket, "bkt");

    fs->openFiles = 0;
    // The count is back at 0, so this close succeeds and frees the handle. release() keeps the
    // smart pointer from closing it a second time.
    EXPECT_EQ(ossCloseFS(fs.release()), 0);
    EXPECT_EQ(ServiceDouble::deinitCount(), 1);
}

TEST_F(FsTest, NullHandleResults) {
    vrelSetError("stale");
    EXPECT_EQ(ossCloseFS(nullptr), 22);
    EXPECT_STREQ(vrelGetLastError(), "stale") << "closing NULL records nothing";

    // Lambdas without captures convert to plain function pointers, so calls with different return
    // types fit one table. For ossInitOption the returned pointer is turned into 0 or 1, and the
    // expected 0 means null.
    struct Case {
        const char *name;
        int64_t (*call)();
        int64_t expected;
    } cases[] = {
        {"ossSetCompressType", [] { return int64_t{ossSetCompressType(nullptr, 2, 3)}; }, 22},
        {"ossInitPool", [] { return int64_t{ossInitPool(nullptr)}; }, 22},
        {"ossInitOption", [] { return int64_t{ossInitOption(nullptr) != nullptr}; }, 0},
    };
    for (const Case &c : cases) {
        vrelSetError("stale");
        EXPECT_EQ(c.call(), c.expected) << c.name;
        EXPECT_STREQ(vrelGetLastError(), vrel::msg::kInvalidArgument) << c.name;
    }
    ossClosePool(nullptr);
}

TEST_F(FsTest, SetCompressTypeReturnsThePreviousTypeAndStoresAnyValue) {
    auto fs = makeFs();
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(ossSetCompressType(fs.get(), 2, 3), 0);
    EXPECT_EQ(ossSetCompressType(fs.get(), -7, 99), 2);
    EXPECT_EQ(fs->compressType, -7);
    EXPECT_EQ(fs->compressLevel, 99);
    EXPECT_EQ(ossSetCompressType(fs.get(), 1, 0), -7);
}

// Cleanup callback in the form APR asks for. It runs when the pool it is registered with is
// destroyed or cleared and writes through the pointer, so the flag must outlive the pool.
apr_status_t markDestroyed(void *flag) {
    *static_cast<bool *>(flag) = true;
    return APR_SUCCESS;
}

TEST_F(FsTest, PoolIsMadeOnceAndALeftoverOneIsDestroyedByTheNextRequest) {
    auto fs = makeFs();
    ASSERT_NE(fs, nullptr);
    ASSERT_EQ(ossInitPool(fs.get()), 0);
    apr_pool_t *pool = fs->pool;
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(ossInitPool(fs.get()), 0);
    EXPECT_EQ(fs->pool, pool) << "a held pool is kept";

    bool destroyed = false;
    // A destroyed pool must not be read, so the cleanup callback is what reports its end.
    // apr_pool_cleanup_null fills the slot for child processes, which has nothing to do here.
    apr_pool_cleanup_register(pool, &destroyed, markDestroyed, apr_pool_cleanup_null);
    EXPECT_EQ(ossExists(fs.get(), "k"), 1);
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(fs->pool, nullptr);

    ASSERT_EQ(ossInitPool(fs.get()), 0);
    ossClosePool(fs.get());
    EXPECT_EQ(fs->pool, nullptr);
}

// Threads that each use their own file system must not meet on a lock as their requests
// make and destroy pools: each handle's pools come from an allocator of its own, with no
// mutex and no parent pool, and it is the same allocator from one request to the next.
TEST_F(FsTest, RequestPoolsComeFromTheHandlesOwnAllocatorWithoutALock) {
    auto first = makeFs();
    auto second = makeFs();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Both handles stay alive through the whole test. If the first were closed before the second
    // was made, a reused address could make two separate allocators look like one.
    apr_allocator_t *allocators[2] = {};
    OssFileSystem *handles[2] = {first.get(), second.get()};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(ossInitPool(handles[i]), 0);
        ASSERT_NE(handles[i]->pool, nullptr);
        allocators[i] = apr_pool_allocator_get(handles[i]->pool);
        ASSERT_NE(allocators[i], nullptr);
        EXPECT_EQ(apr_allocator_mutex_get(allocators[i]), nullptr) << "a request pool takes no lock";
        EXPECT_EQ(apr_pool_parent_get(handles[i]->pool), nullptr) << "nor its parent's";
    }
    EXPECT_NE(allocators[0], allocators[1]);
    for (OssFileSystem *fs : handles) {
        ossClosePool(fs);
        // A full request makes and destroys a pool in between, so the comparison below shows that
        // the allocator outlives the pools taken from it.
        EXPECT_EQ(ossExists(fs, "k"), 1);
        EXPECT_EQ(fs->pool, nullptr);
    }
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(ossInitPool(handles[i]), 0);
        EXPECT_EQ(apr_pool_allocator_get(handles[i]->pool), allocators[i]) << "memory stays with its handle";
        ossClosePool(handles[i]);
    }
}

TEST_F(FsTest, InitOptionBuildsOptionsInTheHandlesPool) {
    auto fs = makeFs("bkt", "tok");
    ASSERT_NE(fs, nullptr);
    ASSERT_EQ(ossInitPool(fs.get()), 0);
    oss_request_options_t *options = ossInitOption(fs.get());
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(options->pool, fs->pool);
    ASSERT_NE(options->config, nullptr);
    ASSERT_NE(options->ctl, nullptr);
    EXPECT_EQ(std::string(options->config->endpoint.data, options->config->endpoint.len), "ep");
    // The same address, not just the same text: the options are valid only as long as the handle
    // keeps its texts.
    EXPECT_EQ(options->config->endpoint.data, fs->endpoint) << "texts are referenced, not copied";
    EXPECT_EQ(options->config->sts_token.len, 3);
    EXPECT_EQ(options->ctl->connect_timeout_ms, 0) << "the layer's default";
    EXPECT_EQ(options->ctl->stall_timeout_ms, 0) << "the layer's default";
    ossClosePool(fs.get());
}

TEST_F(FsTest, StatusFailureTexts) {
    // The code and the message are joined as they stand, a negative code included. A null message
    // and an empty one give the same replacement text.
    struct Case {
        int code;
        const char *message;
        std::string expected;
    } cases[] = {
        {503, "Please slow down", "Error code 503 : Please slow down"},
        {-998, "connect failed", "Error code -998 : connect failed"},
        {500, nullptr, std::string("Error code 500 : ") + vrel::msg::kNoStatusMessage},
        {403, "", std::string("Error code 403 : ") + vrel::msg::kNoStatusMessage},
    };
    for (const Case &c : cases) {
        aos_status_t status{};
        status.code = c.code;
        status.error_msg = const_cast<char *>(c.message);
        vrel::recordStatusError(&status);
        EXPECT_EQ(vrelGetLastError(), c.expected);
    }
    // No status at all is reported under the code -996 with a text of its own, apart from the one
    // for a status without a message.
    vrel::recordStatusError(nullptr);
    EXPECT_EQ(vrelGetLastError(), std::string("Error code -996 : ") + vrel::msg::kNoStatus);
}

// Allocates through malloc until the n-th call, which fails.
int gAllocsLeft = 0;
// Counts down before it compares: with gAllocsLeft at 3, two calls succeed and the third returns
// null. Later calls go below zero and succeed again, so exactly one allocation fails in a round.
void *failingAlloc(size_t size) { return --gAllocsLeft == 0 ? nullptr : std::malloc(size); }

TEST_F(FsTest, AllocationFailureAtCreationReleasesEverythingAndStopsTheHttpLayer) {
    VrelAllocFn saved = VREL_ALLOC;
    // The record, then endpoint, key id, secret, bucket and token.
    for (int failAt = 1; failAt <= 6; ++failAt) {
        ServiceDouble::reset();
        gAllocsLeft = failAt;
        VREL_ALLOC = failingAlloc;
        OssFileSystem *fs = ossCreateFS("ep", "id", "secret", "bkt", "tok");
        VREL_ALLOC = saved;
        EXPECT_EQ(fs, nullptr) << failAt;
        EXPECT_STREQ(vrelGetLastError(), vrel::msg::kOutOfMemory) << failAt;
        // One start even when the first allocation fails shows that the layer is started before
        // anything is allocated, so a failure at any of the six has a start to undo.
        EXPECT_EQ(ServiceDouble::initCount(), 1) << failAt;
        EXPECT_EQ(ServiceDouble::deinitCount(), 1) << failAt;
        if (fs) ossCloseFS(fs);
    }
}

}  // namespace
