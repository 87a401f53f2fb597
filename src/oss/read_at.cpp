// Reads at an offset of one version: each call one ranged get of exactly the file bytes
// it delivers, all of them pinned by If-Match to the ETag the handle's first request
// learned together with the container's header, so a replaced object fails a read
// instead of lending it its bytes. The header also tells the method, by which a
// compressed file (decodable only whole) is refused, and the declared length, at which
// reads are cut.
#include <apr_tables.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "codec/container.h"
#include "codec/fetched.h"
#include "oss/backend.h"
#include "oss/body_pieces.h"
#include "oss/retry.h"
#include "runtime/limits.h"
#include "runtime/messages.h"
#include "vrel.h"

namespace {

constexpr uint32_t kHeaderSize = vrel::codec::kHeaderSize;

// What one ranged get brought back: its status, the object's whole size when the answer
// told it (-1 otherwise), and the file bytes it delivered.
struct Fetched {
    int32_t status = 0;
    int64_t totalSize = -1;
    uint32_t got = 0;
};

// A stored object that holds fewer payload bytes than its header declares.
int32_t endsEarly(const OssFile *file, uint64_t holds) noexcept {
    vrelSetError(vrel::msg::kShortObject, static_cast<unsigned>(file->atLength), static_cast<unsigned>(holds));
    return vrel::result::kReadDamaged;
}

// The payload bytes an object of total bytes holds; fallback when the answer told none.
uint64_t payloadOf(int64_t total, uint64_t fallback) noexcept {
    if (total < 0) return fallback;
    return static_cast<uint64_t>(total) > kHeaderSize ? static_cast<uint64_t>(total) - kHeaderSize : 0;
}

// Keeps the answer's ETag as the handle's version; false without memory for it.
bool pinVersion(OssFile *file, const aos_string_t &etag) noexcept {
    if (!vrel::keepEtag(file, etag.data, etag.len > 0 ? static_cast<size_t>(etag.len) : 0)) return false;
    file->pinned = 1;
    return true;
}

// Learns the version and the header from the answer to a range that starts at 0 (an
// empty object's 416 included: no container).
bool learnFrom(OssFile *file, const oss_object_facts_t &facts, const aos_list_t *body, bool empty) noexcept {
    if (!pinVersion(file, facts.etag)) return false;
    uint8_t header[kHeaderSize] = {};
    uint32_t got = 0;
    if (!empty) {
        vrel::BodyPieces pieces(body, kHeaderSize);
        got = vrel::codec::copyFetched(pieces, 0, header, kHeaderSize);
    }
    const vrel::ContainerHeader parsed = vrel::readContainerHeader(header, got);
    file->atMethod = parsed.method;
    file->atLength = parsed.length;
    return true;
}

// One ranged get of object bytes [first, first + size), pinned to the handle's version
// when it has one, its file bytes received straight into destination (room for size
// bytes, less the header when learn). With learn (first is 0) the answer's ETag and
// header become the handle's, and only file bytes up to the declared length of a stored
// container are delivered. The status is left in fetched; the result is 0, 416 (no
// message: past the end of the object), or the failure to return with its message. The
// pieces the layer adds live in the request's pool, so they are read before it goes.
int32_t fetch(OssFile *file, uint64_t first, uint32_t size, bool learn, uint8_t *destination,
              Fetched &fetched) noexcept {
    vrel::RequestScope scope(file->fs);
    aos_table_t *headers = scope.headers(2);
    if (!scope.ready() || headers == nullptr) return vrel::outOfMemory();
    char range[48];
    std::snprintf(range, sizeof range, "bytes=%" PRIu64 "-%" PRIu64, first, first + size - 1);
    apr_table_set(headers, "Range", range);
    if (file->readEtag != nullptr) apr_table_set(headers, "If-Match", file->readEtag);
    aos_list_t body;
    aos_list_init(&body);
    uint8_t header[kHeaderSize];
    aos_buf_t headerPiece, destinationPiece;
    const uint32_t skip = learn ? kHeaderSize : 0;
    if (learn) vrel::supplyPiece(&body, headerPiece, header, kHeaderSize);
    if (size > skip) vrel::supplyPiece(&body, destinationPiece, destination, size - skip);
    oss_object_facts_t facts;
    aos_status_t *answer =
        oss_get_object_facts_to_buffer(scope.options(), scope.bucket(), scope.object(file->key), headers, &body, &facts);
    fetched.status = vrel::statusCode(answer);
    fetched.totalSize = facts.total_size;
    const bool past = fetched.status == vrel::http::kRangeNotSatisfiable;
    if (!vrel_is_success(fetched.status) && !(learn && past)) {
        if (past) return vrel::http::kRangeNotSatisfiable;
        vrel::recordStatusError(answer);
        return fetched.status;
    }
    if (learn && !learnFrom(file, facts, &body, past)) return vrel::result::kOutOfMemory;
    if (past) return vrel::result::kOk;
    uint32_t room = size - skip;
    if (learn && file->atMethod != VREL_COMPRESS_NONE) room = 0;
    if (learn && room > file->atLength) room = file->atLength;
    vrel::BodyPieces pieces(&body, skip + room);
    fetched.got = room > 0 ? vrel::codec::copyFetched(pieces, skip, destination, room) : 0;
    return vrel::result::kOk;
}

// Learns the handle's version and header with the 8-byte header alone.
int32_t learnHeader(OssFile *file, int32_t &status) noexcept {
    Fetched fetched;
    const int32_t result = fetch(file, 0, kHeaderSize, true, nullptr, fetched);
    status = fetched.status;
    return result;
}

// Whether the learned header allows a read at an offset; the refusal's result, else 0.
int32_t readable(const OssFile *file) noexcept {
    if (file->atMethod == VREL_METHOD_NOT_CONTAINER) {
        vrelSetError("%s", vrel::msg::kInvalidStorageFile);
        return vrel::result::kReadDamaged;
    }
    if (file->atMethod != VREL_COMPRESS_NONE) {
        vrelSetError(vrel::msg::kCompressedAtOffset, static_cast<int>(file->atMethod));
        return vrel::result::kReadCompressed;
    }
    return vrel::result::kOk;
}

bool readHandle(const OssFile *file) noexcept {
    if ((file->flags & vrel::kOpenWriteOnly) == 0) return true;
    vrelSetError("%s", vrel::msg::kNotOpenForRead);
    return false;
}

int32_t readAtAttempt(OssFile *file, uint64_t offset, uint8_t *destination, uint32_t capacity, uint32_t &delivered,
                      int32_t &status) noexcept {
    delivered = 0;
    if (file == nullptr || destination == nullptr || capacity == 0) return vrel::invalidArgument();
    if (!readHandle(file)) return vrel::result::kInvalidArgument;
    // The first read of a handle at offset 0 learns the header from its own range.
    const bool learnHere = file->atMethod == vrel::kMethodUnlearned && offset == 0;
    if (file->atMethod == vrel::kMethodUnlearned && !learnHere) {
        if (const int32_t learned = learnHeader(file, status); learned != vrel::result::kOk) return learned;
    }
    if (!learnHere) {
        if (const int32_t refused = readable(file); refused != vrel::result::kOk) return refused;
        if (offset >= file->atLength) return vrel::result::kOk;
    }
    // Before the declared length is known, all the room within the largest file.
    const uint64_t known = learnHere ? vrel::kMaxFileSize : file->atLength;
    const uint32_t wanted = static_cast<uint32_t>(capacity < known - offset ? capacity : known - offset);
    Fetched fetched;
    const int32_t result = learnHere ? fetch(file, 0, wanted + kHeaderSize, true, destination, fetched)
                                     : fetch(file, offset + kHeaderSize, wanted, false, destination, fetched);
    status = fetched.status;
    if (result == vrel::http::kRangeNotSatisfiable) return endsEarly(file, payloadOf(fetched.totalSize, offset));
    if (result != vrel::result::kOk) return result;
    if (const int32_t refused = readable(file); refused != vrel::result::kOk) return refused;
    const uint64_t expected = wanted < file->atLength - offset ? wanted : file->atLength - offset;
    if (fetched.got < expected) return endsEarly(file, payloadOf(fetched.totalSize, offset + fetched.got));
    delivered = fetched.got;
    return vrel::result::kOk;
}

}  // namespace

