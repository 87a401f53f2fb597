// The request executor: one exchange on a libcurl easy handle taken from a small
// lock-free cache, so connections stay alive from one request to the next. Upload bodies
// are streamed from the caller's pieces (never copied whole), answers land in the
// caller's pieces first and then in pool pieces, and the CRC-64 of object bodies in both
// directions is computed while the bytes move.
#include "http/transport.h"

#include <apr_strings.h>
#include <curl/curl.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <new>

#include "http/testing.h"
#include "http/tls.h"
#include "wire/chars.h"
#include "wire/crc64.h"
#include "wire/decimal.h"
#include "wire/huge_pages.h"

namespace vrel::http {
namespace {

constexpr int64_t kConnectTimeoutMs = 10000;
constexpr int64_t kStallTimeoutMs = 15000;
constexpr long kStallBytesPerSecond = 1024;
// When an answer carries more than is kept (a service ignored a range, or sent a body
// nobody reads), the rest is drained, keeping the connection, only when little of it
// remains; otherwise the connection is dropped.
constexpr uint64_t kDrainLimit = 256 * 1024;
// A well-behaved answer's header block is a few hundred bytes.
constexpr uint64_t kHeaderCap = 64 * 1024;
constexpr uint64_t kFirstPiece = 16 * 1024;
constexpr uint64_t kLargestPiece = 4 * 1024 * 1024;
constexpr uint64_t kUnbounded = UINT64_MAX;
constexpr uint64_t kBigTransfer = 1024 * 1024;
// Body pieces this large are mapped directly and unmapped with the pool, so the memory
// of a large answer goes back to the system when the request ends instead of staying in
// the pool allocator's or malloc's free lists.
constexpr uint64_t kMappedPiece = 256 * 1024;
// From this size on, mapped pieces ask for huge pages.
constexpr uint64_t kHugePieceFrom = 4 * 1024 * 1024;
// The headers an object answer keeps: length, range, type, ETag, date, and the service's
// x-oss-* (request id, CRC-64, object type, storage class, a few metadata).
constexpr size_t kUsualKeptHeaders = 16;

std::atomic<int64_t> g_connectMs{0};
std::atomic<int64_t> g_stallMs{0};

// Reusable easy handles. A slot holds a handle or nullptr; taking and returning are one
// atomic exchange each, so no lock is needed and several threads may run requests.
// Every thread looks at a slot of its own first and returns its handle there, so a
// handle stays with the thread that used it: one passed from thread to thread makes
// each request free memory of another thread's heap and fetch the handle's state and
// its connection's from another core's cache. Sixteen slots give that many threads a
// handle each, so none of them runs on a handle made for one request only.
constexpr unsigned kSlots = 16;
std::atomic<CURL *> g_slots[kSlots];
std::atomic<unsigned> g_nextHomeSlot{0};

std::atomic<CURL *> &slotFromHome(unsigned step) {
    thread_local const unsigned home = g_nextHomeSlot.fetch_add(1, std::memory_order_relaxed);
    return g_slots[(home + step) % kSlots];
}

CURL *takeHandle() {
    for (unsigned step = 0; step < kSlots; ++step)
        if (CURL *h = slotFromHome(step).exchange(nullptr, std::memory_order_acq_rel)) return h;
    return curl_easy_init();
}

void returnHandle(CURL *h) {
    for (unsigned step = 0; step < kSlots; ++step) {
        CURL *expected = nullptr;
        if (slotFromHome(step).compare_exchange_strong(expected, h, std::memory_order_acq_rel)) return;
    }
    curl_easy_cleanup(h);
}

struct Transfer {
    const HttpRequest *req;
    aos_pool_t *pool;
    HttpResponse *resp;
    CURL *handle = nullptr;

    // Upload position: the current piece (or the single run) and the offset in it.
    const aos_list_t *upNode = nullptr;
    uint64_t upOffset = 0;
    uint64_t upCrc = 0;

