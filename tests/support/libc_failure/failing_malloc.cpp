// The allocator of the libc-failure test programs: glibc's own functions underneath,
// with a counter in front that can fail one allocation. glibc calls malloc through its
// public symbol from inside too (strdup, getaddrinfo, stdio), so those count as well.
#include "support/libc_failure/failing_malloc.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void *__libc_valloc(size_t);
void *__libc_pvalloc(size_t);
void __libc_free(void *);
}

namespace {

std::atomic<bool> g_armed{false};
std::atomic<long> g_counted{0};
std::atomic<long> g_failAt{0};
std::atomic<bool> g_failed{false};
std::atomic<long long> g_live{0};

}  // namespace

// Called at the failing allocation: where a debugger breaks to see who asked.
extern "C" __attribute__((noinline)) void vrelTestAllocationFails() noexcept { __asm__ volatile(""); }

namespace {

// Whether this allocation is the one to fail.
bool failThis() noexcept {
    if (!g_armed.load(std::memory_order_relaxed)) return false;
    long n = g_counted.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n != g_failAt.load(std::memory_order_relaxed)) return false;
    g_failed.store(true, std::memory_order_relaxed);
    vrelTestAllocationFails();
    errno = ENOMEM;
    return true;
}

void *taken(void *p) noexcept {
    if (p) g_live.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
}

void released(void *p) noexcept {
    if (p) g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
}

}  // namespace

namespace vrel::testing {

void armAllocationFailure(long failAt) noexcept {
    g_counted.store(0);
    g_failed.store(false);
    g_failAt.store(failAt);
    g_armed.store(true);
}

bool disarmAllocationFailure() noexcept {
    g_armed.store(false);
    return g_failed.load();
}

long countedAllocations() noexcept { return g_counted.load(); }

long long liveAllocatedBytes() noexcept { return g_live.load(); }

}  // namespace vrel::testing

extern "C" {

void *malloc(size_t size) {
    if (failThis()) return nullptr;
    return taken(__libc_malloc(size));
}

void *calloc(size_t count, size_t size) {
    if (failThis()) return nullptr;
    return taken(__libc_calloc(count, size));
}

void *realloc(void *ptr, size_t size) {
    if (ptr == nullptr) return malloc(size);
    if (size == 0) {
        free(ptr);
        return nullptr;
    }
    if (failThis()) return nullptr;  // ptr stays as it was, as realloc leaves it
    long long before = static_cast<long long>(malloc_usable_size(ptr));
    void *p = __libc_realloc(ptr, size);
    if (p) g_live.fetch_add(static_cast<long long>(malloc_usable_size(p)) - before, std::memory_order_relaxed);
    return p;
}

void *reallocarray(void *ptr, size_t count, size_t size) {
    size_t total = 0;
    if (__builtin_mul_overflow(count, size, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(ptr, total);
}

void free(void *ptr) {
    released(ptr);
    __libc_free(ptr);
}

void *memalign(size_t alignment, size_t size) {
    if (failThis()) return nullptr;
    return taken(__libc_memalign(alignment, size));
}

void *aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void **out, size_t alignment, size_t size) {
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    if (failThis()) return ENOMEM;
    void *p = taken(__libc_memalign(alignment, size));
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

void *valloc(size_t size) {
    if (failThis()) return nullptr;
    return taken(__libc_valloc(size));
}

void *pvalloc(size_t size) {
    if (failThis()) return nullptr;
    return taken(__libc_pvalloc(size));
}

}  // extern "C"
