// Small helpers shared by the server tests: raw socket exchanges, listing readers and the
// fixed time of the signature vectors.
#ifndef VREL_TESTS_SERVER_HELPERS_H
#define VREL_TESTS_SERVER_HELPERS_H

#include <arpa/inet.h>
#include <mxml.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server_harness.h"
#include "wire/chars.h"
#include "wire/signature.h"
#include "wire/text.h"

namespace vrel::testing {

inline constexpr const char *kVectorDate = "Tue, 22 Dec 2026 17:30:00 GMT";

inline std::time_t vectorTime() { return *wire::parseHttpDate(kVectorDate); }

// A connected loopback socket, with a receive buffer of that size when it is not 0; -1
// when it cannot connect.
inline int connectTo(uint16_t port, int receiveBuffer = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Before the connect, so the window the peer is offered is that small too.
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The whole text of a file; empty when it cannot be read.
inline std::string fileText(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Sends all of bytes; a peer that closed early just gets fewer (the tests look at the
// server's answer, not at this).
inline void sendText(int fd, const std::string &bytes) { vrel::wire::writeAll(fd, bytes.data(), bytes.size()); }

// Reads until the peer closes, `until` appears, or the wait runs out.
inline std::string receive(int fd, int timeoutMs, const std::string &until = {}) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (!until.empty() && got.find(until) != std::string::npos) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[65536];
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

// Does the peer close within the wait (an end of stream or a reset, not the wait running
// out)? What it sent before goes to `got`.
inline bool closesWithin(int fd, int timeoutMs, std::string *got = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[65536];
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) return true;
        if (got) got->append(buf, static_cast<size_t>(r));
    }
}

// Sends the bytes on a new connection and returns everything answered until close.
inline std::string rawExchange(uint16_t port, const std::string &bytes, int timeoutMs = 5000) {
    int fd = connectTo(port);
    if (fd < 0) return {};
    sendText(fd, bytes);
    std::string got = receive(fd, timeoutMs);
    ::close(fd);
    return got;
}

// The head of a request signed for the server's first key, path style, ending with
// `extra` (more header lines, the empty line, any body bytes).
inline std::string signedHead(const TestServer &server, const std::string &method, const std::string &key,
                              const std::string &extra = {}) {
    HttpRequest r;
    r.method = method;
    r.bucket = "demo";
    r.key = key;
    HeaderPairs h = {{"Date", wire::httpDate(std::time(nullptr))}};
    SignedClient client(server);
    std::string auth = wire::authorization(server.key().id, server.key().secret, client.stringToSign(r, h));
    return method + " /demo/" + key + " HTTP/1.1\r\nHost: 127.0.0.1\r\nDate: " + h[0].second +
           "\r\nAuthorization: " + auth + "\r\n" + extra;
}

// A number from the server's /proc entries: `field` of /proc/PID/status (in kB) or of
// /proc/PID/io (in bytes); -1 when it cannot be read.
inline long long procField(pid_t pid, const char *file, const std::string &field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0) return std::atoll(line.c_str() + field.size() + 1);
    return -1;
}

// The server's peak resident memory so far, in kB.
inline long long peakRssKiB(const TestServer &server) { return procField(server.pid(), "status", "VmHWM"); }
// Bytes the server read through read(2) and pread(2): files and pipes, not sockets.
inline long long bytesRead(const TestServer &server) { return procField(server.pid(), "io", "rchar"); }

// Lets this process hold n more descriptors (the idle-connection tests open many).
inline void allowDescriptors(rlim_t n) {
    rlimit l{};
    ::getrlimit(RLIMIT_NOFILE, &l);
    if (l.rlim_cur < n) {
        l.rlim_cur = std::min<rlim_t>(n, l.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &l);
    }
}

inline int statusOf(const std::string &answer) {
    if (answer.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
    return std::atoi(answer.c_str() + 9);
}

// Every text of the named element, in order (e.g. all <Key> of a listing).
inline std::vector<std::string> allTexts(const std::string &xml, const std::string &element) {
    std::vector<std::string> out;
    std::string open = "<" + element + ">", close = "</" + element + ">";
    for (size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at)) {
        at += open.size();
        size_t end = xml.find(close, at);
        if (end == std::string::npos) break;
        out.push_back(xml.substr(at, end - at));
        at = end;
    }
    return out;
}

// The keys of a listing's <Contents>, decoded when it is url-encoded.
inline std::vector<std::string> listedKeys(const HttpResponse &r) {
    std::vector<std::string> keys;
    bool url = r.xmlText("EncodingType") == "url";
    for (const auto &contents : allTexts(r.body, "Contents")) {
        std::string key = allTexts(contents, "Key").at(0);
        keys.push_back(url ? wire::percentDecode(key).value_or("?") : key);
    }
    return keys;
}

inline std::vector<std::string> listedPrefixes(const HttpResponse &r) {
    std::vector<std::string> out;
    bool url = r.xmlText("EncodingType") == "url";
    for (const auto &cp : allTexts(r.body, "CommonPrefixes")) {
        std::string p = allTexts(cp, "Prefix").at(0);
        out.push_back(url ? wire::percentDecode(p).value_or("?") : p);
    }
    return out;
}

inline bool wellFormedXml(const std::string &text) {
    mxmlSetErrorCallback([](const char *) {});
    mxml_node_t *top = mxmlNewElement(MXML_NO_PARENT, "document");
    bool ok = mxmlLoadString(top, text.c_str(), MXML_OPAQUE_CALLBACK) != nullptr;
    int roots = 0;
    for (mxml_node_t *c = mxmlGetFirstChild(top); c; c = mxmlGetNextSibling(c))
        if (mxmlGetType(c) == MXML_ELEMENT && mxmlGetElement(c)[0] != '?') ++roots;
    mxmlDelete(top);
    return ok && roots == 1;
}

}  // namespace vrel::testing

#endif
