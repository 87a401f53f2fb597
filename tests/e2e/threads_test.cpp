// File systems used by several threads at once, each thread with file systems of its
// own: what the HTTP layer shares between threads (kept-alive handles, the per-thread
// request set-up, request pools) must never let one thread's request carry another's
// key, memory or answer.
#include <fcntl.h>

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

}  // namespace
}  // namespace vrel::e2e
