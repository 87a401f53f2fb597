// One request as the calls build it and its answer as they read them, with the negative
// codes of an exchange that has no HTTP answer to report. The transport (transport.h)
// runs a request; the TLS reading (tls.h) fills an answer's failure; both take these.
#ifndef VREL_HTTP_MESSAGE_H
#define VREL_HTTP_MESSAGE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service_calls.h"

namespace vrel::http {

// Negative status codes for failures that have no HTTP answer to report (seam/service_calls.h).
inline constexpr int kConnectFailed = VREL_HTTP_CONNECT_FAILED;
inline constexpr int kInternal = VREL_HTTP_INTERNAL;
inline constexpr int kTimedOut = VREL_HTTP_TIMED_OUT;
inline constexpr int kInvalidArgument = VREL_HTTP_INVALID_ARGUMENT;
inline constexpr int kBrokenExchange = VREL_HTTP_BROKEN_EXCHANGE;
inline constexpr int kResolveFailed = VREL_HTTP_RESOLVE_FAILED;
inline constexpr int kCertificateRefused = VREL_HTTP_CERTIFICATE_REFUSED;
inline constexpr int kMalformedAnswer = VREL_HTTP_MALFORMED_ANSWER;
// The peer speaks another protocol than the endpoint's scheme. Not retried: the endpoint
// needs the other scheme.
inline constexpr int kWrongScheme = VREL_HTTP_WRONG_SCHEME;
inline constexpr int kCrcMismatch = VREL_HTTP_CRC_MISMATCH;

// The most of an answer the layer reads itself. A listing page of 1,000 entries with the
// longest keys, percent-encoded, stays under 4 MiB; an error document is a few hundred
// bytes. A longer answer is not read further and fails with kMalformedAnswer.
inline constexpr uint64_t kTextAnswerCap = 8 * 1024 * 1024;
inline constexpr uint64_t kErrorAnswerCap = 64 * 1024;

struct HttpRequest {
    const char *method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // sent as given
    // Upload body: the pieces of a body list (may be null), or one run of bytes.
    const aos_list_t *bodyList = nullptr;
    const char *bodyData = nullptr;
    uint64_t bodySize = 0;
    bool hasBody = false;
    // A ranged GET: the answer is cut to [rangeFirst, rangeLast] when the service sends
    // the whole object instead.
    bool ranged = false;
    bool objectBody = false;  // the answer carries object data (may be large)
    // Empty pieces of the caller's (pos == last == start, end > start) that a successful
    // answer's body fills first, in order, each up to its end; only what does not fit
    // goes into pieces allocated from the pool. May be null.
    aos_list_t *into = nullptr;
    // Called as each of those pieces is filled to its end, before the next is taken (see
    // aos_http_controller_t); may be null.
    void (*pieceFilled)(void *user, const aos_buf_t *piece) = nullptr;
    void *pieceFilledUser = nullptr;
    // The answer is read by the layer itself (a listing, an ACL, ...): it is kept in
    // HttpResponse::text, on the heap, so it does not grow the request's pool.
    bool bodyAsText = false;
    uint64_t rangeFirst = 0;
    uint64_t rangeLast = 0;
    int64_t connectTimeoutMs = 0;  // 0: the layer's default
    int64_t stallTimeoutMs = 0;
};

struct HttpResponse {
    int code = 0;               // HTTP status, or a negative code
    std::string reason;         // HTTP reason phrase, or the transport's words
    // The kept answer headers, names lower-case: NUL-terminated texts in the request's
    // pool, so a small answer's dozen headers cost no allocation of their own.
    std::vector<std::pair<std::string_view, std::string_view>> headers;
    aos_list_t *body = nullptr;  // pool pieces, in order
    std::string text;            // the body instead, when the request asked for text
    uint64_t bodySize = 0;       // bytes in body
    bool haveCrc = false;        // crc64 covers the whole object as sent by the service
    uint64_t crc64 = 0;
    uint64_t uploadCrc64 = 0;    // CRC-64 of the bytes sent
    bool rangeBeyondObject = false;  // a 200 answer to a range that starts past its end
    // The object's whole size as a get's answer tells it (Content-Range's total, or the
    // length of a whole answer); -1 when it tells none.
    int64_t objectSize = -1;
    // The value of the header (empty when the answer has none); it lives in the pool.
    std::string_view header(std::string_view lowerName) const;
    // The body, wherever it was kept; scratch holds it when it had to be joined.
    std::string_view bodyView(std::string &scratch) const;
};

}  // namespace vrel::http

#endif
