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

// A new owned buffer of exactly capacity bytes (1 to kMaxBufferCapacity), for blocks whose
// size is known up front: containers and scratch buffers never grow, so no room is
// wasted on a doubling. NULL when that cannot be had.
VrelBuffer *bufferOfExactly(uint32_t capacity) noexcept;

}  // namespace vrel

#endif
