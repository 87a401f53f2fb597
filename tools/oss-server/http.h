// A small HTTP/1.1 server: one thread per connection, keep-alive, Content-Length and
// chunked request bodies streamed to the handler once it has admitted the head,
// Expect: 100-continue, deadlines for heads and idle connections, and answers that can be
// cut, stalled or reset on purpose (for the fault injection of the control interface).
#ifndef VREL_OSS_SERVER_HTTP_H
#define VREL_OSS_SERVER_HTTP_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "store.h"
#include "wake.h"

namespace vrel::server {

// What a handler keeps of a request between its head and its answer; the body is fed to
// it as it arrives, so it need not be held in memory.
class Admitted {
public:
    virtual ~Admitted() = default;
    virtual void body(const char *p, size_t n) = 0;   // may throw: the connection then ends
};

struct Request {
    std::string method;
    std::string target;      // as sent
    std::string path;        // target up to "?"
    std::string query;       // after "?", without it
    int minorVersion = 1;
    Pairs headers;
    std::string body;        // the body, unless the handler took it through `admitted`
    bool keepAlive = true;
    std::unique_ptr<Admitted> admitted;
    const std::string *header(std::string_view name) const;   // first of that name, any case
};

// Takes the text before the first sep off the front of rest, and the sep with it; all of
// rest when it holds none. The walk through a list: head lines, query parts, tags.
std::string_view takePiece(std::string_view &rest, std::string_view sep);
// s without the blanks (spaces and tabs) at its ends.
std::string_view trimBlanks(std::string_view s);

// The name=value pairs of a query, percent-decoded, in order; empty parts are skipped and
// a part without "=" has an empty value. nullopt when a %XX sequence is malformed.
std::optional<Pairs> parseQuery(std::string_view query);

// What to do to an answer on its way out.
struct Delivery {
    bool resetBefore = false;   // reset the connection instead of answering
    int stallBeforeMs = 0;
    enum class Mid { None, Reset, Stall, Short } mid = Mid::None;
    int stallMidMs = 0;
};

struct Response {
    int status = 200;
    Pairs headers;               // Content-Length and Connection are added when sent
    std::string text;            // the body, unless hasData
    ObjectData data;
    bool hasData = false;        // the body is `data` (bytes or a file)
    bool headOnly = false;       // HEAD, 304: Content-Length of the body, no body bytes
    bool close = false;          // close the connection after this answer
    Delivery delivery;
    uint64_t bodySize() const { return hasData ? data.length : text.size(); }
};

// An answer of status whose body is text, of the media type contentType.
Response bodyAnswer(int status, std::string_view contentType, std::string text);

class Handler {
public:
    virtual ~Handler() = default;
    // Largest body accepted for this request (its head only is read so far).
    virtual uint64_t bodyLimit(const Request &head) = 0;
    virtual Response tooLarge(const Request &head) = 0;
    // Looks at a head before any body byte is read: an answer refuses the request at
    // once (no body is read; a connection with a body then closes). Otherwise the
    // handler may set head.admitted to take the body as it arrives.
    virtual std::optional<Response> admit(Request &head) = 0;
    // An answer to a request that could not be read; `head` may be partly filled.
    virtual Response malformed(const Request &head, std::string_view why) = 0;
    virtual Response handle(Request &request) = 0;
};

// The bytes of one client connection: the one seam between the HTTP reading and writing
// and the socket, so another transport (TLS) can stand under it. The socket itself stays
// the server's (it shuts it down to stop, and closes it).
class Connection {
public:
    virtual ~Connection() = default;
    // Up to n bytes; 0 at the end of the stream, on an error, when nothing came within
    // the read timeout, or when the connection's wake ended the wait (what had already
    // arrived is still returned first).
    virtual size_t read(char *p, size_t n) = 0;
    // How long a read may wait from now on; called rarely, so it may cost a system call.
    virtual void setReadTimeout(int ms) = 0;
    // All n bytes; false on an error.
    virtual bool write(const char *p, size_t n) = 0;
    // Ends the connection so the peer sees a reset.
    virtual void reset() = 0;
    // Ends both directions at once, without a reset (a body cut short).
    virtual void cut() = 0;
    // The orderly end of our side, before the socket is closed.
    virtual void finish() = 0;
    // Not empty: every request on this connection is refused with this reason (plain
    // HTTP that reached the TLS port).
    virtual std::string_view refusal() const { return {}; }
};

// Plain TCP. Reads wait in waitFor, so the wake (when given) can end them.
class SocketConnection : public Connection {
public:
    explicit SocketConnection(int fd, const Wake *wake = nullptr) : fd_(fd), wake_(wake) {}
    size_t read(char *p, size_t n) override;
    void setReadTimeout(int ms) override;
    bool write(const char *p, size_t n) override;
    void reset() override;
    void cut() override;
    void finish() override;

