// Growth of a VrelBuffer with a result, for callers inside the library that must know
// whether the room they asked for is really there.
#ifndef VREL_RUNTIME_BUFFER_INTERNAL_H
#define VREL_RUNTIME_BUFFER_INTERNAL_H

#include <cstdint>

#include "runtime/limits.h"
#include "vrel.h"

namespace vrel {

// Makes room for size bytes. False (buffer unchanged) when size is beyond
// kMaxBufferCapacity or memory runs out.
bool bufferReserve(VrelBuffer *buffer, uint32_t size) noexcept;

// A new owned buffer whose capacity holds at least size bytes, grown from 8192 by
// doubling, with a single allocation; NULL when that cannot be had.
VrelBuffer *bufferWithCapacity(uint32_t size) noexcept;

}  // namespace vrel

#endif
