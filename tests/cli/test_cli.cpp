// The vrel tool against the local object server: each command's happy path, its
// failures and exit statuses, credentials, retries, and that no secret ever shows.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli_fixture.h"
#include "launcher.h"

namespace {

using namespace vrel::clitest;
using vrel::testing::Credential;
using vrel::testing::Fault;

// ----------------------------------------------------------------------------------
// Usage, help and exit statuses that need no service

struct UsageCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    const char *out_has;   // expected on stdout (help), or nullptr
    const char *err_has;   // expected on stderr, or nullptr
};

// Each row is one run with its expected status and a piece of text that must appear. A nullptr
// leaves that stream unchecked, so the help rows make no demand on standard error and the error
// rows make none on standard output.
TEST_F(CliTest, HelpAndUsageErrorsAnswerWithoutTheService) {
    const UsageCase cases[] = {
        {"help", {"--help"}, kOk, "Exit status", nullptr},
        {"help lists every command", {"-h"}, kOk, "cp -r SRCPREFIX DSTPREFIX", nullptr},
        {"command help", {"put", "--help"}, kOk, "usage: vrel put", nullptr},
        {"help command", {"help", "cp"}, kOk, "--dst-bucket", nullptr},
        {"help with a secret given", {"--key-secret", kPlain.secret, "--help"}, kOk, "--key-secret-file", nullptr},
        {"version", {"--version"}, kOk, "vrel 1.1.0 (libvrel 1.1.0)", nullptr},
        {"-h is help outside ls and du", {"cp", "-h"}, kOk, "usage: vrel cp", nullptr},
        {"combined flags with -h", {"rm", "-rh"}, kOk, "usage: vrel rm", nullptr},
        {"no command", {}, kUsage, nullptr, "no command"},
        {"unknown command", {"frobnicate"}, kUsage, nullptr, "unknown command"},
        {"unknown option", {"ls", "--colour"}, kUsage, nullptr, "unknown option --colour"},
        {"missing value", {"ls", "--bucket"}, kUsage, nullptr, "needs a value"},
        {"missing argument", {"put", "only-one"}, kUsage, nullptr, "missing arguments"},
        {"extra argument", {"cat", "a", "b"}, kUsage, nullptr, "too many arguments"},
        {"-r where it does not apply", {"stat", "-r", "k"}, kUsage, nullptr, "-r does not apply"},
        {"-l where it does not apply", {"du", "-l"}, kUsage, nullptr, "-l does not apply"},
        {"--human-readable on get", {"get", "--human-readable", "k", "-"}, kUsage, nullptr, "ls and du only"},
        {"--json on stat", {"stat", "--json", "k"}, kUsage, nullptr, "ls and du only"},
        {"-f on get", {"get", "-f", "k", "-"}, kUsage, nullptr, "rm only"},
        {"-j on ls", {"ls", "-j", "4"}, kUsage, nullptr, "-j applies"},
        {"-j of 0", {"cp", "-rj0", "a/", "b/"}, kUsage, nullptr, "-j takes"},
        {"-j without a number", {"rm", "-j"}, kUsage, nullptr, "needs a value"},
        {"unknown letter among flags", {"ls", "-lx"}, kUsage, nullptr, "unknown option -x"},
        {"standard input into a prefix", {"put", "-", "dir/"}, kUsage, nullptr, "standard input has no name"},
        {"empty endpoint", {"--endpoint", "", "ls"}, kUsage, nullptr, "--endpoint is empty"},
        {"empty endpoint inline", {"ls", "--endpoint="}, kUsage, nullptr, "--endpoint is empty"},
        {"compress on get", {"get", "--compress", "lz4", "k", "-"}, kUsage, nullptr, "put and sync only"},
        {"dst-bucket on rm", {"rm", "--dst-bucket", "backup", "k"}, kUsage, nullptr, "cp only"},
        {"bad compression", {"put", "--compress", "gzip", "-", "k"}, kUsage, nullptr, "--compress"},
        {"bad zstd level", {"put", "--compress", "zstd:high", "-", "k"}, kUsage, nullptr, "--compress"},
        {"zstd level past the range", {"put", "--compress", "zstd:23", "-", "k"}, kUsage, nullptr, "from -131072 to 22"},
        {"level on a method without levels", {"put", "--compress", "lz4:1", "-", "k"}, kUsage, nullptr, "not 'lz4:1'"},
        {"method name with a tail", {"put", "--compress", "zstdx", "-", "k"}, kUsage, nullptr, "not 'zstdx'"},
        {"zero retries", {"ls", "--retries", "0"}, kUsage, nullptr, "--retries"},
        {"negative interval", {"ls", "--retry-interval=-5"}, kUsage, nullptr, "--retry-interval"},
        {"empty key", {"exists", ""}, kUsage, nullptr, "must not be empty"},
        {"whole bucket delete", {"rm", "-r", ""}, kUsage, nullptr, "whole bucket"},
        {"whole bucket among prefixes", {"rm", "-rf", "a/", ""}, kUsage, nullptr, "whole bucket"},
        {"an empty key among several", {"exists", "a", ""}, kUsage, nullptr, "must not be empty"},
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
            // Counting newlines holds a usage error to exactly one line, so a message followed by
            // the whole help text would fail here.
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
        }
    }
}

