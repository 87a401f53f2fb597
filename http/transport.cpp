// The request executor: one exchange on a libcurl easy handle taken from a small
// lock-free cache, so connections stay alive from one request to the next. This file sets
// up the handle (options, header lines, the method and its upload) and runs the exchange;
// the answer's headers, its body and the upload are read and written by the callbacks of
// answer_headers.cpp, answer_body.cpp and upload.cpp, and a failed exchange gets its
// words in failures.cpp (http/transfer.h holds what they share).
#include "http/transport.h"

#include <curl/curl.h>

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <string>
#include <string_view>

#include "http/testing.h"
#include "http/tls.h"
#include "http/transfer.h"

namespace vrel::http {
namespace {

constexpr int64_t kConnectTimeoutMs = 10000;
constexpr int64_t kStallTimeoutMs = 15000;
constexpr long kStallBytesPerSecond = 1024;
constexpr uint64_t kBigTransfer = 1024 * 1024;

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

// The process whose requests the slots' handles served. A child made by fork inherits
// the handles with their connections, which its parent may still be using: a request the
// child sent on one would interleave with the parent's on the same socket, and either
// could read the other's answer. So a process that finds handles of another in the slots
// lets go of them unused (never cleaned up, which could write a TLS close on the shared
// connection) and makes its own.
std::atomic<pid_t> g_slotsOwner{0};

void dropHandlesOfAnotherProcess() {
    const pid_t self = getpid();
    if (g_slotsOwner.load(std::memory_order_acquire) == self) return;
    for (auto &slot : g_slots) slot.store(nullptr, std::memory_order_release);
    g_slotsOwner.store(self, std::memory_order_release);
}

CURL *takeHandle() {
    dropHandlesOfAnotherProcess();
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

// libcurl calls back through C frames, which no exception may cross: each callback
// catches what its work throws and aborts the transfer instead, which the exchange then
// reports as an internal failure.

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

}  // namespace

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

