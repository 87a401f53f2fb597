// Shared pieces of the end-to-end tests: one local object server for the whole test
// program, file systems on it, and small helpers to write and read whole files.
#ifndef VREL_TESTS_E2E_SUPPORT_H
#define VREL_TESTS_E2E_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/server/server_harness.h"
#include "vrel.h"

namespace vrel::e2e {

inline const vrel::testing::Credential kKey{"e2e-key", "e2e-secret/+=0123456789abcdef", ""};
inline const vrel::testing::Credential kTokenKey{"e2e-key-token", "e2e-secret-token/+=fedcba987", "STS.e2e-token"};

// The server, started on first use and stopped at exit.
vrel::testing::TestServer &server();

// A file system on bucket with the given key; closed by the fixture.
class E2E : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    OssFileSystem *open(const std::string &bucket = "demo", const vrel::testing::Credential &key = kKey,
                        std::string endpoint = "");
    std::vector<vrel::testing::JournalEntry> journal() { return server().control().journal(); }
    std::vector<OssFileSystem *> opened_;
};

// Writes data as the whole file key (in pieces of at most chunk bytes): the close result.
int32_t writeFile(OssFileSystem *fs, const std::string &key, const std::string &data, size_t chunk = 65536);
// Reads the file with one read of capacity bytes; result is vrelRead's.
int32_t readOnce(OssFileSystem *fs, const std::string &key, std::string &out, uint32_t capacity);
// Reads the file in reads of capacity bytes until one returns 0 (or fails: -1).
int32_t readLoop(OssFileSystem *fs, const std::string &key, std::string &out, uint32_t capacity);
// Bytes that compress somewhat: runs of repeated letters between pseudo-random stretches.
std::string sampleData(size_t size, uint32_t seed);
std::string lastError();

}  // namespace vrel::e2e

#endif
