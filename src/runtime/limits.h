// The size limits of the library, each in one place with the reason it has that value.
#ifndef VREL_RUNTIME_LIMITS_H
#define VREL_RUNTIME_LIMITS_H

#include <cstdint>

namespace vrel {

// Largest capacity a buffer may have: its sizes are 32-bit, and the library's byte
// counts are signed 32-bit where they reach callers.
inline constexpr uint32_t kMaxBufferCapacity = 0x80000000u;

// A file's bytes, its write result and its range arithmetic are all signed 32-bit, so a
// file stops short of 2^31 bytes: a write that would reach kFileLimit is refused.
inline constexpr uint64_t kFileLimit = uint64_t{1} << 31;

// The largest capacity a read accepts: its scratch buffer is sized 2 * (capacity + 8),
// which must stay within kMaxBufferCapacity.
inline constexpr uint32_t kMaxReadCapacity = (uint32_t{1} << 30) - 8;

}  // namespace vrel

#endif
