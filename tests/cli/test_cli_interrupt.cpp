// The vrel tool interrupted on a pseudo-terminal (Ctrl-C is SIGINT, a shutdown SIGTERM):
// the temporary files of gets in progress are gone, one line says what was interrupted,
// the status is 128 + the signal; and names as long as the file system takes, which the
// temporary name must not push past its limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli_fixture.h"

namespace {

using namespace vrel::clitest;
using vrel::testing::Fault;

// The temporary files of gets under dir.
std::vector<std::string> partials(const std::string &dir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(".vrel-") && name.ends_with(".part")) found.push_back(it->path().string());
    }
    return found;
}

// Sends sig once a temporary file shows under dir, the sign that a fetch has begun.
std::function<void(pid_t)> interruptWhenFetching(const std::string &dir, int sig, bool &sent) {
    return [dir, sig, &sent](pid_t pid) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!partials(dir).empty()) {
                sent = ::kill(pid, sig) == 0;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
}

TEST_F(CliTest, AnInterruptedGetLeavesNothingBehind) {
    const std::string base = key("");
    for (int i = 0; i < 4; ++i) put(base + "tree/f" + std::to_string(i), randomBytes(300000, 20 + i));
    struct {
        const char *name;
        std::vector<std::string> args;
        int sig;
        int status;
        const char *line;
    } cases[] = {
        {"Ctrl-C during get", {"get", base + "tree/f0", "@/one"}, SIGINT, 130,
         "interrupted (SIGINT); partial files removed"},
        {"SIGTERM during get -r -j 2", {"get", "-r", "-j", "2", base + "tree", "@/many"}, SIGTERM, 143,
         "interrupted (SIGTERM); partial files removed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::filesystem::create_directories(dir.file("many"));
        std::vector<std::string> args = c.args;
        args.back() = dir.path() + args.back().substr(1);
        // Every fetch waits long enough to be interrupted in the middle.
        server_->control().addFault(Fault::stall(30000).onOp("get").onPrefix(base + "tree/").times(8));
        bool sent = false;
        RunOptions o = env();
        o.stderrOnTerminal = true;
        o.whileRunning = interruptWhenFetching(dir.path(), c.sig, sent);
        const auto start = std::chrono::steady_clock::now();
        RunResult r = vrel(args, o);
        server_->control().clearFaults();
        ASSERT_TRUE(sent) << "no fetch began: " << r.err;
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25)) << "it stopped at once";
        EXPECT_EQ(partials(dir.path()), std::vector<std::string>{});
        EXPECT_EQ(countOf(r.err, c.line), 1u) << r.err;
        const std::string what = std::string("vrel: ") + (c.sig == SIGINT ? "get " : "get -r ") + base + "tree";
        EXPECT_NE(r.err.find(what), std::string::npos) << r.err;
        EXPECT_FALSE(fileExists(dir.file("one")));
    }
}

// An interrupted put fetches nothing, so its line claims no removed partial files. The
// file is a FIFO: once the test's end of it opens, the tool is reading it.
TEST_F(CliTest, AnInterruptedPutSaysOnlyThat) {
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    RunOptions o = env();
    o.whileRunning = [&](pid_t pid) {
        const int writer = ::open(fifo.c_str(), O_WRONLY);
        ::kill(pid, SIGINT);
        if (writer >= 0) ::close(writer);
    };
    RunResult r = vrel({"put", fifo, key("never")}, o);
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("vrel: put " + fifo + ": interrupted (SIGINT)\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("partial"), std::string::npos) << r.err;
}

// The temporary file of a fetch that was killed outright is removed by the next fetch
// into its directory; one whose process still runs, and other names, are left alone.
TEST_F(CliTest, AKilledFetchsPartialFileGoesWithTheNextFetch) {
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    const std::string stale = ".vrel-" + std::to_string(dead) + "-3.part";
    const std::string live = ".vrel-" + std::to_string(::getpid()) + "-1.part";
    put(key("t/f"), "fetched");
    for (const char *how : {"get", "get -r", "sync"}) {
        SCOPED_TRACE(how);
        TempDir dir;
        for (const std::string &name : {stale, live, std::string(".vrel-notes.part")}) writeFile(dir.file(name), "x");
        const std::string h = how;
        RunResult r = h == "get"      ? vrel({"get", key("t/f"), dir.file("f")})
                      : h == "get -r" ? vrel({"get", "-r", key("t"), dir.path()})
                                      : vrel({"sync", remote(key("t")), dir.path()});
        EXPECT_EQ(r.status, kOk) << r.err;
        EXPECT_EQ(readFile(dir.file("f")), "fetched");
        EXPECT_FALSE(fileExists(dir.file(stale)));
        EXPECT_TRUE(fileExists(dir.file(live)));
        EXPECT_TRUE(fileExists(dir.file(".vrel-notes.part")));
    }
}

// A last name of 250 bytes fits the file system (255); the temporary name must too.
TEST_F(CliTest, LongNamesDownload) {
    TempDir dir;
    const std::string name(250, 'n');
    const std::string k = key("long/") + name;
    put(k, "long name");
    RunResult one = vrel({"get", k, dir.path()});
    EXPECT_EQ(one.status, kOk) << one.err;
    EXPECT_EQ(readFile(dir.file(name)), "long name");
    RunResult tree = vrel({"get", "-r", key("long"), dir.file("tree")});
    EXPECT_EQ(tree.status, kOk) << tree.err;
    EXPECT_EQ(readFile(dir.file("tree/" + name)), "long name");
    EXPECT_EQ(partials(dir.path()), std::vector<std::string>{});
}

}  // namespace
