// The HTTP/1.1 side of the server: reading requests strictly (anything odd is a 400 and
// the connection closes), writing answers, and the deliberate misdeliveries that tests ask
// for through the control interface.
#include "http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "wire/chars.h"
#include "wire/text.h"

namespace vrel::server {
namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxHeaders = 200;
constexpr size_t kMaxConnections = 1024;

bool isTokenChar(char c) {
    if (std::isalnum(static_cast<unsigned char>(c))) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool startsWithTlsHandshake(std::string_view bytes) { return !bytes.empty() && bytes[0] == '\x16'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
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
    // Appends exactly n bytes to out. The buffer grows as bytes arrive, so a large
    // Content-Length that never comes costs no memory.
    bool readExact(std::string &out, uint64_t n) {
        size_t take = static_cast<size_t>(std::min<uint64_t>(n, buf_.size()));
        out.append(buf_, 0, take);
        consume(take);
        n -= take;
        while (n > 0) {
            size_t at = out.size();
            size_t step = static_cast<size_t>(std::min<uint64_t>(n, std::max<size_t>(1u << 20, at)));
            out.resize(at + step);
            size_t got = 0;
            while (got < step) {
                size_t r = conn_.read(out.data() + at + got, step - got);
                if (r == 0) {
                    out.resize(at + got);
                    return false;
                }
                got += r;
            }
            n -= step;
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
    Connection &conn_;
    std::string buf_;
};

enum class HeadResult { Ok, Eof, Bad, TooLarge };

HeadResult parseHead(std::string_view head, Request &req, std::string &why) {
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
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
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    req.query = q == std::string_view::npos ? "" : target.substr(q + 1);

    std::string_view rest = eol == std::string_view::npos ? "" : head.substr(eol + 2);
    while (!rest.empty()) {
        size_t e = rest.find("\r\n");
        std::string_view h = rest.substr(0, e);
        rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
        if (h.empty()) break;
        size_t colon = h.find(':');
        std::string_view name = h.substr(0, colon);
        if (colon == std::string_view::npos || name.empty() ||
            !std::all_of(name.begin(), name.end(), isTokenChar)) {
            why = "A request header is malformed.";
            return HeadResult::Bad;
        }
        std::string_view value = trim(h.substr(colon + 1));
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
    return HeadResult::Ok;
}

bool parseDecimal(std::string_view s, uint64_t &out) {
    if (s.empty() || s.size() > 19 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    std::from_chars(s.data(), s.data() + s.size(), out);
    return true;
}

enum class BodyResult { Ok, Bad, TooLarge, Eof };

BodyResult readChunked(Reader &reader, std::string &body, uint64_t limit) {
    std::string line;
    for (;;) {
        if (auto r = reader.readLine(line, 1024); r != Reader::Line::Ok)
            return r == Reader::Line::Eof ? BodyResult::Eof : BodyResult::Bad;
        std::string_view size = trim(std::string_view(line).substr(0, line.find(';')));
        uint64_t n = 0;
        if (size.empty() || size.size() > 15) return BodyResult::Bad;
        auto [p, ec] = std::from_chars(size.data(), size.data() + size.size(), n, 16);
        if (ec != std::errc() || p != size.data() + size.size()) return BodyResult::Bad;
        if (n == 0) break;
        if (body.size() + n > limit) return BodyResult::TooLarge;
        if (!reader.readExact(body, n)) return BodyResult::Eof;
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
    for (;;) {
        ssize_t r = ::recv(fd_, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        return r > 0 ? static_cast<size_t>(r) : 0;
    }
}

bool SocketConnection::write(const char *p, size_t n) { return wire::writeAll(fd_, p, n); }

void SocketConnection::reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::shutdown(fd_, SHUT_RDWR);
}

void SocketConnection::cut() { ::shutdown(fd_, SHUT_RDWR); }

void SocketConnection::finish() { ::shutdown(fd_, SHUT_WR); }

const std::string *Request::header(std::string_view name) const {
    for (const auto &[n, v] : headers)
        if (wire::equalsNoCase(n, name)) return &v;
    return nullptr;
}

std::optional<Pairs> parseQuery(std::string_view query) {
    Pairs out;
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
        if (part.empty()) continue;
        size_t eq = part.find('=');
        auto name = wire::percentDecode(part.substr(0, eq));
        auto value = wire::percentDecode(eq == std::string_view::npos ? "" : part.substr(eq + 1));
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
    case 400: return "Bad Request";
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

HttpServer::HttpServer(Handler &handler, StopSignal &stop) : handler_(handler), stopSignal_(stop) {}

HttpServer::~HttpServer() {
    stop();
    if (listenFd_ >= 0) ::close(listenFd_);
    for (int fd : wakePipe_)
        if (fd >= 0) ::close(fd);
}

void HttpServer::listen(const Address &address) {
    std::string host = address.host == "localhost" ? "127.0.0.1" : address.host;
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = AF_INET;
    if (host.find(':') != std::string::npos) {
        auto *s6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        s6->sin6_family = family = AF_INET6;
        s6->sin6_port = htons(address.port);
        if (::inet_pton(AF_INET6, host.c_str(), &s6->sin6_addr) != 1)
            throw std::runtime_error("not an IPv6 address: " + host);
        len = sizeof *s6;
    } else {
        auto *s4 = reinterpret_cast<sockaddr_in *>(&ss);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(address.port);
        if (::inet_pton(AF_INET, host.c_str(), &s4->sin_addr) != 1)
            throw std::runtime_error("not an IPv4 address: " + host);
        len = sizeof *s4;
    }
    listenFd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listenFd_, reinterpret_cast<sockaddr *>(&ss), len) != 0)
        throw std::runtime_error("cannot listen on " + address.text() + ": " + std::strerror(errno));
    if (::listen(listenFd_, 1024) != 0)
        throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
    sockaddr_storage got{};
    socklen_t gotLen = sizeof got;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&got), &gotLen);
    bound_.host = host;
    bound_.port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&got)->sin6_port
                                           : reinterpret_cast<sockaddr_in *>(&got)->sin_port);
    if (::pipe2(wakePipe_, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
}

void HttpServer::start() {
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

void HttpServer::stop() {
    if (wakePipe_[1] >= 0) {
        char c = 0;
        [[maybe_unused]] ssize_t w = ::write(wakePipe_[1], &c, 1);
    }
    if (acceptThread_.joinable()) acceptThread_.join();
    std::unique_lock lock(mutex_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    idle_.wait(lock, [&] { return threads_ == 0; });
}

void HttpServer::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) ::poll(nullptr, 0, 50);
            continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval tv{300, 0};   // an idle or stuck peer does not hold a thread forever
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        std::lock_guard lock(mutex_);
        if (threads_ >= kMaxConnections) {   // a flood of connections cannot exhaust threads
            ::close(fd);
            continue;
        }
        connections_.insert(fd);
        ++threads_;
        try {
            std::thread([this, fd] { serve(fd); }).detach();
        } catch (const std::system_error &) {
            connections_.erase(fd);
            --threads_;
            ::close(fd);
        }
    }
}

void HttpServer::serve(int fd) {
    std::unique_ptr<Connection> conn;
    try {
        conn = factory_ ? factory_(fd) : std::make_unique<SocketConnection>(fd);
        if (conn) serveConnection(*conn);
    } catch (const std::exception &) {
        // Out of memory for a body, most likely: this connection ends, the server goes on.
    }
    if (conn) conn->finish();
    conn.reset();
    {
        std::lock_guard lock(mutex_);
        connections_.erase(fd);
    }
    ::close(fd);
    // The thread is detached: free its digest state now, not after the server may have
    // exited (a stop waits for threads_ only).
    OPENSSL_thread_stop();
    std::lock_guard lock(mutex_);
    if (--threads_ == 0) idle_.notify_all();
}

void HttpServer::serveConnection(Connection &conn) {
    Reader reader(conn);
    auto send = [&](Response &resp, bool keepAlive) -> bool {
        const Delivery &d = resp.delivery;
        if (d.resetBefore) {
            conn.reset();
            return false;
        }
        if (d.stallBeforeMs > 0) stopSignal_.sleepMs(d.stallBeforeMs);
        std::string_view body = resp.data.bytes
                                    ? std::string_view(*resp.data.bytes).substr(resp.data.offset, resp.data.length)
                                    : std::string_view(resp.text);
        bool close = resp.close || !keepAlive || d.mid == Delivery::Mid::Short ||
                     d.mid == Delivery::Mid::Reset;
        uint64_t promised = body.size();
        if (d.mid == Delivery::Mid::Short && promised == 0) promised = 16;
        std::string head = headText(resp, promised, close);
        if (resp.headOnly) return conn.write(head.data(), head.size()) && !close;
        size_t first = d.mid == Delivery::Mid::None ? body.size() : body.size() / 2;
        if (first < 64 * 1024) {
            head.append(body.substr(0, first));
            if (!conn.write(head.data(), head.size())) return false;
        } else if (!conn.write(head.data(), head.size()) || !conn.write(body.data(), first)) {
            return false;
        }
        switch (d.mid) {
        case Delivery::Mid::None: break;
        case Delivery::Mid::Reset: conn.reset(); return false;
        case Delivery::Mid::Short: conn.cut(); return false;
        case Delivery::Mid::Stall:
            stopSignal_.sleepMs(d.stallMidMs);
            if (!conn.write(body.data() + first, body.size() - first)) return false;
            break;
        }
        return !close;
    };

    while (!stopSignal_.stopped()) {
        Request req;
        // The head: up to the empty line.
        size_t end;
        bool eof = false;
        while ((end = reader.buffer().find("\r\n\r\n")) == std::string::npos) {
            // A request starts with its method: anything else (a TLS handshake sent to
            // this plain port, say) is refused at once instead of waiting for a head.
            if (reader.buffer().size() > kMaxHead || (!reader.buffer().empty() && !isTokenChar(reader.buffer()[0])))
                break;
            if (!reader.fill()) {
                eof = true;
                break;
            }
        }
        if (eof) break;
        std::string why;
        HeadResult hr = end != std::string::npos && end <= kMaxHead
                            ? parseHead(std::string_view(reader.buffer()).substr(0, end + 2), req, why)
                        : reader.buffer().size() > kMaxHead
                            ? (why = "The request header is too large.", HeadResult::TooLarge)
                            : (why = startsWithTlsHandshake(reader.buffer())
                                         ? "A TLS handshake was sent to the plain HTTP port: use http:// for this endpoint."
                                         : "The request line is malformed.",
                               HeadResult::Bad);
        if (hr == HeadResult::Ok && !conn.refusal().empty()) {
            why = conn.refusal();
            hr = HeadResult::Bad;
        }
        if (hr != HeadResult::Ok) {
            Response resp = handler_.malformed(req, why);
            resp.close = true;
            send(resp, false);
            break;
        }
        reader.consume(end + 4);

        // The body's framing.
        const std::string *te = req.header("Transfer-Encoding");
        uint64_t length = 0;
        bool chunked = false, badFraming = false;
        std::string lengthText;
        for (const auto &[n, v] : req.headers) {
            if (!wire::equalsNoCase(n, "Content-Length")) continue;
            uint64_t l = 0;
            if (!parseDecimal(v, l) || (!lengthText.empty() && lengthText != v)) badFraming = true;
            lengthText = v;
            length = l;
        }
        if (te) {
            if (!wire::equalsNoCase(*te, "chunked") || !lengthText.empty()) badFraming = true;
            chunked = true;
        }
        if (badFraming) {
            Response resp = handler_.malformed(req, "The request body framing is invalid.");
            resp.close = true;
            send(resp, false);
            break;
        }
        uint64_t limit = handler_.bodyLimit(req);
        if (!chunked && length > limit) {
            // Refused before any body byte is read; the unread body makes the line unusable.
            Response resp = handler_.tooLarge(req);
            resp.close = true;
            send(resp, false);
            break;
        }
        const std::string *expect = req.header("Expect");
        if (expect && wire::equalsNoCase(*expect, "100-continue") && (chunked || length > 0)) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            if (!conn.write(kContinue.data(), kContinue.size())) break;
        }
        if (chunked) {
            BodyResult br = readChunked(reader, req.body, limit);
            if (br == BodyResult::Eof) break;
            if (br != BodyResult::Ok) {
                Response resp = br == BodyResult::TooLarge
                                    ? handler_.tooLarge(req)
                                    : handler_.malformed(req, "The chunked request body is malformed.");
                resp.close = true;
                send(resp, false);
                break;
            }
        } else if (length > 0) {
            if (!reader.readExact(req.body, length)) break;
        }
        Response resp = handler_.handle(req);
        if (!send(resp, req.keepAlive)) break;
    }
}

}  // namespace vrel::server
