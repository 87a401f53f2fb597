// The SIGINT and SIGTERM handler of the vrel tool and the fixed memory it reads.
#include "interrupt.h"

#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace vrel::tool {
namespace {

constexpr size_t kMaxWorkers = 64;            // the -j limit
constexpr size_t kMessageRoom = 512;

// The extra byte holds the terminator when setTemporaryFile copies a full PATH_MAX bytes.
char gTemporary[PATH_MAX + 1];                // empty: no temporary file
volatile sig_atomic_t gHaveTemporary = 0;
// A slot of 0 is free; the handler signals and waits for positive entries only.
pid_t gWorkers[kMaxWorkers];
volatile sig_atomic_t gIsWorker = 0;
char gMessage[2][kMessageRoom];               // the line for SIGINT and for SIGTERM
size_t gMessageLength[2];
bool gTerminal = false;                       // erase the bar's line first

void writeText(const char *text, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(STDERR_FILENO, text, length);
        if (n < 0 && errno == EINTR) continue;
        // Gives up quietly, as a handler has nowhere else to report a failed write.
        if (n <= 0) return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

// The order matters: all workers are signalled first so that they stop side by side, then each is
// waited for, and only then is the line written. By then the workers have ended, having had their
// chance to unlink their own files. The exit is 130 for SIGINT (128 + 2).
void onSignal(int sig) {
    if (gHaveTemporary) ::unlink(gTemporary);
    if (!gIsWorker) {
        for (pid_t &pid : gWorkers)
            if (pid > 0) ::kill(pid, SIGTERM);
        for (pid_t &pid : gWorkers) {
            if (pid <= 0) continue;
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            pid = 0;
        }
        const int which = sig == SIGINT ? 0 : 1;
        if (gTerminal) writeText("\r\033[K", 4);
        writeText(gMessage[which], gMessageLength[which]);
    }
    ::_exit(128 + sig);
}

// Not inlined: GCC 12 at -O3 takes the copy out of a temporary for an overrun.
[[gnu::noinline]] void setMessage(int which, const std::string &text) {
    // A text of 600 bytes is cut to 511, and its last kept byte is overwritten with the newline.
    // No terminator is stored, since writeText goes by length.
    const size_t length = text.size() < kMessageRoom ? text.size() : kMessageRoom - 1;
    std::memcpy(gMessage[which], text.data(), length);
    if (length > 0) gMessage[which][length - 1] = '\n';
    gMessageLength[which] = length;
}

}  // namespace

void handleInterrupts(const std::string &what, bool fetchesFiles) {
    gTerminal = ::isatty(STDERR_FILENO) == 1;
    // Cut to the room, the newline always last.
    const std::string removed = fetchesFiles ? "; partial files removed" : "";
    setMessage(0, "vrel: " + what + ": interrupted (SIGINT)" + removed + "\n");
    setMessage(1, "vrel: " + what + ": interrupted (SIGTERM)" + removed + "\n");
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Both signals are blocked while the handler runs, so a second Ctrl-C cannot restart it
    // halfway through the waiting.
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

sigset_t interruptSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

pid_t startHeldWorker(const std::function<pid_t()> &start) {
    const sigset_t held = interruptSignals();
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &held, &old);
    const pid_t pid = start();
    if (pid > 0) {
        for (pid_t &slot : gWorkers) {
            if (slot <= 0) {
                slot = pid;
                break;
            }
        }
    }
    // A signal that arrived meanwhile is delivered here, when the new pid is already in its slot.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return pid;
}

void becomeWorker() {
    gIsWorker = 1;
    // The fork copied the parent's table, which names sibling processes. It is emptied before the
    // signals are let in.
    for (pid_t &pid : gWorkers) pid = 0;
    const sigset_t held = interruptSignals();
    pthread_sigmask(SIG_UNBLOCK, &held, nullptr);
}

void removeWorker(pid_t pid) {
    // A pid may be reused once its process has been reaped, so a stale entry could direct the
    // handler's SIGTERM at an unrelated process.
    for (pid_t &slot : gWorkers)
        if (slot == pid) slot = 0;
}

void setTemporaryFile(const std::string &path) {
    // Lowered while the path changes and raised only after the terminator is in place, so that the
    // handler does not unlink a half-copied name.
    gHaveTemporary = 0;
    const size_t length = path.size() < PATH_MAX ? path.size() : PATH_MAX;
    std::memcpy(gTemporary, path.data(), length);
    gTemporary[length] = '\0';
    gHaveTemporary = 1;
}

void clearTemporaryFile() { gHaveTemporary = 0; }

}  // namespace vrel::tool
