// Reading objects: one ranged get per call, decoded from the stored-object container
// into the caller's memory, or, after the first piece of a stored container, the next
// bytes of the object as they are, up to the length its header declared, so that a
// stored file can be read in a loop and never past its end.
#include <apr_tables.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>

#include "codec/container.h"
#include "codec/fetched.h"
#include "codec/methods.h"
#include "oss/backend.h"
#include "oss/body_pieces.h"
#include "oss/retry.h"
#include "runtime/limits.h"
#include "runtime/messages.h"
#include "vrel.h"

namespace {

constexpr uint32_t kHeaderSize = vrel::codec::kHeaderSize;

// What the next read at a non-zero offset fetches: a container header (the default, and
// after a refused container), or the rest of the file whose first bytes the first read
// delivered: the plain bytes behind a stored container's, or nothing after a compressed
// file, which is delivered whole.
constexpr int32_t kReadContainer = 0;
constexpr int32_t kReadRestOfFile = 1;

// A continued read of a stored file whose object ends before its header said: nothing
// is delivered and nothing moves, and the text says how much the object holds.
int32_t endsEarly(const OssFile *file, uint32_t got) noexcept {
    const uint32_t delivered = static_cast<uint32_t>(file->readOffset) - kHeaderSize;
    vrelSetError(vrel::msg::kShortObject, static_cast<unsigned>(delivered + file->readRemaining),
                 static_cast<unsigned>(delivered + got));
    return vrel::result::kFileRefused;
}

// The first answer's ETag becomes the handle's: later reads must find the same object.
// False without memory to keep it.
bool pinAnswer(OssFile *file, aos_table_t *respHeaders) noexcept {
    const char *etag = respHeaders != nullptr ? apr_table_get(respHeaders, "ETag") : nullptr;
    return vrel::keepEtag(file, etag, etag != nullptr ? std::strlen(etag) : 0);
}

// Where a container's payload lands, chosen once its header has arrived: the caller's
// memory for a stored file, whose payload is delivered as it is, or for a compressed one
// the file system's kept scratch, behind a copy of the header, so that the container
// lies in one run there and decodes where it lies without being gathered first.
struct PayloadRoute {
    OssFileSystem *fs;
    const aos_buf_t *header;
    aos_buf_t *payload;
    uint8_t *scratch = nullptr;  // where the container is, when the payload was sent there
};

void routePayload(void *user, const aos_buf_t *piece) noexcept {
    auto *route = static_cast<PayloadRoute *>(user);
    if (piece != route->header) return;
    vrel::codec::Parsed parsed;
    if (!vrel::codec::parse(VrelBuffer{kHeaderSize, kHeaderSize, piece->start}, parsed) ||
        parsed.magic != VREL_MAGIC || (parsed.method_word & 0xFF) != vrel::codec::kVersion)
        return;
    const vrel::codec::Method *method = vrel::codec::findMethod(parsed.method_word >> 8);
    if (method == nullptr || method->id == VREL_COMPRESS_NONE) return;
    const auto room = static_cast<uint32_t>(route->payload->end - route->payload->start);
    uint8_t *scratch = vrel::readScratch(route->fs, room + kHeaderSize);
    if (scratch == nullptr) return;
    std::memcpy(scratch, piece->start, kHeaderSize);
    vrel::repointPiece(*route->payload, scratch + kHeaderSize, room);
    route->scratch = scratch;
}

// The delivery half of an answered read: decodes a container at the start of the
// fetched bytes into the caller's memory, or (continuing a stored container) delivers
// the fetched bytes as they are, which must be all that was asked for.
int32_t deliver(OssFile *file, const aos_list_t *body, void *destination, uint32_t capacity, uint32_t wanted,
                bool restOfFile) noexcept {
    vrel::BodyPieces pieces(body, wanted);
    auto *out = static_cast<uint8_t *>(destination);
    if (restOfFile) {
        const uint32_t got = vrel::codec::copyFetched(pieces, 0, out, wanted);
        if (got < wanted) return endsEarly(file, got);
        file->readOffset += static_cast<int32_t>(got);
        file->readRemaining -= got;
        return static_cast<int32_t>(got);
    }
    const uint32_t fetched = pieces.length();
    const bool atStart = file->readOffset == 0;
    // Nothing left past the end of the object: the end of the file.
    if (fetched == 0 && !atStart) return 0;
    const vrel::codec::Decoded decoded = vrel::codec::decodeFetched(pieces, fetched, out, capacity);
    if (decoded.delivered < 0) return vrel::result::kFileRefused;
    const bool continues = atStart && (decoded.stored || decoded.delivered > 0);
    file->readState = continues ? kReadRestOfFile : kReadContainer;
    file->readRemaining = continues ? decoded.declared - static_cast<uint32_t>(decoded.delivered) : 0;
    file->readOffset += static_cast<int32_t>(fetched);
    return decoded.delivered;
}

int32_t readAttempt(OssFile *file, void *destination, uint32_t capacity, int32_t &status) noexcept {
    if (file == nullptr || destination == nullptr || capacity == 0) {
        vrel::invalidArgument();
        return vrel::result::kFileRefused;
    }
    OssFileSystem *fs = file->fs;
    // A compressed payload decodes only whole, so nothing can follow the first read.
    const int64_t offset = file->readOffset;
    if (fs->compressType != 0 && offset != 0) {
        vrel::invalidArgument();
        return vrel::result::kFileRefused;
    }
    const bool restOfFile = offset != 0 && file->readState == kReadRestOfFile;
    // The whole declared file has been delivered: its end, with nothing to ask.
    if (restOfFile && file->readRemaining == 0) return 0;
    int64_t wanted = int64_t{capacity} + kHeaderSize;
    if (restOfFile && wanted > file->readRemaining) wanted = file->readRemaining;
    if (restOfFile && wanted > capacity) wanted = capacity;
    // No object reaches past the largest one, and the offset must still count every
    // byte this read can fetch.
    if (wanted > int64_t{vrel::kMaxContainerSize} - offset) wanted = int64_t{vrel::kMaxContainerSize} - offset;
    if (wanted <= 0) {
        vrel::invalidArgument();
        return vrel::result::kFileRefused;
    }

    vrel::RequestScope scope(fs);
    oss_request_options_t *options = scope.options();
    aos_table_t *headers = scope.headers(2);
    if (!scope.ready() || headers == nullptr) {
        vrel::outOfMemory();
        return vrel::result::kFileRefused;
    }
    char range[32];
    std::snprintf(range, sizeof range, "bytes=%d-%d", static_cast<int>(offset),
                  static_cast<int>(offset + wanted - 1));
    apr_table_set(headers, "Range", range);
    // Continued reads are of the object the first answer came from, or of none; so is
    // every read once a read at an offset has learned the handle's version.
    if ((offset != 0 || file->pinned != 0) && file->readEtag != nullptr)
        apr_table_set(headers, "If-Match", file->readEtag);
    // The header piece, then the caller's memory: a stored payload lands straight in it.
    // Whatever the layer does not put there comes in pieces of its own, which the
    // delivery copies from. A compressed payload is sent to the file system's scratch
    // instead, once the header has said so (PayloadRoute).
    aos_list_t body;
    aos_list_init(&body);
    uint8_t header[kHeaderSize];
    aos_buf_t headerPiece, destinationPiece;
    const uint32_t headerRoom = restOfFile ? 0 : kHeaderSize;
    if (!restOfFile) vrel::supplyPiece(&body, headerPiece, header, kHeaderSize);
    vrel::supplyPiece(&body, destinationPiece, static_cast<uint8_t *>(destination), static_cast<uint32_t>(wanted) - headerRoom);
    PayloadRoute route{fs, &headerPiece, &destinationPiece};
    if (!restOfFile) {
        options->ctl->piece_filled = routePayload;
        options->ctl->piece_filled_user = &route;
    }
    aos_table_t *respHeaders = nullptr;
    aos_status_t *answer =
        oss_get_object_to_buffer(options, scope.bucket(), scope.object(file->key), headers, &body, &respHeaders);
    status = vrel::statusCode(answer);

    if (status == vrel::http::kRangeNotSatisfiable) {
        // Before the declared end, the object is shorter than its header says.
        if (restOfFile) return endsEarly(file, 0);
        // Past the end of a non-empty object is the end of the file; at offset 0 the
        // object is empty, which no file written through a handle ever is.
        if (offset == 0) vrelSetError("%s", vrel::msg::kInvalidStorageFile);
        return 0;
    }
    if (!vrel_is_success(status)) {
        vrel::recordStatusError(answer);
        return vrel::result::kFileRefused;
    }
    // The header's copy in front of the payload is where the fetched bytes begin.
    if (route.scratch != nullptr) {
        headerPiece.start = headerPiece.pos = route.scratch;
        headerPiece.last = headerPiece.end = route.scratch + kHeaderSize;
    }
    if (offset == 0 && !pinAnswer(file, respHeaders)) return vrel::result::kFileRefused;
    return deliver(file, &body, destination, capacity, static_cast<uint32_t>(wanted), restOfFile);
}

}  // namespace

namespace vrel {

bool keepEtag(OssFile *file, const char *etag, size_t length) noexcept {
    if (file->readEtag != nullptr) VREL_FREE(file->readEtag);
    file->readEtag = nullptr;
    if (length == 0) return true;
    file->readEtag = static_cast<char *>(VREL_ALLOC(length + 1));
    if (file->readEtag == nullptr) {
        outOfMemory();
        return false;
    }
    std::memcpy(file->readEtag, etag, length);
    file->readEtag[length] = '\0';
    return true;
}

}  // namespace vrel

extern "C" int32_t ossRead(OssFile *file, void *destination, uint32_t capacity) noexcept {
    int32_t status = 0;
    return vrel::attemptLoop<int32_t>(0, status, [&](int32_t &code) {
        code = 0;
        return readAttempt(file, destination, capacity, code);
    });
}