    // Answer.
    long status = 0;
    int64_t contentLength = -1;
    bool windowSet = false;
    uint64_t windowFirst = 0;  // first body byte kept
    uint64_t windowEnd = 0;    // one past the last kept byte (kUnbounded: all)
    uint64_t received = 0;     // body bytes seen, kept or not
    uint64_t crc = 0;
    bool wantCrc = false;
    bool stoppedEarly = false;
    bool overlong = false;     // a 206 body longer than the range asked for
    bool capped = false;       // a body past windowEnd is an error (a text answer)
    bool overCap = false;      // ... and this one was: the transfer was abandoned
    bool sawStatusLine = false;
    bool headersOverCap = false;
    uint64_t headerBytes = 0;  // of every answer of the exchange
    aos_buf_t *piece = nullptr;
    uint64_t nextPieceSize = kFirstPiece;
    // The next of the caller's empty pieces to fill (the list head when none is left),
    // used only for a successful answer.
    aos_list_t *nextInto = nullptr;
    bool fillInto = false;
    bool pieceIsCallers = false;  // piece is one of those, whose filling is reported

    // Stall watch: bytes moved (both ways) at the start of the current window.
    int64_t stallMs = 0;
    int64_t windowStartMs = -1;
    uint64_t windowStartBytes = 0;
    bool stalled = false;
    // A callback could not do its work (out of memory): the transfer was aborted.
    bool callbackFailed = false;
};

int64_t nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Abandons a transfer that moved less than 1 KiB per second over a whole stall window.
// libcurl's own low-speed check averages over several seconds, so a burst followed by
// silence would go unnoticed for longer than the window says.
int onProgress(void *user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) noexcept {
    auto *t = static_cast<Transfer *>(user);
    uint64_t moved = static_cast<uint64_t>(dlnow) + static_cast<uint64_t>(ulnow);
    int64_t now = nowMs();
    if (t->windowStartMs < 0) {
        t->windowStartMs = now;
        t->windowStartBytes = moved;
        return 0;
    }
    int64_t elapsed = now - t->windowStartMs;
    if (elapsed < t->stallMs) return 0;
    if (moved - t->windowStartBytes < static_cast<uint64_t>(kStallBytesPerSecond) * static_cast<uint64_t>(elapsed) / 1000) {
        t->stalled = true;
        return 1;
    }
    t->windowStartMs = now;
    t->windowStartBytes = moved;
    return 0;
}

// The text without the blanks and line ends around it.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// libcurl calls back through C frames, which no exception may cross: each callback
// catches what its work throws and aborts the transfer instead, which the exchange then
// reports as an internal failure.
size_t readHeader(Transfer *t, std::string_view line);
size_t readBody(Transfer *t, char *data, size_t n);

size_t onHeader(char *data, size_t size, size_t count, void *user) noexcept {
    auto *t = static_cast<Transfer *>(user);
    try {
        return readHeader(t, std::string_view(data, size * count));
    } catch (...) {
        t->callbackFailed = true;
        return 0;
    }
}

size_t onBody(char *data, size_t size, size_t count, void *user) noexcept {
    auto *t = static_cast<Transfer *>(user);
    try {
        return readBody(t, data, size * count);
    } catch (...) {
        t->callbackFailed = true;
        return 0;
    }
}

// The answer headers the layer or its callers read; the others (Date, Server,
// Connection, ...) are not kept, which spares a small request a dozen allocations.
bool kept(std::string_view name) {
    for (std::string_view wanted : {"content-length", "content-range", "content-type", "etag", "last-modified"})
        if (wire::equalsNoCase(name, wanted)) return true;
    return wire::startsWithNoCase(name, "x-oss-");
}

// A Content-Length value: -1 when it is not a decimal number, INT64_MAX when it is one
// too large to hold (which no cap admits).
int64_t declaredLength(std::string_view v) {
    int64_t out = -1;
    return wire::readDecimal(v, out) == wire::Decimal::kTooLarge ? INT64_MAX : out;
}

size_t readHeader(Transfer *t, std::string_view line) {
    size_t n = line.size();
    // Counted over every answer of the exchange, so that endless interim answers
    // (100 Continue after 100 Continue) end as surely as endless headers.
    t->headerBytes += n;
    if (t->headerBytes > kHeaderCap) {
        t->headersOverCap = true;
        return 0;
    }
    if (line.rfind("HTTP/", 0) == 0) {
        // A new answer (after 100 Continue, or a retry on a fresh connection). Room for
        // the headers a service's answer usually carries, so the list grows once.
        t->resp->headers.clear();
        t->resp->headers.reserve(kUsualKeptHeaders);
        t->resp->reason.clear();
        t->contentLength = -1;
        t->sawStatusLine = true;
        size_t sp = line.find(' ');
        if (sp != std::string_view::npos) {
            std::string_view rest = line.substr(sp + 1);
            size_t sp2 = rest.find(' ');
            if (sp2 != std::string_view::npos) t->resp->reason = trimmed(rest.substr(sp2 + 1));
        }
        return n;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    if (!kept(trimmed(line.substr(0, colon)))) return n;
    // The name as libcurl reads it: with a blank before the colon it is no name libcurl
    // knows ("Content-Length :300" frames nothing), so the layer must not know it either.
    const std::string_view rawName = line.substr(0, colon);
    const std::string_view rawValue = trimmed(line.substr(colon + 1));
    auto *name = static_cast<char *>(apr_palloc(t->pool, rawName.size() + 1));
    char *value = apr_pstrmemdup(t->pool, rawValue.data(), rawValue.size());
    if (!name || !value) throw std::bad_alloc();
    for (size_t i = 0; i < rawName.size(); ++i) name[i] = wire::asciiLower(rawName[i]);
    name[rawName.size()] = '\0';
    const std::string_view kept{name, rawName.size()}, text{value, rawValue.size()};
    if (kept == "content-length") t->contentLength = declaredLength(text);
    t->resp->headers.emplace_back(kept, text);
    return n;
}

// Decides, once the status is known, which part of the body is kept. A length the
// service declares only ever narrows what is allocated, never widens it: text answers
// are capped, object bodies grow piece by piece as bytes arrive.
bool parseContentRange(std::string_view v, uint64_t &first, uint64_t &last, uint64_t &total);

// Whether the answer's body is the whole object. Only then is its CRC-64 compared with
// the service's (checkRange decides the same from the same header), so the CRC of a part
// is not computed at all.
bool coversWholeObject(const Transfer &t) {
    if (t.status != 206) return true;
    uint64_t first = 0, last = 0, total = 0;
    return parseContentRange(t.resp->header("content-range"), first, last, total) && first == 0 && last + 1 == total;
}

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

size_t onUpload(char *dest, size_t size, size_t count, void *user) noexcept {
    auto *t = static_cast<Transfer *>(user);
    size_t room = size * count;
    size_t done = 0;
    const HttpRequest &r = *t->req;
    if (r.bodyList) {
        while (done < room && t->upNode != r.bodyList) {
            auto *buf = reinterpret_cast<const aos_buf_t *>(t->upNode);
            uint64_t len = buf->last >= buf->pos ? static_cast<uint64_t>(buf->last - buf->pos) : 0;
            if (t->upOffset >= len) {
                t->upNode = t->upNode->next;
                t->upOffset = 0;
                continue;
            }
            size_t take = static_cast<size_t>(std::min<uint64_t>(len - t->upOffset, room - done));
            std::memcpy(dest + done, buf->pos + t->upOffset, take);
            t->upCrc = wire::crc64(t->upCrc, dest + done, take);
            t->upOffset += take;
            done += take;
        }
    } else if (r.bodyData) {
        size_t take = static_cast<size_t>(std::min<uint64_t>(r.bodySize - t->upOffset, room));
        std::memcpy(dest, r.bodyData + t->upOffset, take);
        t->upCrc = wire::crc64(t->upCrc, dest, take);
        t->upOffset += take;
        done = take;
    }
    return done;
}

void rewindUpload(Transfer &t) noexcept {
    t.upNode = t.req->bodyList ? t.req->bodyList->next : nullptr;
    t.upOffset = 0;
    t.upCrc = 0;
}

// curl rewinds an upload when it resends the request on a fresh connection.
int onSeek(void *user, curl_off_t offset, int origin) noexcept {
    auto *t = static_cast<Transfer *>(user);
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    rewindUpload(*t);
    char scratch[16384];
    uint64_t skip = static_cast<uint64_t>(offset);
    while (skip > 0) {
        size_t got = onUpload(scratch, 1, static_cast<size_t>(std::min<uint64_t>(skip, sizeof scratch)), t);
        if (got == 0) return CURL_SEEKFUNC_FAIL;
        skip -= got;
    }
    return CURL_SEEKFUNC_OK;
}

void fail(HttpResponse &resp, int code, std::string words) {
    resp.code = code;
    resp.reason = std::move(words);
}

void mapCurlError(CURLcode rc, const char *errbuf, HttpResponse &resp) {
    std::string detail = errbuf && errbuf[0] ? errbuf : curl_easy_strerror(rc);
    switch (rc) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CACERT_BADFILE:
            fail(resp, kConnectFailed, "Could not connect to the service: " + detail);
            break;
        case CURLE_OPERATION_TIMEDOUT:
            fail(resp, kTimedOut, "The request timed out: " + detail);
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            fail(resp, kResolveFailed, "Could not resolve the service's host name: " + detail);
            break;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_SEND_FAIL_REWIND:
        case CURLE_READ_ERROR:
            fail(resp, kBrokenExchange, "The connection broke during the exchange: " + detail);
            break;
        case CURLE_URL_MALFORMAT:
            fail(resp, kInvalidArgument, "The request address is not valid: " + detail);
            break;
        default:
            fail(resp, kInternal, "Transport failure: " + detail);
            break;
    }
}

// Takes the decimal number in v up to the stop character, and the stop character; the
// whole of v when stop is 0. Numbers stop at 63 bits, as the object sizes they become do.
bool takeNumber(std::string_view &v, uint64_t &out, char stop) {
    const size_t end = stop ? v.find(stop) : v.size();
    if (end == std::string_view::npos) return false;
    int64_t number = 0;
    if (!wire::parseDecimal(v.substr(0, end), number)) return false;
    out = static_cast<uint64_t>(number);
    v.remove_prefix(stop ? end + 1 : end);
    return true;
}

// "bytes F-L/T" of a 206 answer.
bool parseContentRange(std::string_view v, uint64_t &first, uint64_t &last, uint64_t &total) {
    if (v.rfind("bytes ", 0) != 0) return false;
    v.remove_prefix(6);
    return takeNumber(v, first, '-') && takeNumber(v, last, '/') && takeNumber(v, total, 0) && first <= last &&
           last < total;
}

// The object's whole size as the answer tells it: the total of a partial answer's
// Content-Range, or of a refused range's ("bytes */T"), or the length of an answer that
// carries the whole object (declared, or counted when the body was read to its end);
// -1 when the answer tells none.
int64_t objectSizeOf(const Transfer &t, const HttpResponse &resp) {
    const std::string_view range = resp.header("content-range");
    uint64_t first = 0, last = 0, total = 0;
    if (t.status == 206) return parseContentRange(range, first, last, total) ? static_cast<int64_t>(total) : -1;
    if (t.status == 416) {
        std::string_view v = range;
        if (v.rfind("bytes */", 0) != 0) return -1;
        v.remove_prefix(8);
        return takeNumber(v, total, 0) ? static_cast<int64_t>(total) : -1;
    }
    if (t.status != 200 || !t.req->objectBody) return -1;
    if (t.contentLength >= 0) return t.contentLength;
    return t.stoppedEarly ? -1 : static_cast<int64_t>(t.received);
}

}  // namespace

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

std::string_view HttpResponse::header(std::string_view lowerName) const {
    for (auto &h : headers)
        if (h.first == lowerName) return h.second;
    return {};
}

int64_t defaultConnectTimeoutMs() noexcept {
    int64_t v = g_connectMs.load(std::memory_order_relaxed);
    return v > 0 ? v : kConnectTimeoutMs;
}

int64_t defaultStallTimeoutMs() noexcept {
    int64_t v = g_stallMs.load(std::memory_order_relaxed);
    return v > 0 ? v : kStallTimeoutMs;
}

void setDefaultTimeoutsForTesting(int64_t connectMs, int64_t stallMs) noexcept {
    g_connectMs.store(connectMs > 0 ? connectMs : 0, std::memory_order_relaxed);
    g_stallMs.store(stallMs > 0 ? stallMs : 0, std::memory_order_relaxed);
}

int transportInit() noexcept {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return -1;
    if (!tlsLibraryStarted()) {
        curl_global_cleanup();
        return -1;
    }
    return 0;
}

void transportShutdown() noexcept {
    for (auto &slot : g_slots)
        if (CURL *h = slot.exchange(nullptr, std::memory_order_acq_rel)) curl_easy_cleanup(h);
    curl_global_cleanup();
}

namespace {

// An easy handle for one exchange. It goes back to the cache when the exchange ends,
// unless the connection was left mid-answer, in which case it is closed; either way it
// is cleared first, so it points at no header list or error buffer of a finished call.
class EasyHandle {
public:
    EasyHandle() : handle_(takeHandle()) {}
    ~EasyHandle() {
        if (!handle_) return;
        curl_easy_reset(handle_);
        if (discard_) curl_easy_cleanup(handle_);
        else returnHandle(handle_);
    }
    EasyHandle(const EasyHandle &) = delete;
    EasyHandle &operator=(const EasyHandle &) = delete;

