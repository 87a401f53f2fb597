// Growth of a VrelBuffer with a result, for callers inside the library that must know
// whether the room they asked for is really there.
#ifndef VREL_RUNTIME_BUFFER_INTERNAL_H
#define VREL_RUNTIME_BUFFER_INTERNAL_H

#include <cstdint>

#include "vrel.h"

namespace vrel {

// Largest capacity a buffer may have: its sizes are 32-bit, and the library's byte
// counts are signed 32-bit where they reach callers.
inline constexpr uint32_t kMaxBufferCapacity = 0x80000000u;

// Makes room for size bytes. False (buffer unchanged) when size is beyond
// kMaxBufferCapacity or memory runs out.
bool bufferReserve(VrelBuffer *buffer, uint32_t size) noexcept;

// A new owned buffer whose capacity holds at least size bytes, grown from 8192 by
// doubling, with a single allocation; NULL when that cannot be had.
VrelBuffer *bufferWithCapacity(uint32_t size) noexcept;

}  // namespace vrel

#endif
