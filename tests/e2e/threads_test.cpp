// File systems used by several threads at once, each thread with file systems of its
// own: what the HTTP layer shares between threads (kept-alive handles, the per-thread
// request set-up, request pools) must never let one thread's request carry another's
// key, memory or answer; and each thread reads its own failures. A process forked from
// one that has made requests never shares its parent's connections.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_support.h"

namespace vrel::e2e {
namespace {

// What one thread does with its two file systems, one per key, taking turns so that
// every request of the thread follows one made with the other key: stored and
// Zstandard files written and read back whole, in pieces (pinned to the first answer's
// ETag), and many small reads. The first failure is its report; empty when all held.
std::string workOn(OssFileSystem *plain, OssFileSystem *token, int thread) {
    const std::string big = sampleData(300000, static_cast<uint32_t>(100 + thread));
    const std::string small = sampleData(1024, static_cast<uint32_t>(200 + thread));
    const std::string prefix = "threads/" + std::to_string(thread) + "/";
    OssFileSystem *both[] = {plain, token};
    for (int round = 0; round < 4; ++round) {
        OssFileSystem *fs = both[round % 2];
        OssFileSystem *other = both[(round + 1) % 2];
        vrelSetCompressType(fs, round < 2 ? 0 : 2, 1);
        vrelSetCompressType(other, round < 2 ? 0 : 2, 1);
        const std::string key = prefix + "big-" + std::to_string(round);
        if (writeFile(fs, key, big) != 0) return "write " + key + ": " + lastError();
        std::string got;
        if (readOnce(other, key, got, 400000) != static_cast<int32_t>(big.size()) || got != big)
            return "whole read of " + key + ": " + lastError();
        // Pieces follow a stored file only: a compressed one decodes whole.
        if (round < 2 && (readLoop(fs, key, got, 70000) != 0 || got != big))
            return "read in pieces of " + key + ": " + lastError();
        const std::string smallKey = prefix + "small-" + std::to_string(round);
        if (writeFile(other, smallKey, small) != 0) return "write " + smallKey + ": " + lastError();
        for (int i = 0; i < 40; ++i) {
            OssFileSystem *reader = both[i % 2];
            if (readOnce(reader, smallKey, got, 1024) != 1024 || got != small)
                return "small read " + std::to_string(i) + " of " + smallKey + ": " + lastError();
        }
        if (vrelExists(fs, key.c_str()) != 1) return "exists " + key + ": " + lastError();
        if (vrelDelete(other, key.c_str(), 0) != 0) return "delete " + key + ": " + lastError();
        if (vrelExists(fs, key.c_str()) != 0) return key + " still exists after its delete";
    }
    return {};
}

TEST_F(E2E, ThreadsWithFileSystemsOfTheirOwnWorkAtOnce) {
    constexpr int kThreads = 6;
    std::vector<OssFileSystem *> plain, token;
    for (int i = 0; i < kThreads; ++i) {
        plain.push_back(open("demo", kKey));
        token.push_back(open("demo", kTokenKey));
        ASSERT_NE(plain.back(), nullptr);
        ASSERT_NE(token.back(), nullptr);
    }
    server().control().clearJournal();
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] { failures[i] = workOn(plain[i], token[i], i); });
    for (std::thread &t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(failures[i], "") << "thread " << i;
    // Every request was signed with its own file system's key: none was refused.
    for (const auto &entry : journal()) EXPECT_NE(entry.status, 403) << entry.method << " " << entry.path;
}

// Threads failing at once, each on a key the server refuses with a text of its own, and
// succeeding in between: each thread reads exactly its own failure and, after a success,
// an empty text, whatever the others do meanwhile. Once all are done, one thread fails
// last: the process-wide text is then its message, and the others still read theirs.
TEST_F(E2E, ThreadsFailingAtOnceEachReadTheirOwnText) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 25;
    auto refusal = [](int thread) { return "refused for thread " + std::to_string(thread); };
    auto refusedKey = [](int thread) { return "errors/refused-" + std::to_string(thread); };
    std::vector<OssFileSystem *> fs;
    for (int i = 0; i < kThreads; ++i) {
        fs.push_back(open());
        ASSERT_NE(fs.back(), nullptr);
        server().control().addFault(vrel::testing::Fault::answer(403, "AccessDenied", refusal(i))
                                        .onKey(refusedKey(i))
                                        .times(kRounds + 1));
    }
    std::barrier sync(kThreads);
    std::vector<std::string> failures(kThreads), lastOwn(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            const std::string expected = "Error code 403 : " + refusal(i);
            const std::string absent = "errors/absent-" + std::to_string(i);
            sync.arrive_and_wait();
            for (int round = 0; round < kRounds && failures[i].empty(); ++round) {
                if (vrelExists(fs[i], absent.c_str()) != 0 || vrelGetThreadLastError()[0] != '\0')
                    failures[i] = "round " + std::to_string(round) + " success: " + vrelGetThreadLastError();
                else if (vrelExists(fs[i], refusedKey(i).c_str()) != 403 || vrelGetThreadLastError() != expected)
                    failures[i] = "round " + std::to_string(round) + " failure: " + vrelGetThreadLastError();
            }
            sync.arrive_and_wait();
            if (i == 0 && vrelExists(fs[i], refusedKey(i).c_str()) != 403) failures[i] = "the last failure";
            sync.arrive_and_wait();
            lastOwn[i] = vrelGetThreadLastError();
        });
    }
    for (std::thread &t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(failures[i], "") << "thread " << i;
        EXPECT_EQ(lastOwn[i], "Error code 403 : " + refusal(i)) << "thread " << i;
    }
    EXPECT_EQ(lastError(), "Error code 403 : " + refusal(0));
    EXPECT_STREQ(vrelGetThreadLastError(), "") << "the test's own thread made no call";
}

// A forked child inherits its parent's kept-alive connections; were it to send on one,
// the two processes' requests and answers would interleave on one socket. The child's
// requests go over a connection of its own, and the parent's keep theirs.
TEST_F(E2E, AForkedChildMakesItsOwnConnection) {
    OssFileSystem *fs = open();
    ASSERT_EQ(writeFile(fs, "fork/a", "before the fork"), 0) << lastError();
    std::string got;
    ASSERT_EQ(readOnce(fs, "fork/a", got, 64), 15) << lastError();
    const uint64_t before = server().control().connections();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string seen;
        const bool read = readOnce(fs, "fork/a", seen, 64) == 15 && seen == "before the fork";
        _exit(read && writeFile(fs, "fork/b", "from the child") == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's requests failed";
    EXPECT_EQ(server().control().connections() - before, 1u) << "the child used its parent's connection";
    EXPECT_EQ(readOnce(fs, "fork/b", got, 64), 14) << lastError();
    EXPECT_EQ(got, "from the child");
    EXPECT_EQ(server().control().connections() - before, 1u) << "the parent lost its connection";
}

}  // namespace
}  // namespace vrel::e2e