    CURL *get() const { return handle_; }
    void discard() { discard_ = true; }

private:
    CURL *handle_;
    bool discard_ = false;
};

// The request's header lines as libcurl takes them, freed with the exchange.
class HeaderLines {
public:
    HeaderLines() = default;
    ~HeaderLines() { curl_slist_free_all(list_); }
    HeaderLines(const HeaderLines &) = delete;
    HeaderLines &operator=(const HeaderLines &) = delete;

    bool add(const char *line) {
        curl_slist *next = curl_slist_append(list_, line);
        if (!next) return false;
        list_ = next;
        return true;
    }
    curl_slist *get() const { return list_; }

private:
    curl_slist *list_ = nullptr;
};

bool buildHeaders(const HttpRequest &request, HeaderLines &lines) {
    for (auto &[name, value] : request.headers) {
        std::string line = name + ": " + value;
        if (!lines.add(line.c_str())) return false;
    }
    // curl adds these on its own unless told not to.
    for (const char *drop : {"Expect:", "Transfer-Encoding:", "Accept:"})
        if (!lines.add(drop)) return false;
    return true;
}

// Sets options on a handle and keeps the first refusal: a request with an option
// missing (a DELETE without its method goes out as a GET) must not be sent at all.
struct OptionSetter {
    CURL *handle;
    CURLcode first = CURLE_OK;
    template <class Value>
    void set(CURLoption option, Value value) {
        note(curl_easy_setopt(handle, option, value));
    }
    void note(CURLcode rc) {
        if (first == CURLE_OK) first = rc;
    }
};

// The method and, for an upload, how the body is read.
void setMethod(OptionSetter &h, const HttpRequest &request, Transfer &t) {
    std::string_view method = request.method;
    if (request.hasBody) {
        h.set(CURLOPT_READFUNCTION, onUpload);
        h.set(CURLOPT_READDATA, &t);
        h.set(CURLOPT_SEEKFUNCTION, onSeek);
        h.set(CURLOPT_SEEKDATA, &t);
        if (request.bodySize >= kBigTransfer) h.set(CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
        if (method == "POST") {
            h.set(CURLOPT_POST, 1L);
            h.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.bodySize));
        } else {
            h.set(CURLOPT_UPLOAD, 1L);
            h.set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.bodySize));
            if (method != "PUT") h.set(CURLOPT_CUSTOMREQUEST, request.method);
        }
    } else if (method == "GET") {
        h.set(CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        h.set(CURLOPT_NOBODY, 1L);
    } else {
        h.set(CURLOPT_CUSTOMREQUEST, request.method);
    }
}

