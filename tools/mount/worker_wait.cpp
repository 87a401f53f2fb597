// Bounded waits on the mount's worker processes.
#include "worker_wait.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

namespace vrel::mount {

// Both waits fix a deadline on the steady clock once, so interrupted or repeated calls cannot
// stretch them and changes of the system time do not matter. A hang-up or error on fd also counts
// as readable here, so the caller's read must expect end of file.
bool readableWithin(int fd, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd one{fd, POLLIN, 0};
        const int n = poll(&one, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

void reapWorker(pid_t pid) {
    if (pid <= 0) return;
    const auto until = std::chrono::steady_clock::now() + kWorkerPatience;
    for (;;) {
        const pid_t done = waitpid(pid, nullptr, WNOHANG);
        // Either it is reaped now, or there is no such child left to wait for.
        if (done == pid || (done < 0 && errno != EINTR)) return;
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Not reaped yet, so the pid cannot have passed to another process.
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace vrel::mount
