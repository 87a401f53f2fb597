// The wake signal and the waits that let it in.
#include "wake.h"

#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <mutex>

namespace vrel::server {
namespace {

constexpr int kWakeSignal = SIGUSR1;

void onWake(int) {}   // its delivery is the point: it ends the ppoll

}  // namespace

void Wake::blockInThisThread() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = onWake;   // no SA_RESTART: the wait returns EINTR
        sigemptyset(&action.sa_mask);
        ::sigaction(kWakeSignal, &action, nullptr);
    });
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, kWakeSignal);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void Wake::bind() {
    thread_ = pthread_self();
    bound_.store(true);
}

void Wake::request(bool stalls) {
    requested_.store(stalls ? kStalls : kArmed);   // once: an evicted connection stays evicted
    // Unbound: the thread has not waited yet, and sees the request before it does.
    if (bound_.load()) pthread_kill(thread_, kWakeSignal);
}

Ready waitFor(int fd, short events, int ms, const Wake *wake) {
    using Clock = std::chrono::steady_clock;
    thread_local sigset_t letWakeIn = [] {
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        sigdelset(&mask, kWakeSignal);
        return mask;
    }();
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    for (;;) {
        if (wake && wake->ends()) return Ready::Woken;
        timespec left{};
        if (ms >= 0) {
            auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
            if (rest <= 0) return Ready::TimedOut;
            left = {static_cast<time_t>(rest / 1000000000), static_cast<long>(rest % 1000000000)};
        }
        pollfd p{fd, events, 0};
        int r = ::ppoll(&p, 1, ms < 0 ? nullptr : &left, &letWakeIn);
        if (r > 0) return Ready::Yes;
        if (r == 0) return Ready::TimedOut;
        if (errno != EINTR) return Ready::Yes;   // the read or write that follows reports it
    }
}

Ready waitToSend(int fd, int ms, const Wake *wake) {
    if (!wake) return waitFor(fd, POLLOUT, ms, nullptr);
    int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    wake->stalledSince_.store(now > 0 ? now : 1);
    Ready r = waitFor(fd, POLLOUT, ms, wake);
    wake->stalledSince_.store(0);
    return r;
}

}  // namespace vrel::server