// Said once, also by the commands that hand their work to worker processes.
TEST_F(CliTest, MissingConnectionSettingsAreUsageErrors) {
    TempDir dir;
    writeFile(dir.file("a"), "a");
    writeFile(dir.file("b"), "b");
    const struct {
        const char *drop;
        const char *errHas;
    } cases[] = {
        {"OSS_ENDPOINT", "no endpoint"},
        {"OSS_BUCKET", "no bucket"},
        {"OSS_ACCESS_KEY_ID", "no access key id"},
        {"OSS_ACCESS_KEY_SECRET", "no access key secret"},
    };
    // One plain listing, then three commands that work on a tree or on several keys. The two files
    // written above give put -r something to send, so it cannot end early for want of input.
    const std::vector<std::vector<std::string>> commands = {
        {"ls"}, {"put", "-r", dir.path(), "p"}, {"rm", "k1", "k2", "k3"}, {"cp", "-r", "-j", "3", "a/", "b/"}};
    for (const auto &c : cases) {
        for (const auto &command : commands) {
            SCOPED_TRACE(std::string(c.drop) + " for " + command[0] + " " + (command.size() > 1 ? command[1] : ""));
            // The environment is built anew for each run, so exactly one setting is missing at a
            // time and the message can be tied to it.
            RunOptions o = env();
            o.env.erase(c.drop);
            RunResult r = vrel(command, o);
            EXPECT_EQ(r.status, kUsage);
            EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
            // If several workers each reported the missing setting, the text search above would
            // still pass; the line count is what catches the repeats.
            EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
        }
    }
}

// ----------------------------------------------------------------------------------
// put, get and cat

struct RoundTrip {
    // Serves both as the object's name in the bucket and as the suffix of the generated test's
    // name. GoogleTest takes only letters, digits and underscores there, and the names must differ
    // from each other.
    const char *name;
    const char *compress;
    std::string bytes;
};

// GoogleTest finds this function through the namespace of its argument and uses it to print the
// parameter. Giving the size in place of the content keeps megabytes of data out of the test
// output.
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
    // An ASSERT, since the reads below would only add misleading failures if the object had never
    // been stored.
    ASSERT_EQ(put.status, kOk) << put.err;
    EXPECT_EQ(put.out, "");
    EXPECT_EQ(put.err, "") << "no bar or chatter when stderr is not a terminal";

    RunResult get = vrel({"get", k, dir.file("out")});
    ASSERT_EQ(get.status, kOk) << get.err;
    EXPECT_EQ(get.err, "");
    // Compared inside EXPECT_TRUE on purpose: EXPECT_EQ would print both strings on a mismatch,
    // and these run to several megabytes of binary data.
    EXPECT_TRUE(readFile(dir.file("out")) == c.bytes) << "get gave different bytes";

    // Standard output is a file here, so the bytes come back unchanged, zeros and newlines
    // included, and can be compared with the input as they are.
    RunResult to_stdout = vrel({"get", k, "-"});
    ASSERT_EQ(to_stdout.status, kOk) << to_stdout.err;
    EXPECT_TRUE(to_stdout.out == c.bytes);

    RunResult cat = vrel({"cat", k});
    ASSERT_EQ(cat.status, kOk) << cat.err;
    EXPECT_TRUE(cat.out == c.bytes);
}

