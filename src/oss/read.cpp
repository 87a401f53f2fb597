// Reading objects: one ranged get per call, decoded from the stored-object container
// into the caller's memory, or, after the first piece of a stored container, the next
// bytes of the object as they are, so that a stored file can be read in a loop.
#include <apr_tables.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include "codec/container.h"
#include "oss/backend.h"
#include "oss/retry.h"
#include "runtime/buffer_internal.h"
#include "runtime/messages.h"
#include "vrel.h"

namespace {

constexpr uint32_t kHeaderSize = vrel::codec::kHeaderSize;
// The scratch buffer is sized 2 * (capacity + 8), which must stay within 2^31 bytes.
constexpr uint32_t kMaxCapacity = (uint32_t{1} << 30) - kHeaderSize;
constexpr int32_t kRangeNotSatisfiable = 416;

// What the next read at a non-zero offset fetches: a container header (the default, and
// after a compressed or refused container), or the plain bytes that continue a stored
// container whose first piece has been delivered.
constexpr int32_t kReadContainer = 0;
constexpr int32_t kReadStoredBytes = 1;

// Copies the body pieces, in order, from byte skip on into at most room bytes at out;
// bytes beyond the requested range (a service that sends more than it was asked for)
// are not used. Returns the count copied.
uint32_t gatherBody(const aos_list_t *body, uint32_t skip, uint8_t *out, uint32_t room) noexcept {
    uint32_t got = 0;
    for (const aos_list_t *node = body->next; node != body && got < room; node = node->next) {
        const auto *piece = reinterpret_cast<const aos_buf_t *>(node);
        if (piece->pos == nullptr || piece->last <= piece->pos) continue;
        size_t size = static_cast<size_t>(piece->last - piece->pos);
        if (size <= skip) {
            skip -= static_cast<uint32_t>(size);
            continue;
        }
        const uint8_t *from = piece->pos + skip;
        size -= skip;
        skip = 0;
        if (size > room - got) size = room - got;
        std::memcpy(out + got, from, size);
        got += static_cast<uint32_t>(size);
    }
    return got;
}

// The body's length, counting no byte beyond limit.
uint32_t bodyLength(const aos_list_t *body, uint32_t limit) noexcept {
    uint64_t total = 0;
    for (const aos_list_t *node = body->next; node != body && total < limit; node = node->next) {
        const auto *piece = reinterpret_cast<const aos_buf_t *>(node);
        if (piece->pos != nullptr && piece->last > piece->pos) total += static_cast<size_t>(piece->last - piece->pos);
    }
    return total < limit ? static_cast<uint32_t>(total) : limit;
}

// The file's length when header is a stored container's header, the codec being the one
// place that knows the layout; nothing for any other header.
std::optional<uint32_t> storedLength(uint8_t (&header)[kHeaderSize]) noexcept {
    const VrelBuffer view{kHeaderSize, kHeaderSize, header};
    vrel::codec::Parsed parsed;
    if (!vrel::codec::parse(view, parsed) || parsed.magic != VREL_MAGIC ||
        parsed.method_word != vrel::codec::methodWord(VREL_COMPRESS_NONE))
        return std::nullopt;
    return parsed.uncompressed;
}

// The delivery half of an answered read: decodes a container at the start of the
// fetched bytes into the caller's memory. A stored container, the common case for large
// reads, is copied from the body straight into the caller's memory; a compressed one is
// gathered into one scratch buffer first, since a codec needs its input in one piece.
int32_t decodeFetched(OssFile *file, const aos_list_t *body, void *destination, uint32_t capacity,
                      uint32_t wanted) noexcept {
    const uint32_t fetched = bodyLength(body, wanted);
    const bool atStart = file->readOffset == 0;
    uint8_t header[kHeaderSize];
    std::optional<uint32_t> stored;
    int32_t delivered = 0;
    if (fetched == 0 && !atStart) {
        // Nothing left past the end of the object: the end of the file.
    } else if (fetched < kHeaderSize) {
        // Too short to hold a header (an empty directory marker, say): never decoded.
        vrelSetError("%s", vrel::msg::kInvalidStorageFile);
    } else if (gatherBody(body, 0, header, kHeaderSize) == kHeaderSize && (stored = storedLength(header))) {
        // The same outcome as decoding the container: as much of the file as the caller
        // has room for, refused when the payload holds less than that.
        const uint32_t length = *stored;
        const uint32_t count = capacity < length ? capacity : length;
        if (fetched - kHeaderSize < count) {
            vrelSetError("%s", vrel::msg::kInvalidStorageFile);
        } else {
            delivered = static_cast<int32_t>(
                gatherBody(body, kHeaderSize, static_cast<uint8_t *>(destination), count));
        }
        file->readState = atStart && delivered > 0 ? kReadStoredBytes : kReadContainer;
    } else {
        // Sized once, before the copy, so gathering the body never reallocates.
        VrelBuffer *scratch = vrel::bufferWithCapacity(2 * (capacity + kHeaderSize));
        if (scratch == nullptr) {
            vrelSetError("%s", vrel::msg::kOutOfMemory);
            return -1;
        }
        scratch->len = gatherBody(body, 0, scratch->data, fetched);
        VrelBuffer into{0, capacity, static_cast<uint8_t *>(destination)};
        if (vrelBufferDecompress(scratch, &into) != nullptr) delivered = static_cast<int32_t>(into.len);
        file->readState = kReadContainer;
        vrelBufferFree(scratch);
    }
    file->readOffset += static_cast<int32_t>(fetched);
    return delivered;
}

int32_t readAttempt(OssFile *file, void *destination, uint32_t capacity, int32_t &status) noexcept {
    if (file == nullptr || destination == nullptr || capacity == 0 || capacity > kMaxCapacity) {
        vrelSetError("%s", vrel::msg::kInvalidArgument);
        return -1;
    }
    OssFileSystem *fs = file->fs;
    ossClosePool(fs);
    ossInitPool(fs);
    vrel::PoolGuard guard(fs);

    // A compressed payload decodes only whole, so nothing can follow the first read.
    const int64_t offset = file->readOffset;
    if (fs->compressType != 0 && offset != 0) {
        vrelSetError("%s", vrel::msg::kInvalidArgument);
        return -1;
    }
    const bool plainBytes = offset != 0 && file->readState == kReadStoredBytes;
    int64_t wanted = plainBytes ? int64_t{capacity} : int64_t{capacity} + kHeaderSize;
    // The offset must still count every byte this read can fetch.
    if (wanted > INT32_MAX - offset) wanted = INT32_MAX - offset;
    if (wanted <= 0) {
        vrelSetError("%s", vrel::msg::kInvalidArgument);
        return -1;
    }

    oss_request_options_t *options = ossInitOption(fs);
    aos_table_t *headers = apr_table_make(fs->pool, 1);
    if (options == nullptr || headers == nullptr) {
        vrelSetError("%s", vrel::msg::kOutOfMemory);
        return -1;
    }
    char range[32];
    std::snprintf(range, sizeof range, "bytes=%d-%d", static_cast<int>(offset),
                  static_cast<int>(offset + wanted - 1));
    apr_table_set(headers, "Range", range);
    aos_string_t bucket;
    aos_string_t object;
    aos_str_set(&bucket, fs->bucket);
    aos_str_set(&object, file->key);
    aos_list_t body;
    aos_list_init(&body);
    aos_table_t *respHeaders = nullptr;
    aos_status_t *answer =
        oss_get_object_to_buffer(options, &bucket, &object, headers, nullptr, &body, &respHeaders);
    status = vrel::statusCode(answer);

    if (status == kRangeNotSatisfiable) {
        // Past the end of a non-empty object is the end of the file; at offset 0 the
        // object is empty, which no file written through a handle ever is.
        if (offset == 0) vrelSetError("%s", vrel::msg::kInvalidStorageFile);
        return 0;
    }
    if (!vrel::isSuccess(status)) {
        vrel::recordStatusError(answer);
        return -1;
    }
    if (plainBytes) {
        const uint32_t got = gatherBody(&body, 0, static_cast<uint8_t *>(destination),
                                        static_cast<uint32_t>(wanted));
        file->readOffset += static_cast<int32_t>(got);
        return static_cast<int32_t>(got);
    }
    return decodeFetched(file, &body, destination, capacity, static_cast<uint32_t>(wanted));
}

}  // namespace

extern "C" int32_t ossRead(OssFile *file, void *destination, uint32_t capacity) noexcept {
    int32_t status = 0;
    return vrel::attemptLoop<int32_t>(0, status, [&](int32_t &code) {
        code = 0;
        return readAttempt(file, destination, capacity, code);
    });
}
