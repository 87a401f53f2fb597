// The raw loopback peer of raw_peer.h and the process counters the hostile tests check.
#include "raw_peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "wire/chars.h"

namespace vrel::testing {
namespace {

// The value of a header in a head block, if present.
std::optional<std::string> headerValue(std::string_view head, std::string_view name) {
    // The search starts at the CR LF that ends the request line, so the request line itself is not
    // taken for a header. The first header whose name matches, without regard to case, wins.
    size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at + 2 < head.size()) {
        size_t start = at + 2;
        size_t end = head.find("\r\n", start);
        std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos && wire::equalsNoCase(line.substr(0, colon), name)) {
            std::string_view v = line.substr(colon + 1);
            while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
            return std::string(v);
        }
        at = end;
    }
    return std::nullopt;
}

}  // namespace

// Bytes received past the end of this request stay in in_, and the next call looks there before it
// receives more, so requests sent back to back are not lost.
std::optional<PeerRequest> PeerConnection::readRequest(size_t bodyLimit) {
    char buf[65536];
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        in_.append(buf, static_cast<size_t>(n));
    }
    PeerRequest r;
    r.head = in_.substr(0, end + 4);
    in_.erase(0, end + 4);
    // For "GET /b/k HTTP/1.1" the spaces are at 3 and 8: the method is the first 3 characters, the
    // target the 4 from position 4.
    size_t sp = r.head.find(' ');
    size_t sp2 = r.head.find(' ', sp + 1);
    r.method = r.head.substr(0, sp);
    r.target = r.head.substr(sp + 1, sp2 - sp - 1);
    size_t length = 0;
    if (auto cl = headerValue(r.head, "Content-Length")) length = std::strtoull(cl->c_str(), nullptr, 10);
    // bodyLimit bounds how long this waits, not the size of the result: one recv may bring more
    // than was still missing, and up to Content-Length bytes of it go into the body.
    while (in_.size() < std::min(length, bodyLimit)) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // A client that leaves in mid-body does not fail the call; the request is returned with
        // the bytes that arrived.
        if (n <= 0) break;
        in_.append(buf, static_cast<size_t>(n));
    }
    size_t take = std::min(in_.size(), length);
    r.body = in_.substr(0, take);
    in_.erase(0, take);
    if (log_) log_->push_back(r);
    return r;
}

bool PeerConnection::send(std::string_view bytes) { return wire::writeAll(fd_, bytes.data(), bytes.size()); }

uint64_t PeerConnection::sendFiller(uint64_t total, std::string_view pattern) {
    std::string block;
    // An empty pattern would never make the block grow, and the loop below would not end.
    if (pattern.empty()) pattern = "x";
    while (block.size() < 65536) block += pattern;
    uint64_t sent = 0;
    while (sent < total) {
        // The last block is cut to what is missing: a total of 100000 with the default pattern
        // goes out as 65536 and then 34464 bytes. A block whose send fails adds nothing to the
        // count.
        size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), total - sent));
        if (!send(std::string_view(block).substr(0, n))) break;
        sent += n;
    }
    return sent;
}

void PeerConnection::waitForClose() {
    char buf[4096];
    for (;;) {
        // An orderly close (0) and an error such as a reset (-1) both end the wait. What arrives
        // is counted and dropped, not kept for readRequest.
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return;
        received_ += static_cast<uint64_t>(n);
    }
}

bool PeerConnection::receiveSome() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    received_ += static_cast<uint64_t>(n);
    return true;
}

void PeerConnection::reset() {
    // Lingering with a time of zero makes close() send a reset and drop unsent data. Nothing
    // happens until run() closes the socket after the script returns.
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

void PeerConnection::halfClose() { ::shutdown(fd_, SHUT_WR); }

RawPeer::RawPeer(Script script) : script_(std::move(script)) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0, so the kernel picks a free one at bind, and getsockname reads
    // it back.
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return;
    }
    listener_ = fd;
    port_ = ntohs(addr.sin_port);
    // Started last, because run() uses listener_ at once. When the set-up above fails there is no
    // thread, and listening() stays false.
    thread_ = std::thread([this] { run(); });
}

RawPeer::~RawPeer() { stop(); }

void RawPeer::stop() {
    // Set before the shutdowns, which wake a thread blocked in accept4 or recv, so that run()
    // finds it set when it wakes. The listener is closed after the join, while no thread can still
    // be using its number. A second call finds nothing left to do.
    stopping_ = true;
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    int active = active_.load();
    if (active >= 0) ::shutdown(active, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
}

std::vector<PeerRequest> RawPeer::requests() {
    // The peer's thread appends to requests_ without a lock, so it has to be joined before the
    // copy is made. The peer serves nothing after this call.
    stop();
    return requests_;
}

void RawPeer::run() {
    while (!stopping_) {
        int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) break;
        ++connections_;
        // Published before stopping_ is looked at again: either stop() sees this connection and
        // shuts it down, or this thread sees stopping_ and skips the script.
        active_ = c;
        if (!stopping_) {
            PeerConnection connection(c, &requests_);
            script_(connection);
        }
        active_ = -1;
        ::close(c);
    }
}

RawPeer::Script RawPeer::answering(std::function<std::string(const PeerRequest &)> answer) {
    return [answer = std::move(answer)](PeerConnection &c) {
        while (auto r = c.readRequest())
            if (!c.send(answer(*r))) return;
    };
}

// The headers go in as they are, so each must end in its own CR LF. A Content-Length given there
// is kept even if it differs from the size of the body, which is how a script frames an answer
// wrongly.
std::string httpAnswer(std::string_view status, std::string_view body, std::string_view headers) {
    std::string out = "HTTP/1.1 " + std::string(status) + "\r\nx-oss-request-id: peer-request\r\n";
    out += headers;
    std::string lower = wire::asciiLowered(headers);
    if (lower.find("content-length:") == std::string::npos && lower.find("transfer-encoding:") == std::string::npos)
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

int openDescriptors() {
    int count = 0;
    DIR *d = ::opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent *e = ::readdir(d))
        if (e->d_name[0] != '.') ++count;
    ::closedir(d);
    return count - 1;  // the directory stream itself
}

long peakMemoryKiB() {
    std::ifstream f("/proc/self/status");
    std::string line;
    // The value follows the six characters of "VmHWM:"; atol skips the blanks before the number
    // and stops at the unit after it.
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

void resetPeakMemory() {
    std::ofstream f("/proc/self/clear_refs");
    // Writing 5 here sets the kernel's peak, the VmHWM that peakMemoryKiB reads, back to the
    // current resident size.
    f << "5";
}

}  // namespace vrel::testing
