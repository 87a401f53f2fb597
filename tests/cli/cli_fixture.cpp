// The vrel tool tests' shared fixture and small helpers.
#include "cli_fixture.h"

#include <algorithm>
#include <random>

namespace vrel::clitest {

using vrel::testing::Credential;

// Both credentials are registered with the server in SetUpTestSuite. CliTest::vrel searches the
// output for their secrets as exact text, so they must be distinctive enough not to turn up in
// ordinary output.
const Credential kPlain{"cli-key", "cli-Secret/+=9f3a7c51e2", ""};
const Credential kWithToken{"cli-temp-key", "cli-TempSecret=77aa01bc", "cli-Token-5e8d0c2b91"};

// Made once for each suite and shared by its tests, so objects stored by one test are still there
// for the next. That is why key() gives each test its own prefix.
std::unique_ptr<vrel::testing::TestServer> CliTest::server_;

// The generator's sequence is fixed by the C++ standard, so the same seed gives the same bytes on
// every platform.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

std::string textBytes(size_t n) {
    std::string s;
    for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of a compressible text file\n";
    s.resize(n);
    return s;
}

// Text after the last newline is left out, so "a\nb" gives only "a". Empty lines in between are
// kept.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(text.substr(at, nl - at));
    return out;
}

// Matches do not overlap, so "aa" is counted once in "aaa". The part must not be empty, or the
// search would never move on.
size_t countOf(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

void CliTest::SetUpTestSuite() {
    vrel::testing::ServerOptions options;
    // "empty" stays empty: the whole-bucket cases need one.
    options.buckets = {"demo", "backup", "empty"};
    options.keys = {kPlain, kWithToken};
    server_ = std::make_unique<vrel::testing::TestServer>(options);
}

RunOptions CliTest::env(const Credential &key, const std::string &bucket) {
    RunOptions o;
    o.env = {{"OSS_ENDPOINT", server_->endpoint()},
             {"OSS_BUCKET", bucket},
             {"OSS_ACCESS_KEY_ID", key.id},
             {"OSS_ACCESS_KEY_SECRET", key.secret}};
    if (!key.token.empty()) o.env["OSS_SESSION_TOKEN"] = key.token;
    return o;
}

RunResult CliTest::vrel(const std::vector<std::string> &args, const RunOptions &o) {
    RunResult r = runVrel(args, o);
    for (const std::string &secret : {kPlain.secret, kWithToken.secret, kWithToken.token}) {
        // EXPECT is used because ASSERT can't return from a function with a result.
        EXPECT_EQ(r.out.find(secret), std::string::npos) << "stdout of vrel shows a secret";
        EXPECT_EQ(r.err.find(secret), std::string::npos) << "stderr of vrel shows a secret: " << r.err;
    }
    return r;
}

// Needs a running test, so it can't be called from SetUpTestSuite. Parameterized names contain
// slashes, which become underscores to keep the prefix one level deep: "A/B.C/0" turns into
// "A_B.C_0/".
std::string CliTest::key(const std::string &name) {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string test = std::string(info->test_suite_name()) + "." + info->name();
    std::replace(test.begin(), test.end(), '/', '_');
    return test + "/" + name;
}

void CliTest::put(const std::string &k, const std::string &bytes, const std::string &compress) {
    RunOptions o = env();
    o.input = bytes;
    RunResult r = vrel({"put", "--compress", compress, "-", k}, o);
    // A failed ASSERT leaves only this function, and the calling test goes on.
    ASSERT_EQ(r.status, kOk) << r.err;
}

}  // namespace vrel::clitest
