// Feeds arbitrary bytes, as the whole answer of a peer on loopback, to the HTTP layer's
// exchange: the status line, the headers, Content-Length and Content-Range, chunking and
// the body go through libcurl and the layer's own reading of them. Checks that whatever
// comes back is bounded and consistent: never a byte past a range, never a body for a
// request that reads none, a whole body exactly as long as its successful answer says,
// a CRC that covers the bytes delivered, clean header names, no descriptor kept.
//
// Input: byte 0 picks the request (modulo 6: object GET, ranged GET, text GET, HEAD, PUT,
// DELETE), bytes 1-2 the range's first byte and length; the rest is the answer.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <apr_general.h>
#include <apr_pools.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "http/transport.h"
#include "wire/chars.h"
#include "wire/crc64.h"

namespace {

// A broken property names its line, then stops the run as a crash.
#define check(condition) \
    ((condition) ? void(0) : (std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition), __builtin_trap()))

// Answers each connection it accepts with the current answer's bytes, then closes. The
// request is read first (up to its blank line, and the few bytes a PUT sends), so the
// close does not reset the connection before the client has read the answer.
class Peer {
public:
    Peer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        check(listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
              ::listen(listener_, 16) == 0 &&
              ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) == 0);
        port_ = ntohs(address.sin_port);
        std::thread([this] { serve(); }).detach();
    }
    uint16_t port() const { return port_; }
    void setAnswer(std::string answer) {
        std::lock_guard<std::mutex> lock(mutex_);
        answer_ = std::move(answer);
    }

private:
    static void readRequest(int fd) {
        std::string request;
        char chunk[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) return;
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return;
            request.append(chunk, static_cast<size_t>(n));
            size_t end = request.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            size_t length = request.find("Content-Length: ");
            size_t body = length == std::string::npos || length > end ? 0 : std::stoul(request.substr(length + 16));
            if (request.size() >= end + 4 + body) return;
        }
    }
    void serve() {
        for (;;) {
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            readRequest(fd);
            std::string answer;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                answer = answer_;
            }
            for (size_t at = 0; at < answer.size();) {
                ssize_t n = ::send(fd, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
                if (n <= 0) break;
                at += static_cast<size_t>(n);
            }
            ::shutdown(fd, SHUT_WR);
            char sink[4096];
            pollfd p{fd, POLLIN, 0};
            while (::poll(&p, 1, 200) > 0 && ::recv(fd, sink, sizeof sink, 0) > 0) {
            }
            ::close(fd);
        }
    }
    int listener_ = -1;
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::string answer_;
};

int openDescriptors() {
    int count = 0;
    if (DIR *dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir)) ++count;
        ::closedir(dir);
    }
    return count;
}

struct Setup {
    Setup() {
        check(apr_initialize() == APR_SUCCESS);
        check(vrel::http::transportInit() == 0);
        peer = new Peer;
        baseline = openDescriptors();
    }
    Peer *peer;
    int baseline;
};

uint64_t crcOf(const vrel::http::HttpResponse &response) {
    std::string scratch;
    std::string_view body = response.bodyView(scratch);
    return vrel::wire::crc64(0, body.data(), body.size());
}

// libcurl 7.88.1 (Debian 12) reads freed memory of its own on some answers with folded
// header lines (a line that starts with a blank continues the one before), seen only
// after thousands of exchanges on reused handles. That is libcurl's fault, reported;
// such answers are left out here so that the layer's own reading stays under test.
bool foldedHeaders(std::string_view answer) {
    // Any answer of the exchange may carry them (after a 100 Continue, say), so the whole
    // input is looked at, bodies included: leaving a few more inputs out costs nothing.
    for (size_t at = answer.find('\n'); at != std::string_view::npos; at = answer.find('\n', at + 1))
        if (at + 1 < answer.size() && (answer[at + 1] == ' ' || answer[at + 1] == '\t')) return true;
    return false;
}