// The sizes are chosen around the 4 MiB piece of 4194304 bytes. The 9437307 random bytes span two
// full pieces and a rest of 1048699, and the 5242887 bytes of text go one piece and 1048583 bytes
// far. The empty and one-byte rows cover the other end, where compression has nothing to gain.
INSTANTIATE_TEST_SUITE_P(
    Methods, CliRoundTrip,
    ::testing::Values(RoundTrip{"empty_none", "none", ""}, RoundTrip{"empty_zstd", "zstd", ""},
                      RoundTrip{"one_byte_none", "none", "x"}, RoundTrip{"one_byte_zstd", "zstd", "x"},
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
    // The replacement is shorter than what it replaces, 7 bytes after 27, so a leftover tail of
    // the first version would show in the output of cat. It also changes the method, from the
    // default none to lz4.
    put(k, "second\n", "lz4");
    EXPECT_EQ(vrel({"cat", k}).out, "second\n");
}

// A get onto a device or a pipe writes through it and leaves the node in place: renaming
// a finished file onto /dev/null would have replaced the device with a regular file.
TEST_F(CliTest, GetOntoAPipeWritesThroughItAndKeepsTheNode) {
    TempDir dir;
    const std::string k = key("piped");
    const std::string bytes = textBytes(200000);
    put(k, bytes, "zstd");
    const std::string pipe = dir.file("pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The reader never blocks, so the test cannot hang however the tool treats the pipe:
    // it drains until the tool has ended and no writer is left.
    int fd = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Atomic because the test thread sets it while the reader polls it. The received string needs
    // no lock: it belongs to the reader until the join and is read only afterwards.
    std::atomic<bool> done{false};
    std::string received;
    std::thread reader([&] {
        char buf[65536];
        for (;;) {
            // On this non-blocking descriptor a read gives 0 while no process has the pipe open
            // for writing, and -1 while a writer is there but has sent nothing.
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                received.append(buf, static_cast<size_t>(n));
            } else if (n == 0 && done) {
                // A zero alone is not the end, since it also comes back before the tool has opened
                // the pipe; that is why the flag is asked as well.
                break;
            } else {
                // Reached while the tool has yet to open the pipe or to write more; the short
                // sleep keeps the loop from spinning.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    // No ASSERT may stand between the start of the thread and its join. It would return from the
    // test with the thread still joinable, and the destructor of std::thread would then end the
    // whole program.
    RunResult r = vrel({"get", k, pipe});
    // The flag has to be set before the join, because the reader does not leave its loop without
    // it.
    done = true;
    reader.join();
    ::close(fd);
    EXPECT_EQ(r.status, kOk) << r.err;
    EXPECT_TRUE(received == bytes) << received.size() << " bytes came through the pipe";
    struct stat st;
    ASSERT_EQ(::stat(pipe.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the pipe was replaced";
    // The one entry expected is the pipe itself; a second one would be a temporary file the tool
    // had written beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "a partial file was left";
}

TEST_F(CliTest, GetAndCatFailures) {
    TempDir dir;
    const std::string marker = key("folder");
    // mkdir is given the name without a slash, while the rows below ask for the marker under the
    // name with one.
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
        {"directory marker, cat", {"cat", marker + "/"}, kService, "a directory marker: no file (get -r"},
        {"directory marker, get", {"get", marker + "/", dir.file("marker")}, kService, "a directory marker: no file"},
        {"unwritable target", {"get", present, dir.file("no/such/dir/out")}, kLocal, "cannot create"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = vrel(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // A failing cat or get must keep standard output empty, so that a script never takes an
        // error text for the object's content.
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fileExists(dir.file("absent"))) << "a failed get leaves no file";
    // Looks at the whole directory instead of one name, so a partial file is found whatever it was
    // called. The marker row and the unwritable target are covered by this check too.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "nor a partial one";
}

// An absent object reads the same in every command, with a hint where the user likely
// meant a tree or a local file; "/" is the root.
TEST_F(CliTest, AbsentObjectsSayOneTextWithAHint) {
    TempDir dir;
    writeFile(dir.file("local.npy"), "local");
    const std::string tree = key("tree");
    // Only the object below the prefix is stored. The name without the slash is therefore absent
    // as an object yet has something under it, which is the state that calls for the -r hint.
    put(tree + "/f", "f");
    const std::string prefixHint = "no such object; objects lie under " + tree + "/ (-r takes the tree)";
    struct {
        const char *name;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"mv of an absent key", {"mv", key("absent"), key("to")}, "no such object\n"},
        {"cp of a local file", {"cp", dir.file("local.npy"), key("notes/")},
         "no such object; " + dir.file("local.npy") + " is a local file (vrel put stores it)"},
        {"stat of a prefix", {"stat", tree}, prefixHint},
        {"rm of a prefix", {"rm", tree}, prefixHint},
        {"get of a prefix", {"get", tree, dir.file("out")}, prefixHint},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = vrel(c.args);
        EXPECT_EQ(r.status, kAbsent) << r.err;
        // The text expected for mv ends in a newline straight after "no such object", so that row
        // also proves that no hint is added where none fits. The other rows expect the hint
        // itself.
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // "Error code" begins the text of a service error; an absent object must be told in the
        // tool's own words instead.
        EXPECT_EQ(r.err.find("Error code"), std::string::npos) << r.err;
    }
    // One of the rows ran rm on the prefix without -r, so this also shows that the refused command
    // left the object below it alone.
    EXPECT_EQ(vrel({"cat", tree + "/f"}).out, "f");
    RunResult root = vrel({"ls", "/"});
    EXPECT_EQ(root.status, kOk) << root.err;
    EXPECT_NE(root.out.find("PRE " + key("")), std::string::npos) << root.out;
}

TEST_F(CliTest, PutFailures) {
    TempDir dir;
    writeFile(dir.file("empty"), "");
    const std::string k = key("kept");
    // Both refused puts below aim at this key, so any write they made would change the content
    // read back after the loop.
    put(k, "old content");
    RunOptions emptyInput = env();
    emptyInput.input = "";
    struct {
        const char *name;
        std::vector<std::string> args;
        RunOptions options;
        int status;
        const char *errHas;
    } cases[] = {
        {"missing local file", {"put", dir.file("nope"), k}, env(), kLocal, "cannot open"},
        {"a directory", {"put", dir.path(), k}, env(), kLocal, "is a directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = vrel(c.args, c.options);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    }
    EXPECT_EQ(vrel({"cat", k}).out, "old content") << "a refused put leaves the object as it was";

    // Empty input is an empty file, not a failure: stored, and read back as one.
    RunResult empty = vrel({"put", "-", k}, emptyInput);
    EXPECT_EQ(empty.status, kOk) << empty.err;
    EXPECT_EQ(vrel({"stat", k}).out.find("length: 0\n") != std::string::npos, true);
    // The copy takes the empty object through cp as well, and the get below then reads the copy
    // instead of the object that put stored.
    EXPECT_EQ(vrel({"cp", k, k + "-copy"}).status, kOk);
    RunResult back = vrel({"get", k + "-copy", dir.file("back")});
    EXPECT_EQ(back.status, kOk) << back.err;
    // Existence is checked apart from the content, because readFile gives an empty string for a
    // missing file too and the comparison below would pass without one.
    EXPECT_TRUE(fileExists(dir.file("back")));
    EXPECT_EQ(readFile(dir.file("back")), "");
}

// ----------------------------------------------------------------------------------
// cp

TEST_F(CliTest, CopyOneObjectKeepsItsBytesAndMethod) {
    const std::string text = textBytes(50000);
    put(key("src"), text, "zstd");
    ASSERT_EQ(vrel({"cp", key("src"), key("dst")}).status, kOk);
    EXPECT_TRUE(vrel({"cat", key("dst")}).out == text);

    ASSERT_EQ(vrel({"cp", "--dst-bucket", "backup", key("src"), key("elsewhere")}).status, kOk);
    // The same connection and credentials with only the bucket changed, so the cat below reads
    // what the copy wrote on the other side.
    RunOptions backup = env();
    backup.env["OSS_BUCKET"] = "backup";
    EXPECT_TRUE(vrel({"cat", key("elsewhere")}, backup).out == text);
    // Asks the default bucket for the same key. Without this, a tool that wrote the copy to both
    // buckets would pass.
    EXPECT_EQ(vrel({"exists", key("elsewhere")}).status, kAbsent) << "not in the source bucket";

    RunResult absent = vrel({"cp", key("no-such"), key("dst2")});
    EXPECT_EQ(absent.status, kAbsent);
    EXPECT_NE(absent.err.find(": no such object"), std::string::npos) << absent.err;
}

TEST_F(CliTest, CopyAPrefixIntoAnotherBucket) {
    const std::string base = key("");
    // Three objects on two levels, each stored with another method, so the copy has to carry over
    // the nested names as well as differently stored content.
    put(base + "data/a", "A", "lz4");
    put(base + "data/x/b", "BB");
    put(base + "data/x/c", "CCC", "zstd");

    RunResult cp = vrel({"cp", "-r", "--dst-bucket", "backup", base + "data/", base + "copy/"});
    ASSERT_EQ(cp.status, kOk) << cp.err;
    // Only the summary when stderr is not a terminal.
    ASSERT_EQ(lines(cp.err).size(), 1u) << cp.err;
    // rfind with position 0 matches only at the very start, so this is a starts-with test. The
    // count of 3 matches the three puts above.
    EXPECT_EQ(cp.err.rfind("vrel: cp -r " + base + "data/: 3 objects in ", 0), 0u) << cp.err;
    EXPECT_TRUE(cp.err.ends_with(", 0 failed\n")) << cp.err;

    RunOptions backup = env();
    backup.env["OSS_BUCKET"] = "backup";
    // The part of a key after the source prefix is kept: data/x/b becomes copy/x/b. Comparing the
    // whole listing also rules out extra objects under the target.
    EXPECT_EQ(vrel({"ls", "-R", base + "copy/"}, backup).out,
              base + "copy/a\n" + base + "copy/x/b\n" + base + "copy/x/c\n");
    EXPECT_EQ(vrel({"cat", base + "copy/x/c"}, backup).out, "CCC");

    // Nothing was stored under this prefix, and a copy of nothing must answer as absent instead of
    // succeeding with a count of zero.
    RunResult nothing = vrel({"cp", "-r", base + "empty/", base + "copy2/"});
    EXPECT_EQ(nothing.status, kAbsent);
    EXPECT_NE(nothing.err.find("no objects"), std::string::npos) << nothing.err;
}

// ----------------------------------------------------------------------------------
// Credentials, service failures and retries

TEST_F(CliTest, CredentialsFromOptionsFilesAndTokens) {
    const std::string k = key("cred");
    put(k, "via env");
    TempDir dir;
    // The file ends in a newline, as text files commonly do. The login works only if the tool does
    // not take that newline as part of the secret.
    writeFile(dir.file("secret"), kPlain.secret + "\n");
    chmod(dir.file("secret").c_str(), 0600);

    RunOptions bare;   // nothing in the environment: everything from options
    RunResult from_file = vrel({"cat", "--endpoint", server_->endpoint(), "--bucket", "demo", "--key-id", kPlain.id,
                                "--key-secret-file", dir.file("secret"), k},
                               bare);
    EXPECT_EQ(from_file.status, kOk) << from_file.err;
    EXPECT_EQ(from_file.out, "via env");

    // The same connection in the --name=value form, with the secret itself on the command line
    // instead of in a file.
    RunResult inline_secret = vrel({"cat", "--endpoint=" + server_->endpoint(), "--bucket=demo",
                                    "--key-id=" + kPlain.id, "--key-secret=" + kPlain.secret, k},
                                   bare);
    EXPECT_EQ(inline_secret.status, kOk) << inline_secret.err;

    EXPECT_EQ(vrel({"cat", k}, env(kWithToken)).out, "via env") << "temporary key with its token";
    RunOptions token_option = env(kWithToken);
    // With the variable gone, the --token option is the only place the token can come from, so a
    // success proves that the option is used.
    token_option.env.erase("OSS_SESSION_TOKEN");
    EXPECT_EQ(vrel({"cat", "--token", kWithToken.token, k}, token_option).status, kOk);
}

// A secret or token given on the command line is blanked in the process's own argv, so a
// look at the process list while a request runs does not show it.
TEST_F(CliTest, ASecretOnTheCommandLineLeavesTheProcessList) {
    // Under an emulator the process list shows the emulator's own copy of the command
    // line, which the emulated tool cannot reach, so the check means nothing there; the
    // blanking itself is checked everywhere by CliOptionRows.ASecretLeavesArgvInEveryForm.
    if (vrel::testing::emulated())
        GTEST_SKIP() << "meaningless under an emulator: the process list shows the emulator's own arguments, "
                        "which the tool cannot blank (CliOptionRows.ASecretLeavesArgvInEveryForm checks the blanking)";
    const std::string k = key("slow");
    put(k, "eventually");
    // The request stalls, so the tool is still running while its command line is read.
    server_->control().addFault(Fault::stall(3000).onOp("get").onKey(k));
    // With an empty environment, the command line is the only source of the secret and the token.
    RunOptions bare;
    bool seen_blank = false;
    std::string last_cmdline;
    bare.whileRunning = [&](pid_t pid) {
        const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
        // Polls for at most 2000 rounds of 10 ms, about 20 seconds, and stops at the first reading
        // that shows the blanked form.
        for (int i = 0; i < 2000 && !seen_blank; ++i) {
            std::string cmdline = readFile(path);
            // The kernel separates the arguments with zero bytes; spaces turn them into one
            // readable line.
            std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
            // The command line reads as empty once the process has ended, so the last one with
            // content is kept for the message at the end.
            if (!cmdline.empty()) last_cmdline = cmdline;
            // Right after the fork the child still shows the test program's own arguments, which
            // hold no secret either. Asking for the object key as well makes sure that the tool's
            // own command line is being read and that blanking left the other arguments in place.
            seen_blank = cmdline.find(k) != std::string::npos &&
                         cmdline.find(kWithToken.secret) == std::string::npos &&
                         cmdline.find(kWithToken.token) == std::string::npos;
            if (!seen_blank) usleep(10000);
        }
    };
    // The secret is passed as a separate argument and the token joined to its option by an equals
    // sign, so both spellings have to be blanked.
    RunResult r = vrel({"cat", "--endpoint", server_->endpoint(), "--bucket", "demo", "--key-id", kWithToken.id,
                        "--key-secret", kWithToken.secret, "--token=" + kWithToken.token, k},
                       bare);
    EXPECT_EQ(r.status, kOk) << r.err;
    EXPECT_EQ(r.out, "eventually");
    // Gives only the length of what was read: the text itself could hold the secret and would end
    // up in the test log.
    EXPECT_TRUE(seen_blank) << "while running, the command line read: " << last_cmdline.size() << " bytes";
}

TEST_F(CliTest, RefusedCredentialsAndDeadEndpointsAreServiceFailures) {
    const std::string k = key("guarded");
    put(k, "x");
    // Each of the three credentials is a working one with a single part spoiled: the secret, the
    // id or the token. A refusal can thus be put down to that part.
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
        {"nothing listening", dead, {"--retries", "1", "--retry-interval", "1000", "cp", k, key("c")}, "Error code"},
        {"bad bucket name", env(), {"--bucket", "Not_A_Bucket", "mkdir", key("d")}, "Error code"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = vrel(c.args, c.options);
        EXPECT_EQ(r.status, kService) << r.err;
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
        // One line that starts with the tool's name, also where the request was tried more than
        // once or the connection itself failed.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
        EXPECT_EQ(r.err.rfind("vrel: ", 0), 0u) << r.err;
    }
    // The rows include an rm of this key with an unknown id, so reading it back with the good
    // credential shows that the refusal came before any change.
    EXPECT_EQ(vrel({"cat", k}).out, "x") << "nothing was changed by the refused calls";
    EXPECT_EQ(vrel({"exists", key("never")}).status, kAbsent);
}

TEST_F(CliTest, RetriesFollowTheOptions) {
    const std::string k = key("flaky");
    put(k, "steady");
    // Counts the reads of this object in the server's journal. Requests with a query string are
    // left out, so a listing, for one, does not count.
    auto gets = [&] {
        int n = 0;
        for (const auto &e : server_->control().journal())
            if (e.method == "GET" && e.path.find("flaky") != std::string::npos && e.query.empty()) ++n;
        return n;
    };

    // Cleared so that requests made by the put above cannot enter the count.
    server_->control().clearJournal();
    // Ten failing answers are more than the run can use up, so every attempt it makes fails.
    server_->control().addFault(Fault::answer(503, "ServiceUnavailable", "try later").onOp("get").onKey(k).times(10));
    RunResult down = vrel({"--retries", "2", "--retry-interval", "1000", "cat", k});
    EXPECT_EQ(down.status, kService);
    EXPECT_NE(down.err.find("503"), std::string::npos) << down.err;
    // The option counts all attempts, not the extra ones: --retries 2 gives two requests in total,
    // not three.
    EXPECT_EQ(gets(), 2) << "two attempts of the read";

    // Two of the ten faults are used by now; the eight left over would break the next run as well
    // if they stayed.
    server_->control().clearFaults();
    server_->control().clearJournal();
    server_->control().addFault(Fault::answer(503, "ServiceUnavailable", "try later").onOp("get").onKey(k).times(1));
    RunResult recovered = vrel({"--retries", "3", "--retry-interval", "1000", "cat", k});
    EXPECT_EQ(recovered.status, kOk) << recovered.err;
    EXPECT_EQ(recovered.out, "steady");
    // One failed request, one retry that succeeds and one read of the content make 3. The run
    // before stopped at 2 because it never got past the header.
    EXPECT_EQ(gets(), 3) << "the header's failed attempt and its retry, then the read";
}

// Unlike the library's prefix copy, which stops at the first failure, the tool copies
// what it can and names what failed; the status says that something did.
TEST_F(CliTest, APrefixCopyNamesTheObjectsThatFailed) {
    const std::string base = key("");
    for (const char *name : {"s/1", "s/2", "s/3"}) put(base + name, name);
    // The fault is tied to the destination key, so of the three copies only the one from s/2 to
    // t/2 is refused.
    server_->control().addFault(Fault::answer(403, "AccessDenied", "no copies today").onOp("copy").onKey(base + "t/2"));
    RunResult r = vrel({"cp", "-r", base + "s/", base + "t/"});
    EXPECT_EQ(r.status, kService);
    // The message names the source object, although the fault was set on the destination.
    EXPECT_NE(r.err.find("vrel: cp " + base + "s/2: Error code 403"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("2 objects in"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 failed"), std::string::npos) << r.err;
    // The listing agrees with the summary of 2 copied and 1 failed: t/1 and t/3 are there, and t/2
    // has left nothing behind.
    EXPECT_EQ(vrel({"ls", "-R", base + "t/"}).out, base + "t/1\n" + base + "t/3\n");
}

}  // namespace