// Every option of one exchange, or the first that libcurl refused (it copies some, such
// as the address and a method other than GET, HEAD, PUT and POST, and can run out of
// memory doing so): the address, what the layer never does (proxies,
// redirects, protocols other than HTTP(S), unverified TLS), the timeouts and callbacks.
CURLcode setOptions(CURL *handle, const HttpRequest &request, Transfer &t, curl_slist *headers, char *errbuf) {
    OptionSetter h{handle};
    int64_t connectMs = request.connectTimeoutMs > 0 ? request.connectTimeoutMs : defaultConnectTimeoutMs();
    t.stallMs = request.stallTimeoutMs > 0 ? request.stallTimeoutMs : defaultStallTimeoutMs();
    h.set(CURLOPT_URL, request.url.c_str());
    h.set(CURLOPT_PATH_AS_IS, 1L);
    h.set(CURLOPT_HTTPHEADER, headers);
    h.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    h.set(CURLOPT_NOSIGNAL, 1L);
    h.set(CURLOPT_PROXY, "");
    h.set(CURLOPT_NOPROXY, "*");
    h.set(CURLOPT_PROTOCOLS_STR, "http,https");
    h.set(CURLOPT_FOLLOWLOCATION, 0L);
    h.note(setTlsOptions(handle));
    h.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectMs));
    h.set(CURLOPT_NOPROGRESS, 0L);
    h.set(CURLOPT_XFERINFOFUNCTION, onProgress);
    h.set(CURLOPT_XFERINFODATA, &t);
    h.set(CURLOPT_ERRORBUFFER, errbuf);
    h.set(CURLOPT_HEADERFUNCTION, onHeader);
    h.set(CURLOPT_HEADERDATA, &t);
    h.set(CURLOPT_WRITEFUNCTION, onBody);
    h.set(CURLOPT_WRITEDATA, &t);
    // Large transfer buffers pay off only for large bodies (a range of 1 MiB counts as
    // one); libcurl allocates them afresh for every request, and a small request would
    // only map and unmap them.
    bool bigDownload = request.objectBody && (!request.ranged || request.rangeLast - request.rangeFirst >= kBigTransfer - 1);
    if (bigDownload) h.set(CURLOPT_BUFFERSIZE, 256L * 1024);
    h.set(CURLOPT_TCP_KEEPALIVE, 1L);
    setMethod(h, request, t);
    return h.first;
}