// Whether the answer frames its body by Content-Length alone: one status line and no
// Transfer-Encoding anywhere (an unknown coding makes libcurl read to the close). The
// layer keeps only the headers it reads, so the raw answer is what tells.
bool framedByLengthAlone(std::string_view answer) {
    auto count = [&](std::string_view word) {
        size_t n = 0;
        for (size_t at = 0; at + word.size() <= answer.size(); ++at)
            if (vrel::wire::equalsNoCase(answer.substr(at, word.size()), word)) ++n;
        return n;
    };
    return count("transfer-encoding") == 0 && count("http/") == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Setup setup;
    if (size < 3) return 0;
    const std::string_view answerText(reinterpret_cast<const char *>(data) + 3, size - 3);
    if (foldedHeaders(answerText)) return 0;
    const int kind = data[0] % 6;
    const uint64_t first = data[1];
    const uint64_t length = uint64_t{data[2]} + 1;
    setup.peer->setAnswer(std::string(answerText));

    const std::string url = "http://127.0.0.1:" + std::to_string(setup.peer->port()) + "/demo/key";
    vrel::http::HttpRequest request;
    request.url = url;
    request.connectTimeoutMs = 2000;
    request.stallTimeoutMs = 2000;
    static const char kBody[] = "hello";
    switch (kind) {
    case 0: request.objectBody = true; break;
    case 1:
        request.objectBody = true;
        request.ranged = true;
        request.rangeFirst = first;
        request.rangeLast = first + length - 1;
        request.headers.emplace_back("Range", "bytes=" + std::to_string(first) + "-" + std::to_string(first + length - 1));
        break;
    case 2: request.bodyAsText = true; break;
    case 3: request.method = "HEAD"; break;
    case 4:
        request.method = "PUT";
        request.bodyData = kBody;
        request.bodySize = 5;
        request.hasBody = true;
        break;
    default: request.method = "DELETE"; break;
    }

    apr_pool_t *pool = nullptr;
    check(apr_pool_create(&pool, nullptr) == APR_SUCCESS);
    vrel::http::HttpResponse response;
    vrel::http::perform(request, pool, response);

    const bool ok = response.code >= 200 && response.code <= 299;
    // An HTTP status, or one of the layer's negative codes (libcurl also takes "HTTP/2
    // 000" and statuses past 599, which the layer reports as malformed answers).
    check((response.code >= 100 && response.code <= 599) || (response.code < 0 && response.code >= -999));
    // Names are looked up lower-case; no line end survives into a name or a value. (A
    // line that starts with a CR keeps it in its name: no lookup can match such a name.)
    for (const auto &[name, value] : response.headers) {
        for (char c : name) check(c != '\n' && !(c >= 'A' && c <= 'Z'));
        check(value.find('\n') == std::string::npos);
    }
    if (ok) {
        const uint64_t delivered = request.bodyAsText ? response.text.size() : response.bodySize;
        if (!request.objectBody && !request.bodyAsText) check(delivered == 0);
        if (request.bodyAsText) check(delivered <= vrel::http::kTextAnswerCap);
        if (request.ranged) check(delivered <= length);
        // (204 and 304 answers carry no body, whatever length they name.)
        if ((kind == 0 || kind == 2) && response.code != 204 && response.code != 304) {
            // A whole body that is delivered is as long as the answer says (chunking,
            // when present, decides the length instead).
            // libcurl and the layer both go by the last Content-Length of an answer.
            std::string declared;
            for (const auto &[name, value] : response.headers)
                if (name == "content-length") declared = value;
            if (framedByLengthAlone(answerText) && !declared.empty() &&
                declared.find_first_not_of("0123456789") == std::string::npos && declared.size() < 10)
                check(delivered == std::stoull(declared));
        }
        if (kind == 0 && response.haveCrc) check(response.crc64 == crcOf(response));
    }
    apr_pool_destroy(pool);
    // The cached handles may hold a few kept-alive connections, never more.
    check(openDescriptors() <= setup.baseline + 6);
    return 0;
}
