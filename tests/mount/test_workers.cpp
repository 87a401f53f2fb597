// The mount's worker processes (header workers, the read-ahead worker) never hold the
// mount: one that stops answering costs each call that waits for it a bounded time, the
// mount then does the work itself, and the worker is used again once it answers.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mount_shell.h"
#include "server_harness.h"

namespace {

using vrel::clitest::RunResult;
using vrel::mounttest::MountedBucket;

std::vector<pid_t> childrenOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> out;
    for (pid_t child = 0; in >> child;) out.push_back(child);
    return out;
}

// Lets stopped processes go on when the scope ends, or after the wait at the latest: a
// program held by them in the kernel (a directory being read waits unkillably) would
// otherwise hold the test for good.
class GoOnLater {
public:
    GoOnLater(std::vector<pid_t> stopped, std::chrono::seconds wait)
        : stopped_(std::move(stopped)), watchdog_([this, wait] {
              std::unique_lock<std::mutex> lock(mutex_);
              ended_.wait_for(lock, wait, [this] { return done_; });
              for (pid_t p : stopped_) kill(p, SIGCONT);
          }) {}
    ~GoOnLater() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        ended_.notify_all();
        watchdog_.join();
    }
    GoOnLater(const GoOnLater &) = delete;
    GoOnLater &operator=(const GoOnLater &) = delete;

private:
    std::vector<pid_t> stopped_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread watchdog_;
};

// Every worker stopped (as by SIGSTOP, or a debugger): a directory's first listing, stat
// of its files and a read of a large file all finish, with the right answers, long
// before the workers go on; once they do, the mount uses them again.
TEST(MountWorkers, StoppedWorkersHoldNoCall) {
    MountedBucket bucket({"--list-ttl", "0", "--cache-size", "8M"});
    ASSERT_EQ(bucket.sh("head -c 9437184 /dev/urandom > $L/big && $V put $L/big big && "
                        "for f in a b c; do echo $f > $L/$f && $V put $L/$f d/$f; done && echo stored").out,
              "stored\n");
    const std::vector<pid_t> workers = childrenOf(bucket.mount.pid());
    ASSERT_GE(workers.size(), 2u) << "no worker processes to stop";
    for (pid_t w : workers) ASSERT_EQ(kill(w, SIGSTOP), 0);
    const auto start = std::chrono::steady_clock::now();
    RunResult r;
    {
        GoOnLater goOn(workers, std::chrono::seconds(40));
        r = bucket.sh("ls $M/d && cat $M/d/a $M/d/c && cmp $M/big $L/big && echo same");
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.out, "a\nb\nc\na\nc\nsame\n") << r.err << bucket.mount.log();
    // Each worker waited for once, at most a few seconds each, on a loaded machine too.
    EXPECT_LT(seconds, 30) << bucket.mount.log();
    EXPECT_NE(bucket.mount.log().find("did not answer within"), std::string::npos) << bucket.mount.log();
    // Going on, the workers answer what they owe and take requests again.
    bucket.server.control().clearJournal();
    RunResult again = bucket.sh("for f in x y z; do echo $f > $L/$f && $V put $L/$f e/$f; done && "
                                "ls $M/e && cat $M/e/x && cmp $M/big $L/big && echo same");
    EXPECT_EQ(again.out, "x\ny\nz\nx\nsame\n") << again.err << bucket.mount.log();
    EXPECT_EQ(bucket.mount.unmount(), 0) << bucket.mount.log();
}

}  // namespace