// The words for an exchange that did not complete; false when it did (a ranged answer
// cut short on purpose counts as complete).
bool mapFailure(CURLcode rc, const Transfer &t, const char *errbuf, HttpResponse &resp) {
    if (t.callbackFailed) {
        fail(resp, kInternal, "Transport failure: out of memory");
        return true;
    }
    static_assert(kTextAnswerCap == 8 * 1024 * 1024 && kErrorAnswerCap == 64 * 1024, "the texts below name the caps");
    if (t.overCap) {
        bool error = !vrel_is_success(static_cast<int>(t.status));
        fail(resp, kMalformedAnswer,
             error ? "The service's error answer is larger than the 64 KiB the layer reads"
                   : "The service's answer is larger than the 8 MiB the layer reads");
        return true;
    }
    // libcurl refuses a single header line past its own limit as if memory ran out.
    bool refusedHeader = rc == CURLE_OUT_OF_MEMORY && t.sawStatusLine && !t.windowSet;
    if (t.headersOverCap || refusedHeader) {
        fail(resp, kMalformedAnswer, "The service's answer headers are larger than the layer reads");
        return true;
    }
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.stoppedEarly)) return false;
    if (t.overlong) fail(resp, kBrokenExchange, "The service sent more bytes than the range asked for");
    else if (t.stalled)
        fail(resp, kTimedOut, "The transfer stalled: less than 1 KiB/s for " + std::to_string(t.stallMs) + " ms");
    else if (!describeTlsFailure(t.handle, rc, errbuf && errbuf[0] ? errbuf : curl_easy_strerror(rc), resp))
        mapCurlError(rc, errbuf, resp);
    return true;
}

