// The HTTP/1.1 side of the server: reading requests strictly (anything odd is a 400 and
// the connection closes), writing answers, and the deliberate misdeliveries that tests ask
// for through the control interface.
#include "http.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <optional>

#include "wire/chars.h"
#include "wire/decimal.h"
#include "wire/text.h"

namespace vrel::server {
namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxHeaders = 200;
constexpr char kTlsHandshakeRecord = '\x16';
constexpr uint64_t kCoalesce = 64 * 1024;   // answers up to this go out in one write
constexpr int kLingerMs = 1000;

bool isTokenChar(char c) {
    if (std::isalnum(static_cast<unsigned char>(c))) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Reads a connection's bytes with a buffer, for the head and then the body.
class Reader {
public:
    explicit Reader(Connection &conn) : conn_(conn) {}
    // Returns false at end of stream or error.
    bool fill() {
        char chunk[16384];
        size_t r = conn_.read(chunk, sizeof chunk);
        if (r == 0) return false;
        buf_.append(chunk, r);
        return true;
    }
    std::string &buffer() { return buf_; }
    void consume(size_t n) { buf_.erase(0, n); }
    // Hands exactly n bytes to take, in pieces as they arrive: a large Content-Length
    // that never comes costs no memory, and one that comes is not held here.
    bool readExact(uint64_t n, const std::function<void(const char *, size_t)> &take) {
        size_t first = static_cast<size_t>(std::min<uint64_t>(n, buf_.size()));
        if (first > 0) take(buf_.data(), first);
        consume(first);
        n -= first;
        if (n > 0 && scratch_.empty()) scratch_.resize(kScratch);
        while (n > 0) {
            size_t r = conn_.read(scratch_.data(), static_cast<size_t>(std::min<uint64_t>(n, scratch_.size())));
            if (r == 0) return false;
            take(scratch_.data(), r);
            n -= r;
        }
        return true;
    }
    // A CRLF-ended line of at most limit bytes, without the CRLF.
    enum class Line { Ok, Eof, Bad };
    Line readLine(std::string &line, size_t limit) {
        for (;;) {
            size_t nl = buf_.find("\r\n");
            if (nl != std::string::npos) {
                if (nl > limit) return Line::Bad;
                line.assign(buf_, 0, nl);
                consume(nl + 2);
                return Line::Ok;
            }
            if (buf_.size() > limit) return Line::Bad;
            if (!fill()) return Line::Eof;
        }
    }

private:
    static constexpr size_t kScratch = 256 * 1024;
    Connection &conn_;
    std::string buf_;
    std::string scratch_;
};

enum class HeadResult { Ok, Eof, Bad, TooLarge };

HeadResult parseHead(std::string_view head, Request &req, std::string &why) {
    std::string_view rest = head;
    std::string_view line = takePiece(rest, "\r\n");
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
        why = "The request line is malformed.";
        return HeadResult::Bad;
    }
    std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                     version = line.substr(sp2 + 1);
    if (method.empty() || !std::all_of(method.begin(), method.end(), isTokenChar)) {
        why = "The request method is malformed.";
        return HeadResult::Bad;
    }
    req.method = method;
    if (version == "HTTP/1.1") req.minorVersion = 1;
    else if (version == "HTTP/1.0") req.minorVersion = 0;
    else {
        why = "The HTTP version is not supported.";
        return HeadResult::Bad;
    }
    if (target.empty() || target.front() != '/' ||
        std::any_of(target.begin(), target.end(), [](char c) {
            auto u = static_cast<unsigned char>(c);
            return u <= 0x20 || u == 0x7f;
        })) {
        why = "The request target is malformed.";
        return HeadResult::Bad;
    }
    req.target = target;
    std::string_view query = target;
    req.path = takePiece(query, "?");
    req.query = query;

    while (!rest.empty()) {
        std::string_view h = takePiece(rest, "\r\n");
        if (h.empty()) break;
        size_t colon = h.find(':');
        std::string_view name = h.substr(0, colon);
        if (colon == std::string_view::npos || name.empty() ||
            !std::all_of(name.begin(), name.end(), isTokenChar)) {
            why = "A request header is malformed.";
            return HeadResult::Bad;
        }
        std::string_view value = trimBlanks(h.substr(colon + 1));
        if (std::any_of(value.begin(), value.end(), [](char c) {
                auto u = static_cast<unsigned char>(c);
                return (u < 0x20 && u != '\t') || u == 0x7f;
            })) {
            why = "A request header value is malformed.";
            return HeadResult::Bad;
        }
        if (req.headers.size() >= kMaxHeaders) {
            why = "The request has too many headers.";
            return HeadResult::TooLarge;
        }
        req.headers.emplace_back(std::string(name), std::string(value));
    }
    const std::string *conn = req.header("Connection");
    if (req.minorVersion == 0) req.keepAlive = conn && wire::equalsNoCase(*conn, "keep-alive");
    else req.keepAlive = !(conn && wire::equalsNoCase(*conn, "close"));
    if (req.minorVersion == 1 && !req.header("Host")) {
        why = "The Host header is missing.";
        return HeadResult::Bad;
    }
    // Readers differ on which of two hosts counts, so the request names no one target.
    if (std::count_if(req.headers.begin(), req.headers.end(),
                      [](const auto &h) { return wire::equalsNoCase(h.first, "Host"); }) > 1) {
        why = "The request has more than one Host header.";
        return HeadResult::Bad;
    }
    return HeadResult::Ok;
}

bool parseDecimal(std::string_view s, uint64_t &out) {
    return s.size() <= 19 && vrel::wire::parseDecimal(s, out);
}

enum class BodyResult { Ok, Bad, TooLarge, Eof };

BodyResult readChunked(Reader &reader, const std::function<void(const char *, size_t)> &take, uint64_t limit) {
    uint64_t total = 0;
    std::string line;
    for (;;) {
        if (auto r = reader.readLine(line, 1024); r != Reader::Line::Ok)
            return r == Reader::Line::Eof ? BodyResult::Eof : BodyResult::Bad;
        std::string_view size = trimBlanks(std::string_view(line).substr(0, line.find(';')));
        uint64_t n = 0;
        if (size.empty() || size.size() > 15) return BodyResult::Bad;
        auto [p, ec] = std::from_chars(size.data(), size.data() + size.size(), n, 16);
        if (ec != std::errc() || p != size.data() + size.size()) return BodyResult::Bad;
        if (n == 0) break;
        if (total + n > limit) return BodyResult::TooLarge;
        total += n;
        if (!reader.readExact(n, take)) return BodyResult::Eof;
        if (auto r = reader.readLine(line, 0); r != Reader::Line::Ok || !line.empty())
            return r == Reader::Line::Eof ? BodyResult::Eof : BodyResult::Bad;
    }
    for (size_t trailers = 0;; ++trailers) {   // trailers are read and dropped
        if (auto r = reader.readLine(line, 8192); r != Reader::Line::Ok)
            return r == Reader::Line::Eof ? BodyResult::Eof : BodyResult::Bad;
        if (line.empty()) return BodyResult::Ok;
        if (trailers > kMaxHeaders) return BodyResult::Bad;
    }
}

std::string headText(const Response &resp, uint64_t contentLength, bool close) {
    std::string h = "HTTP/1.1 " + std::to_string(resp.status) + " ";
    h += reasonPhrase(resp.status);
    h += "\r\n";
    for (const auto &[name, value] : resp.headers) {
        h += name;
        h += ": ";
        h += value;
        h += "\r\n";
    }
    h += "Content-Length: " + std::to_string(contentLength) + "\r\n";
    if (close) h += "Connection: close\r\n";
    h += "\r\n";
    return h;
}

}  // namespace

