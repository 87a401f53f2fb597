// A scripted HTTP peer on a raw loopback socket, for answers no real server would give:
// each accepted connection is handed to a script that reads requests and writes whatever
// bytes, stalls, resets or closes it wants. Connections are served one at a time, on one
// thread; a script ends when the client goes away.
#ifndef VREL_TESTS_SUPPORT_RAW_PEER_H
#define VREL_TESTS_SUPPORT_RAW_PEER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vrel::testing {

// One request as it arrived: the request line's method and target, the header block,
// and the body when Content-Length gave one.
struct PeerRequest {
    std::string method;
    std::string target;
    std::string head;
    std::string body;
};

class PeerConnection {
public:
    // Requests read are added to log when one is given.
    explicit PeerConnection(int fd, std::vector<PeerRequest> *log = nullptr) : fd_(fd), log_(log) {}
    // The next request, or nullopt when the client closed or sent no request. A body is
    // read up to bodyLimit bytes; a larger one is read as far as the limit.
    std::optional<PeerRequest> readRequest(size_t bodyLimit = 64u << 20);
    // Sends all bytes; false once the client is gone.
    bool send(std::string_view bytes);
    // Sends filler bytes ('x', or the given pattern repeated) until total bytes went or the
    // client is gone; the count sent.
    uint64_t sendFiller(uint64_t total, std::string_view pattern = {});
    // Waits until the client closes the connection (a stalled answer).
    void waitForClose();
    // Waits for whatever the client sends first, HTTP or not; false when it closed first.
    bool receiveSome();
    // Makes the close that follows the script a TCP reset instead of an orderly one.
    void reset();
    // Ends the peer's sending side; the client may still send.
    void halfClose();
    // Bytes received so far, beyond the requests read.
    uint64_t received() const { return received_; }

private:
    int fd_;
    std::vector<PeerRequest> *log_;
    std::string in_;
    uint64_t received_ = 0;
};

class RawPeer {
public:
    using Script = std::function<void(PeerConnection &)>;
    explicit RawPeer(Script script);
    ~RawPeer();
    RawPeer(const RawPeer &) = delete;
    RawPeer &operator=(const RawPeer &) = delete;

    // Answers every request on every connection with the reply that answer() gives.
    static Script answering(std::function<std::string(const PeerRequest &)> answer);

    bool listening() const { return listener_ >= 0; }
    uint16_t port() const { return port_; }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
    int connections() const { return connections_.load(); }
    // The requests read through readRequest, in order, once the peer has stopped.
    std::vector<PeerRequest> requests();
    // Stops accepting, ends the connection being served and joins the peer's thread.
    void stop();

private:
    void run();

    Script script_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> active_{-1};
    std::atomic<int> connections_{0};
    std::vector<PeerRequest> requests_;
    std::thread thread_;
};

// An HTTP answer with the given status line words, headers and body; Content-Length is
// added unless a header of the script's already frames the body.
std::string httpAnswer(std::string_view status, std::string_view body, std::string_view headers = {});

// The number of open file descriptors of this process.
int openDescriptors();

// Peak resident memory (KiB) since the last resetPeakMemory(); -1 when unknown.
long peakMemoryKiB();
void resetPeakMemory();

}  // namespace vrel::testing

#endif
