// The answer's headers as libcurl hands them over, line by line: the status line's
// reason, the few headers the layer or its callers read (kept in the request's pool), a
// cap on the whole header block, and what Content-Length and Content-Range tell of the
// object.
#include "http/transfer.h"

#include <apr_strings.h>

#include <new>

#include "wire/chars.h"
#include "wire/decimal.h"

namespace vrel::http {
namespace {

// A well-behaved answer's header block is a few hundred bytes.
constexpr uint64_t kHeaderCap = 64 * 1024;
// The headers an object answer keeps: length, range, type, ETag, date, and the service's
// x-oss-* (request id, CRC-64, object type, storage class, a few metadata).
constexpr size_t kUsualKeptHeaders = 16;

// The text without the blanks and line ends around it.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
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

}  // namespace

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

// "bytes F-L/T" of a 206 answer.
bool parseContentRange(std::string_view v, uint64_t &first, uint64_t &last, uint64_t &total) {
    if (v.rfind("bytes ", 0) != 0) return false;
    v.remove_prefix(6);
    return takeNumber(v, first, '-') && takeNumber(v, last, '/') && takeNumber(v, total, 0) && first <= last &&
           last < total;
}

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

std::string_view HttpResponse::header(std::string_view lowerName) const {
    for (auto &h : headers)
        if (h.first == lowerName) return h.second;
    return {};
}

}  // namespace vrel::http
