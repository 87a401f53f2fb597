// The vrel tool against the local object server: every command's happy path, its
// failures and exit statuses, and that no secret ever shows in what the tool prints.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "launcher.h"
#include "server_harness.h"

namespace {

using vrel::clitest::fileExists;
using vrel::clitest::readFile;
using vrel::clitest::RunOptions;
using vrel::clitest::RunResult;
using vrel::clitest::TempDir;
using vrel::clitest::writeFile;
using vrel::testing::Credential;
using vrel::testing::Fault;
using vrel::testing::ServerOptions;
using vrel::testing::TestServer;

constexpr int kOk = 0, kAbsent = 1, kUsage = 2, kService = 3, kLocal = 4;

const Credential kPlain{"cli-key", "cli-Secret/+=9f3a7c51e2", ""};
const Credential kWithToken{"cli-temp-key", "cli-TempSecret=77aa01bc", "cli-Token-5e8d0c2b91"};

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

class CliTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ServerOptions options;
        options.buckets = {"demo", "backup"};
        options.keys = {kPlain, kWithToken};
        server_ = std::make_unique<TestServer>(options);
    }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override { server_->control().clearFaults(); }
    void TearDown() override { server_->control().clearFaults(); }

    // The connection through the environment, as scripts would give it.
    static RunOptions env(const Credential &key = kPlain) {
        RunOptions o;
        o.env = {{"OSS_ENDPOINT", server_->endpoint()},
                 {"OSS_BUCKET", "demo"},
                 {"OSS_ACCESS_KEY_ID", key.id},
                 {"OSS_ACCESS_KEY_SECRET", key.secret}};
        if (!key.token.empty()) o.env["OSS_SESSION_TOKEN"] = key.token;
        return o;
    }

    // Runs the tool and checks, for every run, that no secret or token shows anywhere.
    static RunResult vrel(const std::vector<std::string> &args, const RunOptions &o = env()) {
        RunResult r = vrel::clitest::runVrel(args, o);
        for (const std::string &secret : {kPlain.secret, kWithToken.secret, kWithToken.token}) {
            EXPECT_EQ(r.out.find(secret), std::string::npos) << "stdout of vrel shows a secret";
            EXPECT_EQ(r.err.find(secret), std::string::npos) << "stderr of vrel shows a secret: " << r.err;
        }
        return r;
    }

    // A key under this test's own prefix, so tests never see each other's objects.
    static std::string key(const std::string &name) {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string test = std::string(info->test_suite_name()) + "." + info->name();
        std::replace(test.begin(), test.end(), '/', '_');
        return test + "/" + name;
    }

    static void put(const std::string &k, const std::string &bytes, const std::string &compress = "none") {
        RunOptions o = env();
        o.input = bytes;
        RunResult r = vrel({"put", "--compress", compress, "-", k}, o);
        ASSERT_EQ(r.status, kOk) << r.err;
    }

    static std::unique_ptr<TestServer> server_;
};
std::unique_ptr<TestServer> CliTest::server_;

// ----------------------------------------------------------------------------------
// Usage, help and exit statuses that need no service

struct UsageCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    const char *out_has;   // expected on stdout (help), or nullptr
    const char *err_has;   // expected on stderr, or nullptr
};

