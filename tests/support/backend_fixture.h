// Fixtures and allocator hooks shared by the backend tests over the service double: each
// test starts from an empty double and a clear last error, and ends with the retry
// settings and allocator put back and no request pool alive.
#ifndef VREL_TESTS_BACKEND_FIXTURE_H
#define VREL_TESTS_BACKEND_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "oss/backend.h"
#include "support/service_double.h"
#include "vrel.h"

namespace vrel::testing {

// For tests that make their own handles, or none.
class ServiceDoubleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ServiceDouble::reset();
        ServiceDouble::fillSuppliedPieces(true);
        vrelResetError();
    }
    void TearDown() override { EXPECT_EQ(ServiceDouble::livePools(), 0); }

    ScopedRetrySettings settings_;
};

// What a call that failed answers; reads as the intent in tables of answers.
inline Answer failing(int code, std::string message) { return statusAnswer(code, std::move(message)); }

// One handle from makeFs(), which must hold no pool between calls.
class FsHandleTest : public ServiceDoubleTest {
protected:
    void SetUp() override {
        ServiceDoubleTest::SetUp();
        fs_ = makeFs();
        ASSERT_NE(fs_, nullptr);
    }
    void TearDown() override {
        EXPECT_EQ(fs_->pool, nullptr) << "no pool may outlive the call";
        fs_.reset();
        ServiceDoubleTest::TearDown();
    }

    FsHandle fs_;
};

// One handle on "bucket" that must close cleanly; a test may leave its own allocator
// hooks installed, they are put back before the handle is closed.
class BackendTest : public ServiceDoubleTest {
protected:
    void SetUp() override {
        ServiceDoubleTest::SetUp();
        fs_ = ossCreateFS("oss.example.test", "key-id", "key-secret", "bucket", nullptr);
        ASSERT_NE(fs_, nullptr);
        vrelResetError();
    }
    void TearDown() override {
        vrelSetMemoryHandle(std::malloc, std::realloc, std::free);
        EXPECT_EQ(ossCloseFS(fs_), 0);
        ServiceDoubleTest::TearDown();
        ServiceDouble::reset();
        vrelResetError();
    }
    std::string error() const { return vrelGetLastError(); }

    OssFileSystem *fs_ = nullptr;
};

// Allocator hooks that count their calls and, from a chosen allocation on (allocs and
// reallocs counted together, 0-based), fail every one, to show that no partial failure
// crashes, leaks or loses bytes.
struct CountingHooks {
    static inline int allocs = 0;
    static inline int reallocs = 0;
    static inline int frees = 0;
    static inline int failFrom = -1;  // -1: none fails
    static bool fails() { return failFrom >= 0 && allocs + reallocs > failFrom; }
    static void *alloc(size_t n) {
        ++allocs;
        return fails() ? nullptr : std::malloc(n);
    }
    static void *realloc(void *p, size_t n) {
        ++reallocs;
        return fails() ? nullptr : std::realloc(p, n);
    }
    static void free(void *p) {
        ++frees;
        std::free(p);
    }
    // Zeroes the counts and sets where failing starts, installing nothing: a test that
    // hooks only one of the three installs it itself.
    static void arm(int failFromIndex) {
        allocs = reallocs = frees = 0;
        failFrom = failFromIndex;
    }
    static void install(int failFromIndex) {
        arm(failFromIndex);
        vrelSetMemoryHandle(alloc, realloc, free);
    }
};

}  // namespace vrel::testing

#endif
