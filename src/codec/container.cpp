// The container's header, the steps its encoders and decoders share, and the two entry
// points that pick a method: by compression type when encoding, by the header when
// decoding.
#include "codec/container.h"

#include <cstring>

#include "codec/methods.h"

#include "runtime/buffer_internal.h"
#include "runtime/messages.h"

namespace vrel::codec {

// Fills the first eight bytes with no bounds check, so out must already have room for them; the
// length 0x00012345 becomes 45 23 01 00 in bytes 4 to 7.
void writeHeader(uint8_t *out, uint8_t method, uint32_t uncompressed) noexcept {
    out[0] = static_cast<uint8_t>(VREL_MAGIC & 0xFF);
    out[1] = static_cast<uint8_t>(VREL_MAGIC >> 8);
    out[2] = kVersion;
    out[3] = method;
    out[4] = static_cast<uint8_t>(uncompressed);
    out[5] = static_cast<uint8_t>(uncompressed >> 8);
    out[6] = static_cast<uint8_t>(uncompressed >> 16);
    out[7] = static_cast<uint8_t>(uncompressed >> 24);
}

// Leaves magic, version and method for the callers to judge. The payload is a view into source,
// whose storage must outlive parsed; a source of exactly the header's size gives an empty payload.
bool parse(const VrelBuffer &source, Parsed &parsed) noexcept {
    // Nothing is read before the length says the header is there.
    if (source.len < kHeaderSize || source.data == nullptr) {
        vrelSetError("%s", msg::kInvalidStorageFile);
        return false;
    }
    const uint8_t *bytes = source.data;
    parsed.magic = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    parsed.method_word = static_cast<uint16_t>(bytes[2] | bytes[3] << 8);
    parsed.uncompressed = uint32_t{bytes[4]} | uint32_t{bytes[5]} << 8 | uint32_t{bytes[6]} << 16 |
                          uint32_t{bytes[7]} << 24;
    parsed.payload = std::span<const uint8_t>(bytes + kHeaderSize, source.len - kHeaderSize);
    return true;
}

bool storedCount(uint32_t declared, uint64_t payload, uint32_t room, uint32_t &count) noexcept {
    // With 100 declared and room for 40, count is 40: a payload of 50 passes and one of 30 fails,
    // though count is set either way.
    count = room < declared ? room : declared;
    return payload >= count;
}

VrelBuffer *newContainer(uint64_t payload_room) noexcept {
    // Subtracting from the limit keeps a huge payload_room from wrapping, as adding the header to
    // it could; the sum below is formed only once it is known to fit.
    if (payload_room > kMaxContainerSize - kHeaderSize) {
        vrelSetError(msg::kContainerTooLarge, static_cast<unsigned>(payload_room));
        return nullptr;
    }
    VrelBuffer *out = bufferOfExactly(static_cast<uint32_t>(payload_room + kHeaderSize));
    if (out == nullptr) vrelSetError("%s", msg::kOutOfMemory);
    return out;
}

uint32_t compressorRoom(uint64_t bound, uint32_t length) noexcept {
    // The same limit as in newContainer, so a bound accepted here is not refused there for its
    // size.
    return bound <= kMaxContainerSize - kHeaderSize ? static_cast<uint32_t>(bound) : length;
}

VrelBuffer *storeInto(VrelBuffer *out, const VrelBuffer &source) noexcept {
    writeHeader(out->data, VREL_COMPRESS_NONE, source.len);
    // An empty source may have null data, which encodable lets through and memcpy must not be
    // given.
    if (source.len != 0) std::memcpy(out->data + kHeaderSize, source.data, source.len);
    out->len = source.len + kHeaderSize;
    return out;
}

VrelBuffer *finishCompressed(VrelBuffer *out, const VrelBuffer &source, uint8_t method, uint64_t compressed) noexcept {
    // For a 1000-byte source, a result of 1000 is kept, while 1001 or 0 means storing. The
    // compressed bytes already lie behind the header, so only header and length are left to set.
    // An empty source is always stored.
    if (compressed != 0 && compressed <= source.len) {
        writeHeader(out->data, method, source.len);
        out->len = static_cast<uint32_t>(compressed) + kHeaderSize;
        return out;
    }
    // Every compressor's output room is at least the file's length, so the stored
    // container always fits where the compressed one was to go.
    return storeInto(out, source);
}

bool parseCompressed(const VrelBuffer &source, uint8_t method, const VrelBuffer *destination,
                     Parsed &parsed) noexcept {
    if (!parse(source, parsed)) return false;
    // Version and method are compared as one word, so a container of another version fails here
    // too.
    if (parsed.method_word != methodWord(method)) return false;
    if (destination != nullptr && destination->capacity < parsed.uncompressed) {
        vrelSetError(msg::kBufferTooShort, static_cast<int>(destination->capacity),
                     static_cast<int>(parsed.uncompressed));
        return false;
    }
    return true;
}

bool openTarget(VrelBuffer *destination, uint32_t size, Target &target) noexcept {
    if (destination != nullptr) {
        if (destination->data == nullptr && destination->capacity != 0) {
            vrelSetError("%s", msg::kInvalidArgument);
            return false;
        }
        // Not owned, so a failed decode does not free the caller's buffer through dropTarget.
        target = Target{destination, false};
        return true;
    }
    VrelBuffer *made = bufferWithCapacity(size);
    if (made == nullptr) {
        vrelSetError("%s", msg::kOutOfMemory);
        return false;
    }
    target = Target{made, true};
    return true;
}

uint8_t *openOutput(VrelBuffer *destination, uint32_t size, Target &target) noexcept {
    if (!openTarget(destination, size, target)) return nullptr;
    return target.buffer->data != nullptr ? target.buffer->data : &target.spare;
}

VrelBuffer *corruptPayload(uint32_t size) noexcept {
    vrelSetError(msg::kCorruptPayload, static_cast<unsigned>(size));
    return nullptr;
}

void dropTarget(Target &target) noexcept {
    if (target.owned) vrelBufferFree(target.buffer);
    target = Target{};
}

VrelBuffer *finishDecoded(Target &target, uint32_t size, bool exact) noexcept {
    // Anything but exactly the promised length means the bytes are not the file.
    if (!exact) {
        dropTarget(target);
        return corruptPayload(size);
    }
    target.buffer->len = size;
    return target.buffer;
}

bool encodable(const VrelBuffer &source) noexcept {
    if (source.len != 0 && source.data == nullptr) {
        vrelSetError("%s", msg::kInvalidArgument);
        return false;
    }
    if (source.len > kMaxFileSize) {
        vrelSetError(msg::kContainerTooLarge, static_cast<unsigned>(source.len));
        return false;
    }
    return true;
}

}  // namespace vrel::codec

extern "C" {

VrelBuffer *vrelBufferCompress(const VrelBuffer *source, int32_t type, int32_t level) noexcept {
    // A null source is left to the encoders, which each test for it; an unknown type is stored,
    // and only Zstandard uses the level.
    return vrel::codec::encoderOf(type).compress(source, level);
}

VrelBuffer *vrelBufferDecompress(const VrelBuffer *source, VrelBuffer *destination) noexcept {
    if (source == nullptr) return nullptr;
    vrel::codec::Parsed parsed;
    if (!vrel::codec::parse(*source, parsed)) return nullptr;
    // Magic and version are settled before a method is looked up. The word's low byte is the
    // version, so 0x0201 gives version 1 here and method 2 below.
    if (parsed.magic != VREL_MAGIC || (parsed.method_word & 0xFF) != vrel::codec::kVersion) {
        vrelSetError("%s", vrel::msg::kInvalidStorageFile);
        return nullptr;
    }
    // An unknown method goes to the stored decoder, whose own method test refuses it.
    const vrel::codec::Method *method = vrel::codec::findMethod(parsed.method_word >> 8);
    return (method != nullptr ? *method : vrel::codec::kStoredMethod).decompress(source, destination);
}

}  // extern "C"
