// The child-process side of the mount tests: start, wait for the mount, unmount, reap.
#include "mount_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "launcher.h"

namespace vrel::mounttest {
namespace {

using Clock = std::chrono::steady_clock;

// Runs the mount program as a child and follows it through two sources: the kernel's mount table
// tells whether it serves, and waitpid tells whether it has ended. The MountProcess constructor
// forks and polls both until the mount shows; unmount asks fusermount3 to detach it, then reaps
// the child, by force if need be. pid_ ties these together: it is positive only while there is a
// child to reap, and each path that reaps resets it to -1. runMount covers runs that end by
// themselves.
std::vector<char *> pointers(std::vector<std::string> &texts) {
    std::vector<char *> out;
    for (std::string &t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// The child gets a fixed PATH rather than the caller's environment. The sanitizer options and
// TMPDIR are passed through when set, unless env names them itself, so that a test's own value
// wins without a duplicate entry.
std::vector<std::string> environment(const std::map<std::string, std::string> &env) {
    std::vector<std::string> out{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR"})
        if (const char *value = std::getenv(name); value && !env.count(name))
            out.push_back(std::string(name) + "=" + value);
    for (const auto &[name, value] : env) out.push_back(name + "=" + value);
    return out;
}

// Waits for pid up to timeout; the wait status, or nothing when it still runs.
bool reap(pid_t pid, std::chrono::milliseconds timeout, int &wstatus) {
    const auto until = Clock::now() + timeout;
    for (;;) {
        // WNOHANG makes this return 0 while the child still runs. It is asked before the deadline
        // is looked at, so even a zero timeout polls once.
        pid_t got = waitpid(pid, &wstatus, WNOHANG);
        if (got == pid) return true;
        // An interrupted call is tried again; another error, such as no such child, ends the wait
        // with the same false as a timeout.
        if (got < 0 && errno != EINTR) return false;
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 137.
int exitStatus(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus); }

}  // namespace

bool isMounted(const std::string &path) {
    std::ifstream mounts("/proc/self/mounts");
    std::string device, point, type, rest;
    // The first three fields are split at blanks and getline takes the rest of the line, so that
    // the next round starts at a new entry.
    while (mounts >> device >> point >> type && std::getline(mounts, rest))
        if (point == path && type == "fuse.vrel") return true;
    return false;
}

// If this throws, the destructor does not run, so the failure paths after the fork must reap the
// child themselves. The initializers use dir_, which is declared first and therefore already
// built.
MountProcess::MountProcess(const std::vector<std::string> &args, const std::map<std::string, std::string> &env)
    : mountpoint_(dir_.file("mnt")), logPath_(dir_.file("mount.log")) {
    if (mkdir(mountpoint_.c_str(), 0755) != 0) throw std::runtime_error("cannot make the mount point");
    std::vector<std::string> mountArgs{"-f", "--log", logPath_};
    mountArgs.insert(mountArgs.end(), args.begin(), args.end());
    mountArgs.push_back(mountpoint_);
    std::vector<std::string> argv_text = vrel::testing::launchCommand(VREL_MOUNT_PATH, mountArgs);
    std::vector<std::string> env_text = environment(env);
    // These arrays point into argv_text and env_text, which must stay alive and unchanged until
    // execve. They are built before the fork so that the child allocates nothing.
    std::vector<char *> argv = pointers(argv_text), envp = pointers(env_text);
    const std::string errPath = dir_.file("stderr");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int null = open("/dev/null", O_RDONLY);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // _exit skips the exit handlers and stdio buffers copied from the parent. Status 125 means
        // the redirections could not be set up, 126 below that execve failed; both surface in the
        // exception as an exit before mounting.
        if (null < 0 || err < 0) _exit(125);
        dup2(null, STDIN_FILENO);
        dup2(err, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        execve(argv[0], argv.data(), envp.data());
        _exit(126);
    }
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (!isMounted(mountpoint_)) {
        int wstatus = 0;
        // Without this check a child that fails at once would cost the full 20 seconds, and its
        // exit status would be lost.
        if (waitpid(pid_, &wstatus, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("vrel-mount exited with status " + std::to_string(exitStatus(wstatus)) +
                                     " before mounting: " + vrel::clitest::readFile(errPath) + log());
        }
        if (Clock::now() >= until) {
            // SIGKILL cannot be caught, so the blocking wait that follows collects the child.
            kill(pid_, SIGKILL);
            waitpid(pid_, &wstatus, 0);
            pid_ = -1;
            throw std::runtime_error("vrel-mount did not mount within 20 s: " + log());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

MountProcess::~MountProcess() {
    if (pid_ > 0) unmount();
}

std::string MountProcess::log() const {
    std::string text = vrel::clitest::readFile(logPath_);
    if (!unmountRefused_.empty()) text += "(test harness) the unmount was refused: " + unmountRefused_;
    return text;
}

int MountProcess::unmount() {
    // A second call, or one after the child was reaped, returns -1 and touches nothing.
    if (pid_ <= 0) return -1;
    vrel::clitest::RunOptions quiet;
    vrel::clitest::RunResult asked = vrel::clitest::runProgram("/bin/fusermount3", {"-u", mountpoint_}, quiet);
    int wstatus = 0;
    int status = -1;
    // A refused unmount (busy) leaves the mount serving: waiting for it to end is waiting
    // in vain, and what fusermount said is the clue. (It also fails when the mount is gone
    // already; then the process is reaped as usual.)
    const bool refused = asked.status != 0 && isMounted(mountpoint_);
    if (refused) unmountRefused_ = asked.err.empty() ? "fusermount3 -u failed\n" : asked.err;
    if (!refused && reap(pid_, std::chrono::seconds(30), wstatus)) {
        status = exitStatus(wstatus);
    } else {
        // The lazy unmount detaches the mount point even while it is busy, and the kill then ends
        // the process. The status stays -1, so a forced end is never mistaken for an exit code.
        vrel::clitest::runProgram("/bin/fusermount3", {"-u", "-z", mountpoint_}, quiet);
        kill(pid_, SIGKILL);
        waitpid(pid_, &wstatus, 0);
    }
    // The system may reuse a reaped pid; clearing it keeps the destructor from signalling an
    // unrelated process.
    pid_ = -1;
    return status;
}

// launchCommand returns the whole command line, so its first element is the program to run and the
// rest are its arguments. Here env goes to runProgram directly, not through environment().
vrel::clitest::RunResult runMount(const std::vector<std::string> &args, const std::map<std::string, std::string> &env) {
    vrel::clitest::RunOptions options;
    options.env = env;
    std::vector<std::string> argv = vrel::testing::launchCommand(VREL_MOUNT_PATH, args);
    return vrel::clitest::runProgram(argv.front(), {argv.begin() + 1, argv.end()}, options);
}

}  // namespace vrel::mounttest