size_t SocketConnection::read(char *p, size_t n) {
    // Woken: what had already arrived is still taken (a request may be in it), then 0.
    if (waitFor(fd_, POLLIN, timeoutMs_, wake_) == Ready::TimedOut) return 0;
    for (;;) {
        ssize_t r = ::recv(fd_, p, n, MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        return r > 0 ? static_cast<size_t>(r) : 0;
    }
}

// Sent without blocking: a wait for a peer that does not take the bytes is a stall, which
// ends at the send timeout or when the connection is evicted.
bool SocketConnection::write(const char *p, size_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendTimeoutMs);
    while (n > 0) {
        ssize_t w = ::send(fd_, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || waitToSend(fd_, static_cast<int>(left), wake_) != Ready::Yes) return false;
    }
    return true;
}

void SocketConnection::setReadTimeout(int ms) { timeoutMs_ = ms; }

void SocketConnection::reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::shutdown(fd_, SHUT_RDWR);
}

void SocketConnection::cut() { ::shutdown(fd_, SHUT_RDWR); }

void SocketConnection::finish() { ::shutdown(fd_, SHUT_WR); }

Response bodyAnswer(int status, std::string_view contentType, std::string text) {
    Response r;
    r.status = status;
    r.headers.emplace_back("Content-Type", contentType);
    r.text = std::move(text);
    return r;
}

