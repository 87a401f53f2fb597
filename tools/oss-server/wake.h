// Ending one connection thread's wait for its peer from another thread (evicting an idle
// connection, or one whose peer does not take its answer) without touching the socket,
// so that bytes the thread has already taken can still be answered. A wake is a signal that only the waits let in (ppoll): blocked
// everywhere else, one sent before a wait began is delivered when it begins, never lost.
#ifndef VREL_OSS_SERVER_WAKE_H
#define VREL_OSS_SERVER_WAKE_H

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace vrel::server {

enum class Ready { Yes, TimedOut, Woken };

// How long an answer may wait for its peer to take more of its bytes.
inline constexpr int kSendTimeoutMs = 300 * 1000;

class Wake {
public:
    // Blocks the wake signal in the calling thread, which the threads it starts inherit,
    // and gives the signal its (empty) handler; before any thread that waits is started.
    static void blockInThisThread();
    // By the thread that waits, before its first wait.
    void bind();
    // From any thread: the waits made while armed end from now on, and with `stalls` the
    // waits to send as well (an idle connection evicted still sends its last answer).
    void request(bool stalls = false);
    // Armed while the thread waits for a request head, not while it serves a request
    // (which then goes on to its answer). Changed by the waiting thread only.
    void arm(bool on) { armed_ = on; }
    // Whether the waits end now.
    bool ends() const {
        int r = requested_.load();
        return (armed_ && r != 0) || (stalledSince_.load() != 0 && r == kStalls);
    }
    // When the thread began waiting for its peer to take bytes of an answer (steady-clock
    // ticks), 0 when it is not; such a wait ends on a request as an armed one does.
    int64_t stalledSince() const { return stalledSince_.load(); }

private:
    friend Ready waitToSend(int fd, int ms, const Wake *wake);
    static constexpr int kArmed = 1, kStalls = 2;
    std::atomic<int> requested_{0};   // 0, kArmed or kStalls (which ends both)
    // Set by the waiting thread, through the const view its connection holds.
    mutable std::atomic<int64_t> stalledSince_{0};
    std::atomic<bool> bound_{false};
    pthread_t thread_{};
    bool armed_ = true;
};

// Waits until fd has one of `events` (or an error or hang-up), for at most ms (negative:
// no limit). Woken: the wake (if any) ended the wait.
Ready waitFor(int fd, short events, int ms, const Wake *wake);

// Waits until fd can take more bytes, as waitFor, the thread counting as stalled
// meanwhile (so the connection may be evicted).
Ready waitToSend(int fd, int ms, const Wake *wake);

}  // namespace vrel::server

#endif