    int fd() const { return fd_; }
    int readTimeoutMs() const { return timeoutMs_; }
    const Wake *wake() const { return wake_; }

private:
    int fd_;
    const Wake *wake_;
    int timeoutMs_ = -1;
};

// Makes the connection for an accepted socket; nullptr refuses it (the socket is closed).
// Its waits end on the wake; whatever it reads before the first request (a TLS
// handshake) must be done within headTimeoutMs.
using ConnectionFactory = std::function<std::unique_ptr<Connection>(int fd, const Wake &wake, int headTimeoutMs)>;

// Waits that end early when the server stops.
class StopSignal {
public:
    void stop();
    bool stopped() const { return stopped_.load(); }
    void sleepMs(int ms);

private:
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
};

struct Address {
    std::string host;        // as given: 127.0.0.1, ::1, localhost
    uint16_t port = 0;
    std::string text() const;   // host:port, [v6]:port
};

// Parses HOST:PORT or [V6]:PORT; nullopt when malformed.
std::optional<Address> parseAddress(std::string_view text);

// Limits of one listening server.
struct ServerLimits {
    int headTimeoutMs = 5000;        // a request head must arrive whole within this
    int idleTimeoutMs = 60000;       // a connection may wait this long for a next request,
                                     // or for the next bytes of a body
    size_t maxConnections = 1024;    // beyond this, the connection idle longest is evicted
                                     // (one still waiting for a request head), or else one
                                     // whose peer has not taken its answer for a second
};

// Reads requests from one connection and answers them until it ends. `waiting` is told
// when the connection starts and stops waiting for a request head (an idle connection
// can then be evicted); it returns false when the connection was evicted. A head that
// came whole before the eviction took effect is still answered, and the connection then
// closes.
void serveRequests(Connection &conn, Handler &handler, StopSignal &stop, const ServerLimits &limits,
                   const std::function<bool(bool waiting)> &waiting);

class HttpServer {
public:
    HttpServer(Handler &handler, StopSignal &stop, ServerLimits limits = {});
    ~HttpServer();
    // Binds and listens; throws std::runtime_error. The chosen port is in address().
    void listen(const Address &address);
    const Address &address() const { return bound_; }
    // How accepted sockets are spoken over; plain TCP unless set (before start()).
    void setConnectionFactory(ConnectionFactory factory) { factory_ = std::move(factory); }
    void start();
    // Stops accepting, breaks every connection and waits for their threads.
    void stop();

private:
    // One connection's state, changed by its own thread without the server's lock: a
    // waiting one (for a request head) may be evicted, a busy one only while it is stalled
    // in sending (its wake tells). An evicted one is woken and ends itself; its socket is
    // left as it is until then.
    struct Slot {
        enum State { Busy, Waiting, Evicted };
        std::atomic<int> state{Waiting};
        std::atomic<int64_t> since{0};   // steady-clock ticks since it is idle: its accept,
                                         // then the end of its last answer
        Wake wake;
    };
    void acceptLoop();
    void serve(int fd, Slot &slot);
    bool makeRoomLocked(std::unique_lock<std::mutex> &lock);
    bool evictOneLocked();
    Slot *longestStalledLocked() const;
    Handler &handler_;
    ConnectionFactory factory_;
    StopSignal &stopSignal_;
    ServerLimits limits_;
    Address bound_;
    int listenFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    std::thread acceptThread_;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::condition_variable ended_;   // a connection's thread is done
    std::map<int, std::unique_ptr<Slot>> connections_;
    size_t threads_ = 0;
    size_t ending_ = 0;               // evicted, their threads not yet done
    bool stopping_ = false;
};

std::string_view reasonPhrase(int status);

}  // namespace vrel::server

#endif
