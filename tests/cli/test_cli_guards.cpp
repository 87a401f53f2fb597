// The guards of the tool against losing data: sync takes its remote side marked and
// sends nothing when it would have to guess; sync --delete deletes nothing after any
// entry of the source was skipped or failed, and never the whole bucket unasked; mv -r
// and cp -r refuse a tree whose copies would land on their own sources. Checked through
// the server's journal.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace {

using namespace vrel::clitest;
using vrel::testing::Fault;


size_t requestsOf(const std::vector<vrel::testing::JournalEntry> &journal, const std::string &method) {
    size_t n = 0;
    for (const auto &entry : journal) n += entry.method == method;
    return n;
}

TEST_F(CliTest, SyncTakesItsRemoteSideMarked) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("sdoc"));
    const std::string base = key("");
    put(base + "doc/a", "A");
    put(base + "doc/b", "B");
    struct {
        const char *name;
        std::vector<std::string> args;
        const char *says;
    } refused[] = {
        // An empty local directory named like the source: the old guess deleted doc/.
        {"two bare sides", {"sync", "--delete", dir.file("sdoc"), base + "doc"}, "which side is remote?"},
        {"two marked sides", {"sync", remote(base + "doc"), remote(base + "doc2")}, "both sides are remote"},
        {"a marked local side of get", {"get", base + "doc/a", remote(base + "x")}, "takes a local path here"},
        {"a marked bucket without a name", {"ls", "vrel:///doc"}, "names no bucket"},
        {"two buckets for rm", {"rm", remote(base + "doc/a"), "vrel://other/x"}, "name two buckets"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        server_->control().clearJournal();
        RunResult r = vrel(c.args);
        EXPECT_EQ(r.status, kUsage) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_TRUE(server_->control().journal().empty()) << "a refused command sends nothing";
    }
    EXPECT_EQ(lines(vrel({"ls", "-R", base + "doc/"}).out).size(), 2u);

    // The marked form names bucket and key in every command; the bucket of the
    // environment gives way to it.
    RunOptions elsewhere = env(kPlain, "no-such-bucket");
    EXPECT_EQ(vrel({"ls", remote(base + "doc/")}, elsewhere).out, "a\nb\n");
    EXPECT_EQ(vrel({"cat", remote(base + "doc/b")}, elsewhere).out, "B");
    EXPECT_EQ(vrel({"sync", remote(base + "doc"), dir.file("down")}, elsewhere).status, kOk);
    EXPECT_EQ(readFile(dir.file("down/a")), "A");
    EXPECT_EQ(vrel({"sync", dir.file("down"), remote(base + "up")}, elsewhere).status, kOk);
    EXPECT_EQ(vrel({"cat", base + "up/a"}).out, "A");
}

// Each case leaves an entry of the source unread or untransferred next to a file that
// the destination has and the source no longer does: nothing at all is deleted.
TEST_F(CliTest, SyncDeleteHoldsBackAfterAnySkipOrFailure) {
    enum class Cause { kUnreadable, kUnfollowedLink, kFailedTransfer };
    const struct {
        const char *name;
        Cause cause;
        int status;
    } cases[] = {
        {"an unreadable directory", Cause::kUnreadable, kSkipped},
        {"a link to a directory, followed before and not now", Cause::kUnfollowedLink, kSkipped},
        {"a failed transfer", Cause::kFailedTransfer, kService},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ::chmod(dir.path().c_str(), 0755);   // the unprivileged run reads it
        const std::string src = dir.file("up");
        std::filesystem::create_directories(src + "/secret");
        writeFile(src + "/secret/y", "only copy");
        writeFile(src + "/gone.txt", "deleted locally");
        writeFile(src + "/changed.txt", "v1");
        const bool link = c.cause == Cause::kUnfollowedLink;
        if (link) {
            std::filesystem::create_directories(dir.file("outside"));
            writeFile(dir.file("outside/z"), "behind a link");
            std::filesystem::create_directory_symlink(dir.file("outside"), src + "/linked");
        }
        const std::string prefix = key("n" + std::to_string(static_cast<int>(c.cause)));
        std::vector<std::string> first{"sync"};
        if (link) first.push_back("-L");
        first.insert(first.end(), {src, remote(prefix)});
        RunResult made = vrel(first);
        ASSERT_EQ(made.status, kOk) << made.err;

        std::filesystem::remove(src + "/gone.txt");
        RunOptions how = env();
        if (c.cause == Cause::kUnreadable) {
            ASSERT_EQ(::chmod((src + "/secret").c_str(), 0), 0);
            how.withoutFileModeOverride = true;
        }
        if (c.cause == Cause::kFailedTransfer) {
            writeFile(src + "/changed.txt", "v2, longer");
            server_->control().addFault(Fault::answer(403, "AccessDenied", "no").onOp("put").onKey(prefix + "/changed.txt"));
        }
        server_->control().clearJournal();
        std::vector<std::string> args{"sync", "--delete"};
        args.insert(args.end(), {src, remote(prefix)});
        RunResult r = vrel(args, how);
        ::chmod((src + "/secret").c_str(), 0755);
        server_->control().clearFaults();
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find("nothing deleted, since 1 entry was skipped or failed"), std::string::npos) << r.err;
        EXPECT_EQ(requestsOf(server_->control().journal(), "DELETE"), 0u);
        EXPECT_EQ(requestsOf(server_->control().journal(), "POST"), 0u) << "no multi-delete either";
        EXPECT_EQ(vrel({"cat", prefix + "/secret/y"}).out, "only copy");
        EXPECT_EQ(vrel({"exists", prefix + "/gone.txt"}).status, kOk) << "held back with the rest";
        if (link) {
            EXPECT_EQ(vrel({"cat", prefix + "/linked/z"}).out, "behind a link");
        }
    }
}

