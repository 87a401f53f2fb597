// The fixture of the vrel tool's tests: one local object server for the suite, the
// connection through the environment, and a check on every run that no secret shows.
#ifndef VREL_TESTS_CLI_FIXTURE_H
#define VREL_TESTS_CLI_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "server_harness.h"

namespace vrel::clitest {

constexpr int kOk = 0, kAbsent = 1, kUsage = 2, kService = 3, kLocal = 4, kSkipped = 5;

extern const vrel::testing::Credential kPlain;
extern const vrel::testing::Credential kWithToken;

std::string randomBytes(size_t n, unsigned seed);
std::string textBytes(size_t n);
// The lines of text, without their newlines.
std::vector<std::string> lines(const std::string &text);
size_t countOf(const std::string &text, const std::string &part);

class CliTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override { server_->control().clearFaults(); }
    void TearDown() override { server_->control().clearFaults(); }

    // The connection through the environment, as scripts would give it.
    static RunOptions env(const vrel::testing::Credential &key = kPlain, const std::string &bucket = "demo");
    // Runs the tool and checks, for every run, that no secret or token shows anywhere.
    static RunResult vrel(const std::vector<std::string> &args, const RunOptions &o = env());
    // A key under this test's own prefix, so tests never see each other's objects.
    static std::string key(const std::string &name);
    // k in the marked remote form, vrel://demo/K.
    static std::string remote(const std::string &k) { return "vrel://demo/" + k; }
    // Stores bytes as k through standard input.
    static void put(const std::string &k, const std::string &bytes, const std::string &compress = "none");

    static std::unique_ptr<vrel::testing::TestServer> server_;
};

}  // namespace vrel::clitest

#endif
