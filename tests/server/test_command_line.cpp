// The server's command line: the first output line, the port file, refusals of bad
// options (without ever echoing a secret) and --help.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>

#include "helpers.h"
#include "launcher.h"
#include "server_harness.h"

namespace vrel::testing {
namespace {

std::string startFailure(const std::vector<std::string> &extra, std::vector<Credential> keys = {{"id", "s3cr3t-value", ""}}) {
    ServerOptions o;
    o.keys = std::move(keys);
    o.extraArgs = extra;
    try {
        TestServer server(o);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "started";
}

TEST(CommandLine, BadOptionsStopTheStartWithAReason) {
    struct Case {
        std::vector<std::string> args;
        const char *reason;
    } cases[] = {
        {{"--listen", "10.1.2.3:0"}, "loopback"},
        {{"--listen", "0.0.0.0:0"}, "loopback"},
        {{"--control", "192.168.0.1:0"}, "loopback"},
        {{"--listen", "127.0.0.1"}, "HOST:PORT"},
        {{"--listen", "127.0.0.1:70000"}, "HOST:PORT"},
        {{"--bucket", "Not_A_Bucket"}, "bucket"},
        {{"--max-object-size", "lots"}, "--max-object-size"},
        {{"--frobnicate", "1"}, "unknown option"},
        {{"--owner"}, "missing value"},
    };
    for (const auto &c : cases) {
        std::string why = startFailure(c.args);
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.args[0] << ": " << why;
    }
}

TEST(CommandLine, ABadKeyIsRefusedWithoutShowingTheSecret) {
    for (const char *key : {"id:s3cr3t-value:", "id-without-secret", ":s3cr3t-value"}) {
        std::string why = startFailure({"--key", key});
        EXPECT_NE(why.find("--key"), std::string::npos) << why;
        EXPECT_EQ(why.find("s3cr3t-value"), std::string::npos) << why;
    }
    // A bad line in the key file: its number is given, not its text.
    std::string why = startFailure({}, {{"id", "s3cr3t-value", ""}, {"", "s3cr3t-value", ""}});
    EXPECT_NE(why.find("line 2"), std::string::npos) << why;
    EXPECT_EQ(why.find("s3cr3t-value"), std::string::npos) << why;
}

TEST(CommandLine, TheFirstLineNamesBothAddresses) {
    TestServer server;   // the harness itself reads the addresses from the port file
    server.restart();
    std::string expected = "listening 127.0.0.1:" + std::to_string(server.port()) + " control 127.0.0.1:" +
                           std::to_string(server.controlPort()) + "\n";
    EXPECT_EQ(server.stdoutText(), expected + expected);   // one line per start, nothing else
    EXPECT_EQ(server.control().call("GET", "/health"), "ok\n");
    EXPECT_EQ(server.stderrText(), "");
}

TEST(CommandLine, HelpExplainsEveryOption) {
    std::string cmd;
    for (const std::string &word : launchCommand(VREL_OSS_SERVER_PATH, {"--help"})) cmd += word + " ";
    FILE *p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    EXPECT_EQ(::pclose(p), 0);
    for (const char *option : {"--listen", "--control", "--bucket", "--key ", "--key-file", "--owner", "--data-dir",
                               "--max-object-size", "--port-file", "--journal-limit", "--help"})
        EXPECT_NE(text.find(option), std::string::npos) << option;
}

}  // namespace
}  // namespace vrel::testing
