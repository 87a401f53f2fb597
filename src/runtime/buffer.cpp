// The growable byte buffer: one contiguous block that doubles as it fills, so a file
// written in many small pieces costs a logarithmic number of reallocations.
#include <cstdint>
#include <cstring>

#include "runtime/buffer_internal.h"
#include "wire/huge_pages.h"
#include "vrel.h"

namespace vrel {
namespace {

constexpr uint32_t kInitialCapacity = 8192;

// The capacity that holds size: the current one (8192 for a record that owns nothing)
// doubled until it does, stopping at the ceiling instead of wrapping. 0 when size is
// beyond the ceiling.
uint32_t grownCapacity(uint32_t current, uint32_t size) noexcept {
    if (size > kMaxBufferCapacity) return 0;
    uint64_t capacity = current != 0 ? current : kInitialCapacity;
    while (capacity < size) capacity *= 2;
    if (capacity > kMaxBufferCapacity) capacity = kMaxBufferCapacity;
    return static_cast<uint32_t>(capacity);
}

}  // namespace

void adviseHugePages(void *data, size_t size) noexcept {
    if (size >= kHugePageAdviceFrom) wire::adviseHugePages(data, size);
}

bool bufferReserve(VrelBuffer *buffer, uint32_t size) noexcept {
    if (buffer == nullptr) return false;
    if (buffer->capacity >= size) return true;
    uint32_t capacity = grownCapacity(buffer->capacity, size);
    if (capacity == 0) return false;
    // A record with capacity 0 owns no storage: its data (if any) is not ours to
    // reallocate, so it gets fresh storage with the bytes in use carried over.
    void *data;
    if (buffer->capacity == 0) {
        data = VREL_ALLOC(capacity);
        if (data != nullptr && buffer->data != nullptr && buffer->len != 0)
            std::memcpy(data, buffer->data, buffer->len);
    } else {
        data = VREL_REALLOC(buffer->data, capacity);
    }
    if (data == nullptr) return false;
    // After every growth: a block realloc moved by copying is a new range, and the
    // part a remapping added is still untouched.
    adviseHugePages(data, capacity);
    buffer->data = static_cast<uint8_t *>(data);
    buffer->capacity = capacity;
    return true;
}

VrelBuffer *bufferWithCapacity(uint32_t size) noexcept {
    const uint32_t capacity = grownCapacity(kInitialCapacity, size);
    return capacity != 0 ? bufferOfExactly(capacity) : nullptr;
}

VrelBuffer *bufferOfExactly(uint32_t capacity) noexcept {
    if (capacity == 0 || capacity > kMaxBufferCapacity) return nullptr;
    auto *buffer = static_cast<VrelBuffer *>(VREL_ALLOC(sizeof(VrelBuffer)));
    if (buffer == nullptr) return nullptr;
    buffer->data = static_cast<uint8_t *>(VREL_ALLOC(capacity));
    if (buffer->data == nullptr) {
        VREL_FREE(buffer);
        return nullptr;
    }
    // Before a byte lands in it: containers, compressor output and read scratch are
    // written whole right away.
    adviseHugePages(buffer->data, capacity);
    buffer->len = 0;
    buffer->capacity = capacity;
    return buffer;
}

}  // namespace vrel

extern "C" {

VrelBuffer *vrelBufferNew(void) noexcept { return vrel::bufferWithCapacity(vrel::kInitialCapacity); }

void vrelBufferFree(VrelBuffer *buffer) noexcept {
    if (buffer == nullptr) return;
    if (buffer->capacity != 0 && buffer->data != nullptr) VREL_FREE(buffer->data);
    VREL_FREE(buffer);
}

void vrelBufferResize(VrelBuffer *buffer, uint32_t size) noexcept {
    vrel::bufferReserve(buffer, size);
}

VrelBuffer *vrelBufferAppend(VrelBuffer *buffer, const void *source, uint32_t count) noexcept {
    if (buffer == nullptr || source == nullptr || count == 0) return buffer;
    uint64_t need = static_cast<uint64_t>(buffer->len) + count;
    // Nothing is appended unless all of it fits: a partial append would lose bytes
    // silently.
    if (need > vrel::kMaxBufferCapacity || !vrel::bufferReserve(buffer, static_cast<uint32_t>(need)))
        return buffer;
    std::memcpy(buffer->data + buffer->len, source, count);
    buffer->len = static_cast<uint32_t>(need);
    return buffer;
}

}  // extern "C"
