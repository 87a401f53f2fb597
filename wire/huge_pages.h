// Huge pages for large anonymous memory that is filled soon after it is taken: one page
// fault per 2 MiB instead of one per 4 KiB. The one place that knows how to ask for
// them, shared by the library's buffers, the HTTP layer's mapped body pieces and the
// mount's file bytes; each decides from what size it asks.
#ifndef VREL_WIRE_HUGE_PAGES_H
#define VREL_WIRE_HUGE_PAGES_H

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace vrel::wire {

inline constexpr size_t kHugePage = size_t{2} << 20;

// Asks the kernel to back the whole small pages that [data, data + size) touches with
// huge pages. Only a hint on the address range: it changes how the kernel backs the
// pages, never what they hold, and a refusal (no huge pages, memory that is not
// anonymous) changes nothing, so its result is not looked at. Advising up to the page
// edges rather than only the 2 MiB-aligned part keeps a block one mapping, which a
// realloc can still move by remapping instead of copying.
inline void adviseHugePages(void *data, size_t size) noexcept {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kPage = 4096;
    if (data == nullptr || size == 0) return;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(data) & ~(kPage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size + kPage - 1) & ~(kPage - 1);
    (void)madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

// An anonymous mapping of size bytes rounded up to whole huge pages, starting on a
// huge-page boundary (so every one of its pages can be huge), advised for huge pages.
// data is nullptr when the system has no room; release it with munmap(data, size).
struct HugeMapping {
    void *data;
    size_t size;
};
inline HugeMapping mapHugeAligned(size_t size) noexcept {
    const size_t rounded = (size + kHugePage - 1) & ~(kHugePage - 1);
    void *raw = mmap(nullptr, rounded + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return {nullptr, 0};
    // Mapped one huge page longer, then trimmed to the aligned stretch.
    const uintptr_t base = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (base + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
    if (aligned > base) munmap(raw, aligned - base);
    const uintptr_t tail = aligned + rounded, end = base + rounded + kHugePage;
    if (end > tail) munmap(reinterpret_cast<void *>(tail), end - tail);
    adviseHugePages(reinterpret_cast<void *>(aligned), rounded);
    return {reinterpret_cast<void *>(aligned), rounded};
}

}  // namespace vrel::wire

#endif
