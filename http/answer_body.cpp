// The answer's body: which part of it is kept (the window, decided once the status is
// known), the pieces it is kept in (the caller's empty pieces first, then pool pieces, the
// large ones mapped directly), the CRC-64 of an object body computed as it arrives, when
// the rest is not worth reading, and the body against the range asked for.
#include "http/transfer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "wire/crc64.h"
#include "wire/huge_pages.h"

namespace vrel::http {
namespace {

// When an answer carries more than is kept (a service ignored a range, or sent a body
// nobody reads), the rest is drained, keeping the connection, only when little of it
// remains; otherwise the connection is dropped.
constexpr uint64_t kDrainLimit = 256 * 1024;

constexpr uint64_t kLargestPiece = 4 * 1024 * 1024;

// Body pieces this large are mapped directly and unmapped with the pool, so the memory
// of a large answer goes back to the system when the request ends instead of staying in
// the pool allocator's or malloc's free lists.
constexpr uint64_t kMappedPiece = 256 * 1024;
// From this size on, mapped pieces ask for huge pages.
constexpr uint64_t kHugePieceFrom = 4 * 1024 * 1024;

// Whether the answer's body is the whole object. Only then is its CRC-64 compared with
// the service's (checkRange decides the same from the same header), so the CRC of a part
// is not computed at all.
bool coversWholeObject(const Transfer &t) {
    if (t.status != 206) return true;
    uint64_t first = 0, last = 0, total = 0;
    return parseContentRange(t.resp->header("content-range"), first, last, total) && first == 0 && last + 1 == total;
}

struct MappedPiece {
    void *data;
    size_t size;
};

apr_status_t unmapPiece(void *piece) noexcept {
    auto *m = static_cast<MappedPiece *>(piece);
    munmap(m->data, m->size);
    return APR_SUCCESS;
}

// size bytes for a body piece that lives as long as the pool.
uint8_t *pieceStorage(aos_pool_t *pool, uint64_t size) {
    if (size < kMappedPiece) return static_cast<uint8_t *>(apr_palloc(pool, size));
    auto *m = static_cast<MappedPiece *>(apr_palloc(pool, sizeof(MappedPiece)));
    if (!m) return nullptr;
    if (size < kHugePieceFrom) {
        void *data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (data == MAP_FAILED) return nullptr;
        *m = {data, static_cast<size_t>(size)};
    } else {
        // On a huge-page boundary and marked for huge pages: a large body then costs one
        // page fault per 2 MiB instead of one per 4 KiB.
        const vrel::wire::HugeMapping mapped = vrel::wire::mapHugeAligned(static_cast<size_t>(size));
        if (mapped.data == nullptr) return nullptr;
        *m = {mapped.data, mapped.size};
    }
    apr_pool_cleanup_register(pool, m, unmapPiece, apr_pool_cleanup_null);
    return static_cast<uint8_t *>(m->data);
}

// The caller's next empty piece, when one is left.
aos_buf_t *callerPiece(Transfer &t) {
    if (!t.fillInto) return nullptr;
    while (t.nextInto != t.req->into) {
        auto *buf = reinterpret_cast<aos_buf_t *>(t.nextInto);
        t.nextInto = t.nextInto->next;
        if (buf->pos == buf->start && buf->last == buf->start && buf->end > buf->start) return buf;
    }
    return nullptr;
}

bool addPiece(Transfer &t, uint64_t atLeast) {
    if (aos_buf_t *mine = callerPiece(t)) {
        t.piece = mine;
        t.pieceIsCallers = true;
        return true;
    }
    t.pieceIsCallers = false;
    uint64_t size = std::max(t.nextPieceSize, atLeast);
    if (size == 0) size = atLeast;
    auto *buf = static_cast<aos_buf_t *>(apr_palloc(t.pool, sizeof(aos_buf_t)));
    uint8_t *data = buf ? pieceStorage(t.pool, size) : nullptr;
    if (!buf || !data) return false;
    buf->start = buf->pos = buf->last = data;
    buf->end = data + size;
    aos_list_add_tail(&buf->node, t.resp->body);
    t.piece = buf;
    t.nextPieceSize = std::min<uint64_t>(size * 2, kLargestPiece);
    return true;
}

}  // namespace

void setWindow(Transfer &t) {
    t.windowSet = true;
    const HttpRequest &r = *t.req;
    bool ok = vrel_is_success(static_cast<int>(t.status));
    // Only object data is checked against the service's CRC-64; the layer's own texts
    // (listings, ACLs, results) are not objects and carry none.
    t.wantCrc = ok && r.objectBody && coversWholeObject(t);
    t.fillInto = ok && r.into != nullptr;
    t.capped = !ok || r.bodyAsText;
    if (!ok) {
        t.windowFirst = 0;
        t.windowEnd = kErrorAnswerCap;
    } else if (r.bodyAsText) {
        t.windowFirst = 0;
        t.windowEnd = kTextAnswerCap;
    } else if (!r.objectBody) {
        // An answer to an upload or a delete: nobody reads its body.
        t.windowFirst = 0;
        t.windowEnd = 0;
    } else if (r.ranged && t.status == 200) {
        // The service sent the whole object: cut the range out of it.
        t.windowFirst = r.rangeFirst;
        t.windowEnd = r.rangeLast == kUnbounded ? kUnbounded : r.rangeLast + 1;
        if (t.contentLength >= 0 && r.rangeFirst >= static_cast<uint64_t>(t.contentLength)) {
            t.resp->rangeBeyondObject = true;
            t.windowEnd = t.windowFirst;
        }
    } else if (r.ranged) {
        t.windowFirst = 0;
        t.windowEnd = r.rangeLast == kUnbounded ? kUnbounded : r.rangeLast - r.rangeFirst + 1;
    } else {
        t.windowFirst = 0;
        t.windowEnd = kUnbounded;
    }
    if (t.contentLength >= 0) {
        uint64_t total = static_cast<uint64_t>(t.contentLength);
        if (t.capped && total > t.windowEnd) t.overCap = true;
        uint64_t first = std::min(t.windowFirst, total);
        uint64_t end = std::min(t.windowEnd, total);
        t.nextPieceSize = std::min(end > first ? end - first : 0, kLargestPiece);
        if (r.bodyAsText && !t.overCap) t.resp->text.reserve(static_cast<size_t>(end - first));
    }
}

size_t readBody(Transfer *t, char *data, size_t n) {
    if (!t->windowSet) {
        // The status line has been read by the time the first body byte arrives.
        curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->status);
        setWindow(*t);
    }
    uint64_t at = t->received;
    t->received += n;
    if (t->capped && t->received > t->windowEnd) t->overCap = true;
    if (t->overCap) return 0;
    if (t->wantCrc) t->crc = wire::crc64(t->crc, data, n);
    // The part of [at, at + n) that falls in the window.
    uint64_t from = std::max(at, t->windowFirst);
    uint64_t to = std::min(t->received, t->windowEnd);
    if (to > from && t->req->bodyAsText) {
        t->resp->text.append(data + (from - at), to - from);
        t->resp->bodySize += to - from;
    } else if (to > from) {
        const char *src = data + (from - at);
        uint64_t left = to - from;
        while (left > 0) {
            if (!t->piece || t->piece->last == t->piece->end) {
                if (!addPiece(*t, std::min<uint64_t>(left, kLargestPiece))) {
                    t->callbackFailed = true;
                    return 0;
                }
            }
            uint64_t room = static_cast<uint64_t>(t->piece->end - t->piece->last);
            uint64_t take = std::min(room, left);
            std::memcpy(t->piece->last, src, take);
            t->piece->last += take;
            t->resp->bodySize += take;
            src += take;
            left -= take;
            if (t->pieceIsCallers && t->piece->last == t->piece->end && t->req->pieceFilled != nullptr)
                t->req->pieceFilled(t->req->pieceFilledUser, t->piece);
        }
    }
    bool ok = vrel_is_success(static_cast<int>(t->status));
    if (ok && t->req->ranged && t->status != 200 && t->received > t->windowEnd) {
        t->overlong = true;
        return 0;
    }
    if (ok && t->windowEnd != kUnbounded && t->received >= t->windowEnd) {
        // Everything kept is here; stop unless the rest is small enough to drain. Without
        // a declared length, the rest is drained until it passes the same limit.
        uint64_t declared = t->contentLength >= 0 ? static_cast<uint64_t>(t->contentLength) : 0;
        bool tooMuch = t->contentLength >= 0 ? declared > t->received && declared - t->received > kDrainLimit
                                             : t->received - t->windowEnd > kDrainLimit;
        if (tooMuch) {
            t->stoppedEarly = true;
            return 0;
        }
    }
    return n;
}