TEST_F(CliTest, HelpAndUsageErrorsAnswerWithoutTheService) {
    const UsageCase cases[] = {
        {"help", {"--help"}, kOk, "Exit status", nullptr},
        {"help lists every command", {"-h"}, kOk, "cp -r SRCPREFIX DSTPREFIX", nullptr},
        {"command help", {"put", "--help"}, kOk, "usage: vrel put", nullptr},
        {"help command", {"help", "cp"}, kOk, "--dst-bucket", nullptr},
        {"help with a secret given", {"--key-secret", kPlain.secret, "--help"}, kOk, "--key-secret-file", nullptr},
        {"version", {"--version"}, kOk, "vrel 1.1", nullptr},
        {"no command", {}, kUsage, nullptr, "no command"},
        {"unknown command", {"frobnicate"}, kUsage, nullptr, "unknown command"},
        {"unknown option", {"ls", "--colour"}, kUsage, nullptr, "unknown option --colour"},
        {"missing value", {"ls", "--bucket"}, kUsage, nullptr, "needs a value"},
        {"missing argument", {"put", "only-one"}, kUsage, nullptr, "missing arguments"},
        {"extra argument", {"cat", "a", "b"}, kUsage, nullptr, "too many arguments"},
        {"-r where it does not apply", {"ls", "-r"}, kUsage, nullptr, "-r does not apply"},
        {"-l where it does not apply", {"du", "-l"}, kUsage, nullptr, "-l does not apply"},
        {"compress on get", {"get", "--compress", "lz4", "k", "-"}, kUsage, nullptr, "put only"},
        {"dst-bucket on rm", {"rm", "--dst-bucket", "backup", "k"}, kUsage, nullptr, "cp only"},
        {"bad compression", {"put", "--compress", "gzip", "-", "k"}, kUsage, nullptr, "--compress"},
        {"bad zstd level", {"put", "--compress", "zstd:high", "-", "k"}, kUsage, nullptr, "--compress"},
        {"zero retries", {"ls", "--retries", "0"}, kUsage, nullptr, "--retries"},
        {"negative interval", {"ls", "--retry-interval=-5"}, kUsage, nullptr, "--retry-interval"},
        {"empty key", {"exists", ""}, kUsage, nullptr, "must not be empty"},
        {"whole bucket delete", {"rm", "-r", ""}, kUsage, nullptr, "whole bucket"},
        {"both secret sources", {"ls", "--key-secret", "x", "--key-secret-file", "/dev/null"}, kUsage, nullptr,
         "not both"},
    };
    for (const UsageCase &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = vrel(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.out_has) {
            EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
        }
        if (c.err_has) {
            EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
        }
    }
}

TEST_F(CliTest, MissingConnectionSettingsAreUsageErrors) {
    const struct {
        const char *drop;
        const char *err_has;
    } cases[] = {
        {"OSS_ENDPOINT", "no endpoint"},
        {"OSS_BUCKET", "no bucket"},
        {"OSS_ACCESS_KEY_ID", "no access key id"},
        {"OSS_ACCESS_KEY_SECRET", "no access key secret"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.drop);
        RunOptions o = env();
        o.env.erase(c.drop);
        RunResult r = vrel({"ls"}, o);
        EXPECT_EQ(r.status, kUsage);
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    }
}

// ----------------------------------------------------------------------------------
// put, get and cat

struct RoundTrip {
    const char *name;
    const char *compress;
    std::string bytes;
};

void PrintTo(const RoundTrip &c, std::ostream *os) { *os << c.name << " (" << c.bytes.size() << " bytes)"; }

class CliRoundTrip : public CliTest, public ::testing::WithParamInterface<RoundTrip> {};

