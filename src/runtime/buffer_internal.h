// Growth of a VrelBuffer with a result, for callers inside the library that must know
// whether the room they asked for is really there.
#ifndef VREL_RUNTIME_BUFFER_INTERNAL_H
#define VREL_RUNTIME_BUFFER_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "runtime/limits.h"
#include "vrel.h"

namespace vrel {

// From this size on a block is worth backing with huge pages: its first touch would
// otherwise fault in thousands of 4 KiB pages, which costs more than filling them.
inline constexpr size_t kHugePageAdviceFrom = size_t{4} << 20;

// Asks the kernel to back a block of size bytes (from the allocator hooks) with huge
// pages when it is at least kHugePageAdviceFrom; smaller blocks are left alone. Every
// VrelBuffer's storage is advised through here, by wire/huge_pages.h, the one place that
// knows how (the HTTP layer's mapped body pieces and the mount's file bytes use it too).
void adviseHugePages(void *data, size_t size) noexcept;

// Makes room for size bytes. False (buffer unchanged) when size is beyond
// kMaxBufferCapacity or memory runs out.
bool bufferReserve(VrelBuffer *buffer, uint32_t size) noexcept;

// A new owned buffer whose capacity holds at least size bytes, grown from 8192 by
// doubling, with a single allocation; NULL when that cannot be had.
VrelBuffer *bufferWithCapacity(uint32_t size) noexcept;

// A new owned buffer of exactly capacity bytes (1 to kMaxBufferCapacity), for blocks whose
// size is known up front: containers and scratch buffers never grow, so no room is
// wasted on a doubling. NULL when that cannot be had.
VrelBuffer *bufferOfExactly(uint32_t capacity) noexcept;

}  // namespace vrel

#endif
