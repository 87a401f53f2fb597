// Shared by the runtime and codec tests: a fixture that puts every setting back after
// each test, and allocator hooks that count their calls or fail on demand.
#ifndef VREL_TESTS_UNIT_RUNTIME_FIXTURE_H
#define VREL_TESTS_UNIT_RUNTIME_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vrel.h"

namespace vrel::test {

// Counts calls and can make the n-th allocation (ALLOC or REALLOC, counted together)
// fail, so every path that meets a NULL from a hook can be reached.
struct HookLog {
    int allocs = 0;
    int reallocs = 0;
    int frees = 0;
    int failAt = 0;  // 1-based number of the allocation that fails; 0: none fails
    int seen = 0;
    std::vector<size_t> sizes;  // size asked by every ALLOC and REALLOC, in order
};

inline HookLog g_hooks;

inline bool nextFails() {
    ++g_hooks.seen;
    return g_hooks.failAt != 0 && g_hooks.seen == g_hooks.failAt;
}

inline void *countingAlloc(size_t size) {
    g_hooks.sizes.push_back(size);
    if (nextFails()) return nullptr;
    ++g_hooks.allocs;
    return std::malloc(size);
}

inline void *countingRealloc(void *ptr, size_t size) {
    g_hooks.sizes.push_back(size);
    if (nextFails()) return nullptr;
    ++g_hooks.reallocs;
    return std::realloc(ptr, size);
}

inline void countingFree(void *ptr) {
    if (ptr != nullptr) ++g_hooks.frees;
    std::free(ptr);
}

class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        alloc_ = VREL_ALLOC;
        realloc_ = VREL_REALLOC;
        free_ = VREL_FREE;
        retrySize_ = VREL_RETRY_SIZE;
        retryInterval_ = VREL_RETRY_INTERVAL;
        g_hooks = HookLog{};
        vrelResetError();
    }
    void TearDown() override {
        VREL_ALLOC = alloc_;
        VREL_REALLOC = realloc_;
        VREL_FREE = free_;
        VREL_RETRY_SIZE = retrySize_;
        VREL_RETRY_INTERVAL = retryInterval_;
        vrelResetError();
    }

    static void useCountingHooks(int failAt = 0) {
        g_hooks = HookLog{};
        g_hooks.failAt = failAt;
        ASSERT_EQ(vrelSetMemoryHandle(countingAlloc, countingRealloc, countingFree), 0);
    }
    // Every block obtained through the hooks has been given back.
    static void expectNoLeak() {
        EXPECT_EQ(g_hooks.allocs, g_hooks.frees) << "allocations and releases through the hooks differ";
    }

private:
    VrelAllocFn alloc_ = nullptr;
    VrelReallocFn realloc_ = nullptr;
    VrelFreeFn free_ = nullptr;
    int32_t retrySize_ = 0;
    int32_t retryInterval_ = 0;
};

// A buffer's bytes in use, for comparisons.
inline std::string bytesOf(const VrelBuffer *buffer) {
    return std::string(reinterpret_cast<const char *>(buffer->data), buffer->len);
}

// A record wrapping bytes it does not own, as a caller hands one in.
inline VrelBuffer wrap(std::string &bytes) {
    return VrelBuffer{static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(bytes.size()),
                      reinterpret_cast<uint8_t *>(bytes.data())};
}

}  // namespace vrel::test

#endif