// Each method and size comes back byte for byte through get (file and -) and cat. The
// sizes cross the tool's 4 MiB read piece, and a compressed file whose length is far
// above its stored size needs the second, larger read.
TEST_P(CliRoundTrip, GetAndCatReturnTheBytesPut) {
    const RoundTrip &c = GetParam();
    TempDir dir;
    writeFile(dir.file("in"), c.bytes);
    const std::string k = key(c.name);
    RunResult put = vrel({"put", "--compress", c.compress, dir.file("in"), k});
    ASSERT_EQ(put.status, kOk) << put.err;
    EXPECT_EQ(put.out, "");
    EXPECT_EQ(put.err, "") << "no bar or chatter when stderr is not a terminal";

    RunResult get = vrel({"get", k, dir.file("out")});
    ASSERT_EQ(get.status, kOk) << get.err;
    EXPECT_EQ(get.err, "");
    EXPECT_TRUE(readFile(dir.file("out")) == c.bytes) << "get gave different bytes";

    RunResult to_stdout = vrel({"get", k, "-"});
    ASSERT_EQ(to_stdout.status, kOk) << to_stdout.err;
    EXPECT_TRUE(to_stdout.out == c.bytes);

    RunResult cat = vrel({"cat", k});
    ASSERT_EQ(cat.status, kOk) << cat.err;
    EXPECT_TRUE(cat.out == c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, CliRoundTrip,
    ::testing::Values(RoundTrip{"one_byte_none", "none", "x"}, RoundTrip{"one_byte_zstd", "zstd", "x"},
                      RoundTrip{"text_lz4", "lz4", textBytes(100000)},
                      RoundTrip{"text_zstd_19", "zstd:19", textBytes(100000)},
                      RoundTrip{"random_zstd_falls_back", "zstd", randomBytes(70000, 1)},
                      RoundTrip{"stored_across_read_pieces", "none", randomBytes((9u << 20) + 123, 2)},
                      RoundTrip{"zeros_lz4_far_above_stored_size", "lz4", std::string(6u << 20, '\0')},
                      RoundTrip{"text_zstd_above_read_piece", "zstd", textBytes((5u << 20) + 7)}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CliTest, PutReadsStandardInputAndReplacesTheObject) {
    const std::string k = key("notes.txt");
    put(k, "first version, rather long\n");
    put(k, "second\n", "lz4");
    EXPECT_EQ(vrel({"cat", k}).out, "second\n");
}

TEST_F(CliTest, GetAndCatFailures) {
    TempDir dir;
    const std::string marker = key("folder");
    ASSERT_EQ(vrel({"mkdir", marker}).status, kOk);
    const std::string present = key("present");
    put(present, "bytes");

    struct {
        const char *name;
        std::vector<std::string> args;
        int status;
        const char *err_has;
    } cases[] = {
        {"absent key, get", {"get", key("absent"), dir.file("absent")}, kAbsent, "no such object"},
        {"absent key, cat", {"cat", key("absent")}, kAbsent, "no such object"},
        {"directory marker", {"cat", marker + "/"}, kService, "Invalid storage file by vrel"},
        {"unwritable target", {"get", present, dir.file("no/such/dir/out")}, kLocal, "cannot create"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = vrel(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fileExists(dir.file("absent"))) << "a failed get leaves no file";
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "nor a partial one";
}

TEST_F(CliTest, PutFailures) {
    TempDir dir;
    writeFile(dir.file("empty"), "");
    const std::string k = key("kept");
    put(k, "old content");
    struct {
        const char *name;
        std::vector<std::string> args;
        int status;
        const char *err_has;
    } cases[] = {
        {"missing local file", {"put", dir.file("nope"), k}, kLocal, "cannot open"},
        {"a directory", {"put", dir.path(), k}, kLocal, "is a directory"},
        {"an empty file", {"put", dir.file("empty"), k}, kUsage, "empty file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = vrel(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    }
    EXPECT_EQ(vrel({"cat", k}).out, "old content") << "a refused put leaves the object as it was";
}

// ----------------------------------------------------------------------------------
// ls, du, mkdir, exists, rm

TEST_F(CliTest, ListAndTotalsFollowTheKeyPrefix) {
    const std::string base = key("");
    put(base + "a/one", "1");
    put(base + "a/sub/two", "22");
    put(base + "ab", "333");
    ASSERT_EQ(vrel({"mkdir", base + "a/dir"}).status, kOk);

    RunResult ls = vrel({"ls", base + "a/"});
    ASSERT_EQ(ls.status, kOk) << ls.err;
    EXPECT_EQ(ls.out, base + "a/dir/\n" + base + "a/one\n" + base + "a/sub/two\n");

    // Without a trailing "/" the prefix also matches "ab".
    EXPECT_EQ(vrel({"ls", base + "a"}).out,
              base + "a/dir/\n" + base + "a/one\n" + base + "a/sub/two\n" + base + "ab\n");

    // Stored sizes: 8-byte header plus the stored bytes; the marker is empty.
    RunResult ll = vrel({"ls", "-l", base + "a/"});
    ASSERT_EQ(ll.status, kOk) << ll.err;
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = ll.out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(ll.out.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 3u) << ll.out;
    EXPECT_EQ(std::stoi(lines[0]), 0);
    EXPECT_EQ(std::stoi(lines[1]), 9);
    EXPECT_EQ(std::stoi(lines[2]), 10);
    EXPECT_NE(lines[1].find(base + "a/one"), std::string::npos);

    RunResult du = vrel({"du", base + "a/"});
    ASSERT_EQ(du.status, kOk) << du.err;
    EXPECT_EQ(du.out, "19\t3\t" + base + "a/\n");

    RunResult none = vrel({"ls", base + "nothing/"});
    EXPECT_EQ(none.status, kOk);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(vrel({"du", base + "nothing/"}).out, "0\t0\t" + base + "nothing/\n");
}

TEST_F(CliTest, ExistsAnswersInTheExitStatus) {
    const std::string k = key("here");
    put(k, "x");
    RunResult yes = vrel({"exists", k});
    EXPECT_EQ(yes.status, kOk);
    EXPECT_EQ(yes.out + yes.err, "");
    RunResult no = vrel({"exists", key("not-here")});
    EXPECT_EQ(no.status, kAbsent);
    EXPECT_EQ(no.out + no.err, "");
    ASSERT_EQ(vrel({"mkdir", key("dir/")}).status, kOk);
    EXPECT_EQ(vrel({"exists", key("dir/")}).status, kOk) << "one slash, not two";
}

TEST_F(CliTest, RemoveOneKeyOrAPrefix) {
    const std::string base = key("");
    put(base + "logs/a", "a");
    put(base + "logs/deep/b", "b");
    put(base + "logs2", "c");
    put(base + "single", "d");

    EXPECT_EQ(vrel({"rm", base + "single"}).status, kOk);
    EXPECT_EQ(vrel({"exists", base + "single"}).status, kAbsent);
    RunResult again = vrel({"rm", base + "single"});
    EXPECT_EQ(again.status, kAbsent);
    EXPECT_NE(again.err.find("no such object"), std::string::npos) << again.err;

    EXPECT_EQ(vrel({"rm", "-r", base + "logs/"}).status, kOk);
    EXPECT_EQ(vrel({"ls", base}).out, base + "logs2\n") << "only keys under the prefix go";
    RunResult empty = vrel({"rm", "-r", base + "logs/"});
    EXPECT_EQ(empty.status, kAbsent);
    EXPECT_NE(empty.err.find("no objects"), std::string::npos) << empty.err;
}

// ----------------------------------------------------------------------------------
// cp

TEST_F(CliTest, CopyOneObjectKeepsItsBytesAndMethod) {
    const std::string text = textBytes(50000);
    put(key("src"), text, "zstd");
    ASSERT_EQ(vrel({"cp", key("src"), key("dst")}).status, kOk);
    EXPECT_TRUE(vrel({"cat", key("dst")}).out == text);

    ASSERT_EQ(vrel({"cp", "--dst-bucket", "backup", key("src"), key("elsewhere")}).status, kOk);
    RunOptions backup = env();
    backup.env["OSS_BUCKET"] = "backup";
    EXPECT_TRUE(vrel({"cat", key("elsewhere")}, backup).out == text);
    EXPECT_EQ(vrel({"exists", key("elsewhere")}).status, kAbsent) << "not in the source bucket";

    RunResult absent = vrel({"cp", key("no-such"), key("dst2")});
    EXPECT_EQ(absent.status, kAbsent);
    EXPECT_NE(absent.err.find("404"), std::string::npos) << absent.err;
}

TEST_F(CliTest, CopyAPrefixIntoAnotherBucket) {
    const std::string base = key("");
    put(base + "data/a", "A", "lz4");
    put(base + "data/x/b", "BB");
    put(base + "data/x/c", "CCC", "zstd");

    RunResult cp = vrel({"cp", "-r", "--dst-bucket", "backup", base + "data/", base + "copy/"});
    ASSERT_EQ(cp.status, kOk) << cp.err;
    EXPECT_EQ(cp.err, "") << "no bar when stderr is not a terminal";

    RunOptions backup = env();
    backup.env["OSS_BUCKET"] = "backup";
    EXPECT_EQ(vrel({"ls", base + "copy/"}, backup).out,
              base + "copy/a\n" + base + "copy/x/b\n" + base + "copy/x/c\n");
    EXPECT_EQ(vrel({"cat", base + "copy/x/c"}, backup).out, "CCC");

    RunResult nothing = vrel({"cp", "-r", base + "empty/", base + "copy2/"});
    EXPECT_EQ(nothing.status, kAbsent);
    EXPECT_NE(nothing.err.find("no objects"), std::string::npos) << nothing.err;
}

TEST_F(CliTest, CopyAPrefixDrawsItsProgressOnATerminal) {
    const std::string base = key("");
    for (const char *name : {"p/1", "p/2", "p/3"}) put(base + name, name);
    RunOptions o = env();
    o.stderrOnTerminal = true;
    RunResult cp = vrel({"cp", "-r", base + "p/", base + "q/"}, o);
    ASSERT_EQ(cp.status, kOk) << cp.err;
    EXPECT_NE(cp.err.find("100%"), std::string::npos) << cp.err;
    EXPECT_NE(cp.err.find("3/3 objects"), std::string::npos) << cp.err;
    EXPECT_EQ(vrel({"ls", base + "q/"}).out, base + "q/1\n" + base + "q/2\n" + base + "q/3\n");
}

TEST_F(CliTest, LargePutAndGetDrawABarOnATerminal) {
    TempDir dir;
    writeFile(dir.file("big"), randomBytes(5u << 20, 3));
    RunOptions o = env();
    o.stderrOnTerminal = true;
    RunResult put = vrel({"put", dir.file("big"), key("big")}, o);
    ASSERT_EQ(put.status, kOk) << put.err;
    EXPECT_NE(put.err.find("100%"), std::string::npos) << put.err;
    RunResult get = vrel({"get", key("big"), dir.file("back")}, o);
    ASSERT_EQ(get.status, kOk) << get.err;
    EXPECT_NE(get.err.find("100%"), std::string::npos) << get.err;
    EXPECT_TRUE(readFile(dir.file("back")) == readFile(dir.file("big")));
}

// ----------------------------------------------------------------------------------
// Credentials, service failures and retries

TEST_F(CliTest, CredentialsFromOptionsFilesAndTokens) {
    const std::string k = key("cred");
    put(k, "via env");
    TempDir dir;
    writeFile(dir.file("secret"), kPlain.secret + "\n");
    chmod(dir.file("secret").c_str(), 0600);

    RunOptions bare;   // nothing in the environment: everything from options
    RunResult from_file = vrel({"cat", "--endpoint", server_->endpoint(), "--bucket", "demo", "--key-id", kPlain.id,
                                "--key-secret-file", dir.file("secret"), k},
                               bare);
    EXPECT_EQ(from_file.status, kOk) << from_file.err;
    EXPECT_EQ(from_file.out, "via env");

    RunResult inline_secret = vrel({"cat", "--endpoint=" + server_->endpoint(), "--bucket=demo",
                                    "--key-id=" + kPlain.id, "--key-secret=" + kPlain.secret, k},
                                   bare);
    EXPECT_EQ(inline_secret.status, kOk) << inline_secret.err;

    EXPECT_EQ(vrel({"cat", k}, env(kWithToken)).out, "via env") << "temporary key with its token";
    RunOptions token_option = env(kWithToken);
    token_option.env.erase("OSS_SESSION_TOKEN");
    EXPECT_EQ(vrel({"cat", "--token", kWithToken.token, k}, token_option).status, kOk);
}

// A secret or token given on the command line is blanked in the process's own argv, so a
// look at the process list while a request runs does not show it.
TEST_F(CliTest, ASecretOnTheCommandLineLeavesTheProcessList) {
    // Under an emulator the process list shows the emulator's own command line, which
    // the tool cannot reach: there is nothing to check.
    if (vrel::testing::emulated()) GTEST_SKIP() << "the process list shows the emulator's arguments";
    const std::string k = key("slow");
    put(k, "eventually");
    server_->control().addFault(Fault::stall(1500).onOp("get").onKey(k));
    RunOptions bare;
    bool seen_blank = false;
    std::string last_cmdline;
    bare.whileRunning = [&](pid_t pid) {
        const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
        for (int i = 0; i < 300 && !seen_blank; ++i) {
            std::string cmdline = readFile(path);
            std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
            if (!cmdline.empty()) last_cmdline = cmdline;
            seen_blank = cmdline.find(k) != std::string::npos &&
                         cmdline.find(kWithToken.secret) == std::string::npos &&
                         cmdline.find(kWithToken.token) == std::string::npos;
            if (!seen_blank) usleep(10000);
        }
    };
    RunResult r = vrel({"cat", "--endpoint", server_->endpoint(), "--bucket", "demo", "--key-id", kWithToken.id,
                        "--key-secret", kWithToken.secret, "--token=" + kWithToken.token, k},
                       bare);
    EXPECT_EQ(r.status, kOk) << r.err;
    EXPECT_EQ(r.out, "eventually");
    EXPECT_TRUE(seen_blank) << "while running, the command line read: " << last_cmdline.size() << " bytes";
}

TEST_F(CliTest, RefusedCredentialsAndDeadEndpointsAreServiceFailures) {
    const std::string k = key("guarded");
    put(k, "x");
    Credential wrong_secret = kPlain;
    wrong_secret.secret = "cli-Wrong-Secret-0000";
    Credential unknown_id = kPlain;
    unknown_id.id = "no-such-key-id";
    Credential missing_token = kWithToken;
    missing_token.token.clear();
    TempDir dir;
    writeFile(dir.file("local"), "local bytes");
    RunOptions dead = env();
    dead.env["OSS_ENDPOINT"] = "http://127.0.0.1:1";

    struct {
        const char *name;
        RunOptions options;
        std::vector<std::string> args;
        const char *err_has;
    } cases[] = {
        {"wrong secret, cat", env(wrong_secret), {"cat", k}, "403"},
        {"wrong secret, put", env(wrong_secret), {"put", dir.file("local"), key("never")}, "403"},
        {"wrong secret, ls", env(wrong_secret), {"ls", key("")}, "403"},
        {"wrong secret, exists", env(wrong_secret), {"exists", k}, "403"},
        {"unknown key id", env(unknown_id), {"rm", k}, "403"},
        {"temporary key without its token", env(missing_token), {"du", key("")}, "403"},
        {"nothing listening", dead, {"--retries", "1", "cp", k, key("c")}, "Error code"},
        {"bad bucket name", env(), {"--bucket", "Not_A_Bucket", "mkdir", key("d")}, "Error code"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = vrel(c.args, c.options);
        EXPECT_EQ(r.status, kService) << r.err;
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
        EXPECT_EQ(r.err.rfind("vrel: ", 0), 0u) << r.err;
    }
    EXPECT_EQ(vrel({"cat", k}).out, "x") << "nothing was changed by the refused calls";
    EXPECT_EQ(vrel({"exists", key("never")}).status, kAbsent);
}

TEST_F(CliTest, RetriesFollowTheOptions) {
    const std::string k = key("flaky");
    put(k, "steady");
    auto gets = [&] {
        int n = 0;
        for (const auto &e : server_->control().journal())
            if (e.method == "GET" && e.path.find("flaky") != std::string::npos && e.query.empty()) ++n;
        return n;
    };

    server_->control().clearJournal();
    server_->control().addFault(Fault::answer(503, "ServiceUnavailable", "try later").onOp("get").onKey(k).times(10));
    RunResult down = vrel({"--retries", "2", "--retry-interval", "1000", "cat", k});
    EXPECT_EQ(down.status, kService);
    EXPECT_NE(down.err.find("503"), std::string::npos) << down.err;
    EXPECT_EQ(gets(), 2) << "two attempts of the read";

    server_->control().clearFaults();
    server_->control().clearJournal();
    server_->control().addFault(Fault::answer(503, "ServiceUnavailable", "try later").onOp("get").onKey(k).times(1));
    RunResult recovered = vrel({"--retries", "3", "cat", k});
    EXPECT_EQ(recovered.status, kOk) << recovered.err;
    EXPECT_EQ(recovered.out, "steady");
    EXPECT_EQ(gets(), 2) << "one failed attempt, one good one";
}

TEST_F(CliTest, ACopyThatStopsSaysHowFarItGot) {
    const std::string base = key("");
    for (const char *name : {"s/1", "s/2", "s/3"}) put(base + name, name);
    server_->control().addFault(Fault::answer(403, "AccessDenied", "no copies today").onOp("copy").onKey(base + "t/2"));
    RunResult r = vrel({"cp", "-r", base + "s/", base + "t/"});
    EXPECT_EQ(r.status, kService);
    EXPECT_NE(r.err.find("after 1 objects"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("403"), std::string::npos) << r.err;
    EXPECT_EQ(vrel({"ls", base + "t/"}).out, base + "t/1\n");
}

}  // namespace