void checkRange(const HttpRequest &request, const Transfer &t, HttpResponse &resp) {
    // A part of an object is no answer to a request for all of it (and its CRC-64 was
    // never computed, since it cannot cover the object).
    if (!request.ranged && t.status == 206)
        return fail(resp, kBrokenExchange, "The service answered a whole-object request with a partial body");
    if (request.ranged && t.status == 206) {
        uint64_t first = 0, last = 0, total = 0;
        if (!parseContentRange(resp.header("content-range"), first, last, total) || first != request.rangeFirst ||
            last > request.rangeLast || t.received != last - first + 1) {
            return fail(resp, kBrokenExchange, "The service answered a ranged request with a broken partial body");
        }
        resp.haveCrc = first == 0 && last + 1 == total;
    } else if (request.ranged && t.status == 200) {
        uint64_t total = t.stoppedEarly ? 0 : t.received;
        if (!t.stoppedEarly && request.rangeFirst >= total) resp.rangeBeyondObject = true;
        resp.haveCrc = !t.stoppedEarly;
    } else {
        resp.haveCrc = true;
    }
    resp.crc64 = t.crc;
}

std::string_view HttpResponse::bodyView(std::string &scratch) const {
    if (!text.empty() || !body) return text;
    const aos_list_t *first = body->next;
    if (first == body) return {};
    if (first->next == body) {
        auto *b = reinterpret_cast<const aos_buf_t *>(first);
        return {reinterpret_cast<const char *>(b->pos), static_cast<size_t>(b->last - b->pos)};
    }
    scratch.clear();
    for (const aos_list_t *n = first; n != body; n = n->next) {
        auto *b = reinterpret_cast<const aos_buf_t *>(n);
        if (b->last > b->pos) scratch.append(reinterpret_cast<const char *>(b->pos), static_cast<size_t>(b->last - b->pos));
    }
    return scratch;
}

}  // namespace vrel::http