extern "C" {

int32_t ossReadAt(OssFile *file, uint64_t offset, void *destination, uint32_t capacity, uint32_t *delivered) noexcept {
    uint32_t count = 0;
    int32_t status = 0;
    const int32_t result = vrel::attemptLoop<int32_t>(vrel::result::kOk, status, [&](int32_t &code) {
        code = 0;
        if (delivered == nullptr) return vrel::invalidArgument();
        return readAtAttempt(file, offset, static_cast<uint8_t *>(destination), capacity, count, code);
    });
    if (delivered != nullptr) *delivered = count;
    return result;
}

int32_t ossFileEtag(OssFile *file, char *etag, size_t room) noexcept {
    if (file == nullptr || etag == nullptr) return vrel::invalidArgument();
    if (room > 0) etag[0] = '\0';
    if (!readHandle(file)) return vrel::result::kInvalidArgument;
    if (file->pinned == 0 && file->readEtag == nullptr) {
        int32_t status = 0;
        const int32_t learned = vrel::attemptLoop<int32_t>(vrel::result::kOk, status, [&](int32_t &code) {
            code = 0;
            return learnHeader(file, code);
        });
        if (learned != vrel::result::kOk) return learned;
    }
    const size_t length = file->readEtag != nullptr ? std::strlen(file->readEtag) : 0;
    if (length >= room) {
        vrelSetError(vrel::msg::kEtagRoom, static_cast<unsigned>(length), static_cast<unsigned>(room));
        return vrel::result::kInvalidArgument;
    }
    if (length > 0) std::memcpy(etag, file->readEtag, length);
    etag[length] = '\0';
    return vrel::result::kOk;
}

}  // extern "C"
