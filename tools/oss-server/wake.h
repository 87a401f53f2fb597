// Ending one connection thread's wait for its peer from another thread (evicting an idle
// connection) without touching the socket, so that bytes the thread has already taken
// can still be answered. A wake is a signal that only the waits let in (ppoll): blocked
// everywhere else, one sent before a wait began is delivered when it begins, never lost.
#ifndef VREL_OSS_SERVER_WAKE_H
#define VREL_OSS_SERVER_WAKE_H

#include <pthread.h>

#include <atomic>

namespace vrel::server {

class Wake {
public:
    // Blocks the wake signal in the calling thread, which the threads it starts inherit,
    // and gives the signal its (empty) handler; before any thread that waits is started.
    static void blockInThisThread();
    // By the thread that waits, before its first wait.
    void bind();
    // From any thread: the waits made while armed end from now on.
    void request();
    // Armed while the thread waits for a request head, not while it serves a request
    // (which then goes on to its answer). Changed by the waiting thread only.
    void arm(bool on) { armed_ = on; }
    bool ends() const { return armed_ && requested_.load(); }

private:
    std::atomic<bool> requested_{false};
    std::atomic<bool> bound_{false};
    pthread_t thread_{};
    bool armed_ = true;
};

enum class Ready { Yes, TimedOut, Woken };

// Waits until fd has one of `events` (or an error or hang-up), for at most ms (negative:
// no limit). Woken: the wake (if any) ended the wait.
Ready waitFor(int fd, short events, int ms, const Wake *wake);

}  // namespace vrel::server

#endif
