// The state of one exchange while libcurl moves it, shared by the pieces of the
// transport: transport.cpp sets up and runs the exchange, answer_headers.cpp reads the
// answer's headers and what they tell of the object, answer_body.cpp keeps the body in
// pieces, upload.cpp streams a request's body, failures.cpp turns an exchange that did
// not complete into a code and words. Only those files include it.
#ifndef VREL_HTTP_TRANSFER_H
#define VREL_HTTP_TRANSFER_H

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/message.h"
#include "service_calls.h"

namespace vrel::http {

// The first body piece an answer of unknown length gets; later ones double.
inline constexpr uint64_t kFirstPiece = 16 * 1024;
// A window or range with no end.
inline constexpr uint64_t kUnbounded = UINT64_MAX;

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

// Headers (answer_headers.cpp).

// One header line of the answer; 0 aborts the transfer.
size_t readHeader(Transfer *t, std::string_view line);

// "bytes F-L/T" of a 206 answer.
bool parseContentRange(std::string_view v, uint64_t &first, uint64_t &last, uint64_t &total);
// The object's whole size as the answer tells it: the total of a partial answer's
// Content-Range, or of a refused range's ("bytes */T"), or the length of an answer that
// carries the whole object (declared, or counted when the body was read to its end);
// -1 when the answer tells none.
int64_t objectSizeOf(const Transfer &t, const HttpResponse &resp);

// Body (answer_body.cpp).

// Decides, once the status is known, which part of the body is kept. A length the
// service declares only ever narrows what is allocated, never widens it: text answers
// are capped, object bodies grow piece by piece as bytes arrive.
void setWindow(Transfer &t);
// A run of body bytes; 0 aborts the transfer (a cap passed, memory short, or the rest
// not worth reading).
size_t readBody(Transfer *t, char *data, size_t n);
// A successful answer's body against the range asked for, and whether its CRC-64 covers
// the whole object.
void checkRange(const HttpRequest &request, const Transfer &t, HttpResponse &resp);

// Upload (upload.cpp): libcurl's read and seek callbacks, and the start of the body.
size_t onUpload(char *dest, size_t size, size_t count, void *user) noexcept;
int onSeek(void *user, curl_off_t offset, int origin) noexcept;
void rewindUpload(Transfer &t) noexcept;

// Failures (failures.cpp).

// Gives the answer a negative code and the words for it.
void fail(HttpResponse &resp, int code, std::string words);
// The code and words of a libcurl failure that nothing more particular explains.
void mapCurlError(CURLcode rc, const char *errbuf, HttpResponse &resp);
// The words for an exchange that did not complete; false when it did (a ranged answer
// cut short on purpose counts as complete).
bool mapFailure(CURLcode rc, const Transfer &t, const char *errbuf, HttpResponse &resp);

}  // namespace vrel::http

#endif