// A successful answer's body against the range asked for, and whether its CRC-64 covers
// the whole object.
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

// Runs the exchange on a prepared handle and reads the status it ended with.
CURLcode exchange(CURL *h, Transfer &t) {
    CURLcode rc;
    // No signal mask is needed around it: libcurl sends with MSG_NOSIGNAL, so a write
    // on a connection the peer has reset fails with EPIPE instead of raising SIGPIPE.
    rc = curl_easy_perform(h);
    t.status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.status);
    return rc;
}

void performOrThrow(const HttpRequest &request, aos_pool_t *pool, HttpResponse &resp) {
    resp.body = static_cast<aos_list_t *>(apr_palloc(pool, sizeof(aos_list_t)));
    if (!resp.body) return fail(resp, kInternal, "Out of memory");
    aos_list_init(resp.body);
    HeaderLines headers;
    if (!buildHeaders(request, headers)) return fail(resp, kInternal, "Out of memory");
    EasyHandle handle;
    if (!handle.get()) return fail(resp, kInternal, "Transport failure: no connection handle");

    Transfer t;
    t.req = &request;
    t.pool = pool;
    t.resp = &resp;
    t.handle = handle.get();
    t.nextInto = request.into ? request.into->next : nullptr;
    rewindUpload(t);
    char errbuf[CURL_ERROR_SIZE];
    errbuf[0] = '\0';
    // A handle comes fresh or was reset when it was handed back.
    if (CURLcode refused = setOptions(handle.get(), request, t, headers.get(), errbuf); refused != CURLE_OK) {
        if (refused == CURLE_OUT_OF_MEMORY)
            return fail(resp, kInternal, "Transport failure: out of memory while setting up the request; nothing was sent");
        return mapCurlError(refused, nullptr, resp);
    }
    CURLcode rc = exchange(handle.get(), t);
    resp.uploadCrc64 = t.upCrc;
    // A connection left mid-answer is not handed to the next request.
    if (t.overlong || t.stoppedEarly || t.callbackFailed || t.overCap || t.headersOverCap) handle.discard();
    if (mapFailure(rc, t, errbuf, resp)) return;

    if (!t.windowSet) setWindow(t);
    // libcurl takes "HTTP/2 000" or a status of 600 and more as an answer; HTTP has none.
    if (t.status < 100 || t.status > 599) {
        handle.discard();
        return fail(resp, kMalformedAnswer, "The service's answer has no valid status (" + std::to_string(t.status) + ")");
    }
    resp.code = static_cast<int>(t.status);
    resp.objectSize = objectSizeOf(t, resp);
    if (!vrel_is_success(static_cast<int>(t.status))) return;
    checkRange(request, t, resp);
}

}  // namespace

void perform(const HttpRequest &request, aos_pool_t *pool, HttpResponse &resp) noexcept {
    try {
        performOrThrow(request, pool, resp);
    } catch (...) {
        fail(resp, kInternal, "Transport failure: out of memory");
    }
}

}  // namespace vrel::http