std::string_view takePiece(std::string_view &rest, std::string_view sep) {
    size_t at = rest.find(sep);
    std::string_view piece = rest.substr(0, at);
    rest = at == std::string_view::npos ? "" : rest.substr(at + sep.size());
    return piece;
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

const std::string *Request::header(std::string_view name) const {
    for (const auto &[n, v] : headers)
        if (wire::equalsNoCase(n, name)) return &v;
    return nullptr;
}

std::optional<Pairs> parseQuery(std::string_view query) {
    Pairs out;
    while (!query.empty()) {
        std::string_view part = takePiece(query, "&");
        if (part.empty()) continue;
        auto name = wire::percentDecode(takePiece(part, "="));
        auto value = wire::percentDecode(part);
        if (!name || !value) return std::nullopt;
        out.emplace_back(*name, *value);
    }
    return out;
}

std::string_view reasonPhrase(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return status < 400 ? "OK" : status < 500 ? "Client Error" : "Server Error";
    }
}

void StopSignal::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    cv_.notify_all();
}

void StopSignal::sleepMs(int ms) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopped_.load(); });
}

std::string Address::text() const {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<Address> parseAddress(std::string_view text) {
    Address a;
    std::string_view portText;
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        a.host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else {
        size_t colon = text.rfind(':');
        if (colon == std::string_view::npos || text.find(':') != colon) return std::nullopt;
        a.host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    uint64_t port = 0;
    if (a.host.empty() || !parseDecimal(portText, port) || port > 65535) return std::nullopt;
    a.port = static_cast<uint16_t>(port);
    return a;
}

namespace {

// Sends the body bytes [from, to) of an answer.
bool sendBody(Connection &conn, const Response &resp, uint64_t from, uint64_t to) {
    if (!resp.hasData) return conn.write(resp.text.data() + from, static_cast<size_t>(to - from));
    return forEachSlice(resp.data, from, to, [&](const char *p, size_t n) { return conn.write(p, n); });
}

// Sends an answer as its Delivery says; false when the connection cannot go on.
bool sendAnswer(Connection &conn, const Response &resp, bool keepAlive, StopSignal &stop) {
    const Delivery &d = resp.delivery;
    if (d.resetBefore) {
        conn.reset();
        return false;
    }
    if (d.stallBeforeMs > 0) stop.sleepMs(d.stallBeforeMs);
    uint64_t size = resp.bodySize();
    bool close = resp.close || !keepAlive || d.mid == Delivery::Mid::Short || d.mid == Delivery::Mid::Reset;
    uint64_t promised = size;
    if (d.mid == Delivery::Mid::Short && promised == 0) promised = 16;
    std::string head = headText(resp, promised, close);
    if (resp.headOnly) return conn.write(head.data(), head.size()) && !close;
    uint64_t first = d.mid == Delivery::Mid::None ? size : size / 2;
    if (first < kCoalesce) {
        // One write for a small answer: head and body in one segment.
        if (resp.hasData)
            forEachSlice(resp.data, 0, first, [&](const char *p, size_t n) { head.append(p, n); return true; });
        else
            head.append(resp.text, 0, static_cast<size_t>(first));
        if (!conn.write(head.data(), head.size())) return false;
    } else if (!conn.write(head.data(), head.size()) || !sendBody(conn, resp, 0, first)) {
        return false;
    }
    switch (d.mid) {
    case Delivery::Mid::None: break;
    case Delivery::Mid::Reset: conn.reset(); return false;
    case Delivery::Mid::Short: conn.cut(); return false;
    case Delivery::Mid::Stall:
        stop.sleepMs(d.stallMidMs);
        if (!sendBody(conn, resp, first, size)) return false;
        break;
    }
    return !close;
}

// After an answer that leaves a body unread: our side is closed, and what the peer still
// sends is read and dropped for a moment, so its stack does not reset the connection
// before it has read the answer.
void lingeringClose(Connection &conn, StopSignal &stop) {
    conn.finish();
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMs);
    char sink[16384];
    while (!stop.stopped()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        conn.setReadTimeout(static_cast<int>(left.count()));
        if (conn.read(sink, sizeof sink) == 0) return;
    }
}

enum class HeadWait { Ok, Ended, TooLarge, NotHttp };

// Waits for a whole request head in the reader's buffer: the first byte within the idle
// timeout, the rest within the head deadline counted from the first byte. Ended: the
// peer closed, or a deadline passed (the connection is then closed without an answer).
HeadWait awaitHead(Reader &reader, Connection &conn, const ServerLimits &limits, size_t &end) {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    while ((end = reader.buffer().find("\r\n\r\n")) == std::string::npos) {
        if (reader.buffer().size() > kMaxHead) return HeadWait::TooLarge;
        // A request starts with its method: anything else (a TLS handshake sent to this
        // plain port, say) is refused at once instead of waiting for a head to end.
        if (!reader.buffer().empty() && !isTokenChar(reader.buffer()[0])) return HeadWait::NotHttp;
        if (!reader.buffer().empty()) {
            if (!deadline) deadline = Clock::now() + std::chrono::milliseconds(limits.headTimeoutMs);
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();   // never early
            if (left <= 0) return HeadWait::Ended;
            conn.setReadTimeout(static_cast<int>(std::min<long long>(left, limits.idleTimeoutMs)));
        }
        if (!reader.fill()) return HeadWait::Ended;
    }
    // Back to the idle timeout for bodies and the next request (a no-op unless the head
    // came in pieces).
    conn.setReadTimeout(limits.idleTimeoutMs);
    return end > kMaxHead ? HeadWait::TooLarge : HeadWait::Ok;
}

// The body's framing from the head: Content-Length or chunked, nothing ambiguous. A
// request with more than one Transfer-Encoding, or with both, is refused: the rules for
// combining them differ between readers, which is what request smuggling feeds on.
bool bodyFraming(const Request &req, uint64_t &length, bool &chunked) {
    length = 0;
    chunked = false;
    std::string lengthText;
    int codings = 0;
    for (const auto &[n, v] : req.headers) {
        if (wire::equalsNoCase(n, "Transfer-Encoding")) {
            if (++codings > 1 || !wire::equalsNoCase(v, "chunked")) return false;
            chunked = true;
        }
        if (!wire::equalsNoCase(n, "Content-Length")) continue;
        uint64_t l = 0;
        if (!parseDecimal(v, l) || (!lengthText.empty() && lengthText != v)) return false;
        lengthText = v;
        length = l;
    }
    return !(chunked && !lengthText.empty());
}

}  // namespace

void serveRequests(Connection &conn, Handler &handler, StopSignal &stop, const ServerLimits &limits,
                   const std::function<bool(bool waiting)> &waiting) {
    Reader reader(conn);
    conn.setReadTimeout(limits.idleTimeoutMs);
    // Answers a request that leaves the connection unusable, and ends it.
    auto refuse = [&](Response resp, bool bodyUnread) {
        resp.close = true;
        sendAnswer(conn, resp, false, stop);
        if (bodyUnread) lingeringClose(conn, stop);
    };
    while (!stop.stopped()) {
        if (!waiting(true)) return;
        size_t end = 0;
        HeadWait wait = awaitHead(reader, conn, limits, end);
        // Evicted while the head came whole: it is answered all the same, and that is
        // the connection's last request.
        bool evicted = !waiting(false);
        if (wait == HeadWait::Ended || (evicted && wait != HeadWait::Ok)) return;
        Request req;
        std::string why;
        HeadResult hr = wait == HeadWait::TooLarge
                            ? (why = "The request header is too large.", HeadResult::TooLarge)
                        : wait == HeadWait::NotHttp
                            ? (why = reader.buffer()[0] == kTlsHandshakeRecord
                                         ? "A TLS handshake was sent to the plain HTTP port: use http:// for this endpoint."
                                         : "The request line is malformed.",
                               HeadResult::Bad)
                            : parseHead(std::string_view(reader.buffer()).substr(0, end + 2), req, why);
        if (hr == HeadResult::Ok && !conn.refusal().empty()) {
            why = conn.refusal();
            hr = HeadResult::Bad;
        }
        if (hr != HeadResult::Ok) return refuse(handler.malformed(req, why), false);
        reader.consume(end + 4);
        if (evicted) req.keepAlive = false;

        uint64_t length = 0;
        bool chunked = false;
        if (!bodyFraming(req, length, chunked))
            return refuse(handler.malformed(req, "The request body framing is invalid."), false);
        bool hasBody = chunked || length > 0;
        uint64_t limit = handler.bodyLimit(req);
        // Refused before any body byte is read; the unread body makes the line unusable.
        if (!chunked && length > limit) return refuse(handler.tooLarge(req), true);
        if (auto refusal = handler.admit(req)) {
            if (!hasBody) {
                if (!sendAnswer(conn, *refusal, req.keepAlive, stop)) return;
                continue;
            }
            return refuse(std::move(*refusal), true);
        }
        const std::string *expect = req.header("Expect");
        if (expect && wire::equalsNoCase(*expect, "100-continue") && hasBody) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            if (!conn.write(kContinue.data(), kContinue.size())) return;
        }
        auto take = [&req](const char *p, size_t n) {
            if (req.admitted) req.admitted->body(p, n);
            else req.body.append(p, n);
        };
        if (chunked) {
            BodyResult br = readChunked(reader, take, limit);
            if (br == BodyResult::Eof) return;
            if (br != BodyResult::Ok)
                return refuse(br == BodyResult::TooLarge ? handler.tooLarge(req)
                                                         : handler.malformed(req, "The chunked request body is malformed."),
                              true);
        } else if (length > 0 && !reader.readExact(length, take)) {
            return;
        }
        Response resp = handler.handle(req);
        if (!sendAnswer(conn, resp, req.keepAlive, stop)) return;
    }
}

}  // namespace vrel::server
