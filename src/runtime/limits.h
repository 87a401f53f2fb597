// The size limits of the library, each in one place with the reason it has that value.
#ifndef VREL_RUNTIME_LIMITS_H
#define VREL_RUNTIME_LIMITS_H

#include <cstdint>

#include "vrel.h"

namespace vrel {

// Largest capacity a buffer may have: its sizes are 32-bit, and the library's byte
// counts are signed 32-bit where they reach callers.
inline constexpr uint32_t kMaxBufferCapacity = 0x80000000u;

// Largest stored object: reads address it with signed 32-bit offsets and ranges, so its
// last byte must sit at INT32_MAX at most.
inline constexpr uint32_t kMaxContainerSize = INT32_MAX;

// Largest file: its container (8-byte header and payload, never longer than the file)
// still fits kMaxContainerSize. A write past it is refused; the encoders refuse larger
// sources, and every file up to it can be written and read back.
inline constexpr uint32_t kMaxFileSize = VREL_MAX_FILE_SIZE;
static_assert(kMaxFileSize == kMaxContainerSize - VREL_CONTAINER_HEADER_SIZE, "the largest file's container is the largest object");

}  // namespace vrel

#endif