TEST_F(CliTest, SyncDeleteIntoTheWholeBucketIsAskedFor) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("empty"));
    put(key("kept"), "kept");
    for (const std::string target : {"vrel://demo", "vrel://demo/"}) {
        server_->control().clearJournal();
        RunResult r = vrel({"sync", "--delete", dir.file("empty"), target});
        EXPECT_EQ(r.status, kUsage) << r.err;
        EXPECT_NE(r.err.find("--whole-bucket"), std::string::npos) << r.err;
        EXPECT_TRUE(server_->control().journal().empty());
    }
    EXPECT_EQ(vrel({"cat", key("kept")}).out, "kept");
    // Asked for, it is a dry run here: every object of the bucket would go.
    RunResult asked = vrel({"sync", "--delete", "--whole-bucket", "--dry-run", dir.file("empty"), "vrel://demo"});
    EXPECT_EQ(asked.status, kOk) << asked.err;
    EXPECT_NE(asked.out.find("would delete " + key("kept")), std::string::npos) << asked.out;
}

// Source and destination trees that overlap: where a copy would land on a key of the
// source, the command is refused before it sends anything and every object keeps its
// bytes; an overlap where no copy meets a source moves soundly.
TEST_F(CliTest, TreeCopiesNeverLandOnTheirSources) {
    struct {
        const char *name;
        std::vector<std::pair<std::string, std::string>> objects;   // below the test's base
        std::vector<std::string> args;                              // "@K": base + K
        int status;
        std::vector<std::pair<std::string, std::string>> after;
    } cases[] = {
        {"mv -r into the parent", {{"p/sub/f", "AAAA"}, {"p/sub/sub/f", "BBBB"}}, {"mv", "-r", "@p/sub", "@p"}, kUsage,
         {{"p/sub/f", "AAAA"}, {"p/sub/sub/f", "BBBB"}}},
        {"mv -r of raw prefixes", {{"xa", "xa"}, {"xxa", "XXA"}}, {"mv", "-r", "--raw-prefix", "-j", "1", "@x", "@"},
         kUsage, {{"xa", "xa"}, {"xxa", "XXA"}}},
        {"mv -r onto a key the filters leave", {{"q/sub/keep", "LEFT"}, {"q/sub/sub/keep", "MOVED"}, {"q/sub/g", "G"}},
         {"mv", "-r", "--exclude", "keep", "--include", "sub/keep", "@q/sub", "@q"}, kUsage,
         {{"q/sub/keep", "LEFT"}, {"q/sub/sub/keep", "MOVED"}, {"q/sub/g", "G"}}},
        {"cp -r into the parent", {{"c/sub/f", "AAAA"}, {"c/sub/sub/f", "BBBB"}}, {"cp", "-r", "@c/sub", "@c"}, kUsage,
         {{"c/sub/f", "AAAA"}, {"c/sub/sub/f", "BBBB"}}},
        {"mv -r into the parent, nothing met", {{"r/sub/f", "AAAA"}, {"r/sub/g/h", "BBBB"}}, {"mv", "-r", "@r/sub", "@r"},
         kOk, {{"r/f", "AAAA"}, {"r/g/h", "BBBB"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = key(std::to_string(&c - cases) + "/");
        for (const auto &[k, bytes] : c.objects) put(base + k, bytes);
        std::vector<std::string> args;
        for (const std::string &a : c.args) args.push_back(a.starts_with('@') ? base + a.substr(1) : a);
        server_->control().clearJournal();
        RunResult r = vrel(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == kUsage) {
            EXPECT_NE(r.err.find("source and destination overlap"), std::string::npos) << r.err;
            EXPECT_EQ(requestsOf(server_->control().journal(), "PUT") + requestsOf(server_->control().journal(), "DELETE"), 0u);
        }
        std::vector<std::string> left = lines(vrel({"ls", "-R", base}).out);
        EXPECT_EQ(left.size(), c.after.size());
        for (const auto &[k, bytes] : c.after) EXPECT_EQ(vrel({"cat", base + k}).out, bytes) << k;
    }
}

}  // namespace
