// Allocation failure at every point of a run that touches each public call against the
// local server: the N-th allocation through the hooks fails, for N = 1, 2, ... until a
// run completes without reaching N. No run may crash or leak a block, and every result
// must be true: a call that fails says why, a call that reports success did it.
#include <cstdlib>
#include <set>
#include <string>

#include "e2e/e2e_support.h"
#include "e2e/every_call_run.h"

namespace vrel::e2e {
namespace {

// The hooks: count every allocation, fail the chosen one, remember what is live.
struct Hooks {
    long calls = 0;
    long failAt = 0;  // 0: never
    bool failed = false;
    std::set<void *> live;
};
Hooks hooks;

bool failNow() {
    ++hooks.calls;
    if (hooks.failAt != 0 && hooks.calls == hooks.failAt) {
        hooks.failed = true;
        return true;
    }
    return false;
}
void *countingAlloc(size_t size) {
    if (failNow()) return nullptr;
    void *p = std::malloc(size);
    if (p) hooks.live.insert(p);
    return p;
}
void *countingRealloc(void *ptr, size_t size) {
    if (failNow()) return nullptr;  // ptr stays live, as realloc leaves it
    void *p = std::realloc(ptr, size);
    if (p) {
        hooks.live.erase(ptr);
        hooks.live.insert(p);
    }
    return p;
}
void countingFree(void *ptr) {
    if (ptr) hooks.live.erase(ptr);
    std::free(ptr);
}

void useDefaultHooks() { vrelSetMemoryHandle(std::malloc, std::realloc, std::free); }

class AllocationFailure : public E2E {
protected:
    const std::string data_ = sampleData(100000, 7);
};

TEST_F(AllocationFailure, EveryAllocationPointFailsSoundly) {
    vrelSetRetryTimes(1);
    long n = 1;
    for (; n < 20000; ++n) {
        const std::string dir = "torture/" + std::to_string(n) + "/";
        hooks = Hooks{};
        hooks.failAt = n;
        vrelSetMemoryHandle(countingAlloc, countingRealloc, countingFree);
        Reported r = runEveryCall(n, dir, data_);
        useDefaultHooks();
        EXPECT_TRUE(hooks.live.empty()) << hooks.live.size() << " blocks leaked when allocation " << n << " failed";
        checkEveryCall(r, dir, data_, n);
        if (::testing::Test::HasFailure() || !hooks.failed) break;
    }
    RecordProperty("runs", static_cast<int>(n));
    EXPECT_FALSE(hooks.failed) << "stopped at allocation " << n << " of the run";
    EXPECT_GT(n, 20) << "the run made fewer allocations than its calls need";
}

}  // namespace
}  // namespace vrel::e2e
