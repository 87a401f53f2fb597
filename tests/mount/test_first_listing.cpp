// What a directory's first listing through vrel-mount learns: every file's length and
// type, and the bytes of small ones, asked for in worker processes at once, so that
// stat, open and read of each send nothing more; a failure of one file stays its own.
// And a key no file name can carry (one with a NUL byte) stays out of the view and on
// the service. A stat or ls lists only the levels on its way, however many keys lie
// elsewhere in the bucket.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mount_shell.h"
#include "server_harness.h"

namespace {

using vrel::clitest::RunResult;
using vrel::mounttest::MountedBucket;
using vrel::testing::Fault;
using vrel::testing::SignedClient;

// A listing trusted for a minute: the lookups below are answered by what the mount
// learnt, and the kernel has cached no attributes, since a bare ls asks for none.
const std::vector<std::string> kTrusted = {"--list-ttl", "60", "--jobs", "4"};

std::string requests(const std::vector<vrel::testing::JournalEntry> &journal) {
    std::string out;
    for (const auto &e : journal) out += e.method + " " + e.path + " " + e.header("Range") + "\n";
    return out;
}

TEST(MountFirstListing, GivesEveryFileItsLengthAndTypeWithoutARequestPerFileAfterwards) {
    MountedBucket bucket(kTrusted);
    SignedClient client(bucket.server);
    ASSERT_EQ(client.put("demo", "d/raw", "no container here").status, 200);  // 17 bytes
    RunResult setup = bucket.sh(
        "seq 1 3000 > $L/n && $V put $L/n d/stored && $V --compress lz4 put $L/n d/lz4 && "
        "$V --compress zstd put $L/n d/zstd && : > $L/e && $V put $L/e d/empty && "
        "head -c 400000 /dev/urandom > $L/big && $V put $L/big d/big && $V mkdir d/sub");
    ASSERT_EQ(setup.status, 0) << setup.err;

    ASSERT_EQ(bucket.sh("ls $M/d").out, "big\nempty\nlz4\nraw\nstored\nsub\nzstd\n");
    bucket.server.control().clearJournal();
    RunResult st = bucket.sh("cd $M/d && stat -c '%n %s %F' *");
    EXPECT_EQ(st.out,
              "big 400000 regular file\nempty 0 regular empty file\nlz4 13893 regular file\n"
              "raw 17 regular file\nstored 13893 regular file\nsub 0 directory\nzstd 13893 regular file\n")
        << st.err;
    EXPECT_EQ(requests(bucket.server.control().journal()), "") << "stat after the first listing asked the service";

    // The small files' bytes came with their headers; the large one is fetched when read.
    RunResult cat = bucket.sh("for f in stored lz4 zstd; do cmp $M/d/$f $L/n || exit 1; done; cmp $M/d/empty $L/e");
    EXPECT_EQ(cat.status, 0) << cat.out << cat.err;
    EXPECT_EQ(requests(bucket.server.control().journal()), "") << "reading the small files asked the service";
    EXPECT_EQ(bucket.sh("cmp $M/d/big $L/big && echo same").out, "same\n");
    EXPECT_NE(requests(bucket.server.control().journal()).find("/d/big"), std::string::npos);
    EXPECT_EQ(bucket.mount.unmount(), 0) << bucket.mount.log();
}

TEST(MountFirstListing, AFailureOfOneFileIsReportedForThatFileOnly) {
    MountedBucket bucket(kTrusted);
    RunResult setup = bucket.sh("for f in a b locked c; do echo $f > $L/$f && $V put $L/$f e/$f || exit 1; done");
    ASSERT_EQ(setup.status, 0) << setup.err;
    bucket.server.control().addFault(
        Fault::answer(403, "AccessDenied", "this one is not for you").onOp("get").onKey("e/locked").times(100));
    RunResult r = bucket.sh("ls $M/e >/dev/null && cd $M/e && stat -c '%n %s' a b locked c");
    EXPECT_EQ(r.out, "a 2\nb 2\nc 2\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("locked"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    const std::string log = bucket.mount.log();
    const size_t at = log.find("stat e/locked: ");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find("this one is not for you", at), std::string::npos) << log;
    for (const char *other : {"e/a", "e/b", "e/c"})
        EXPECT_EQ(log.find(std::string(" ") + other + ":"), std::string::npos) << other << " was reported:\n" << log;
    EXPECT_EQ(bucket.sh("cat $M/e/a $M/e/c").out, "a\nc\n");
    EXPECT_EQ(bucket.mount.unmount(), 0) << bucket.mount.log();
}

// The prefix of each listing request in a journal, and "flat" after it for one without
// the delimiter (which lists every key below).
std::vector<std::string> listings(const std::vector<vrel::testing::JournalEntry> &journal) {
    std::vector<std::string> out;
    for (const auto &e : journal) {
        const std::string query = "&" + e.query;
        const size_t at = query.find("&prefix=");
        if (e.method != "GET" || at == std::string::npos) continue;
        std::string prefix = query.substr(at + 8, query.find('&', at + 1) - at - 8);
        for (size_t slash; (slash = prefix.find("%2F")) != std::string::npos;) prefix.replace(slash, 3, "/");
        out.push_back(prefix + (query.find("&delimiter=%2F") == std::string::npos ? " flat" : ""));
    }
    return out;
}

TEST(MountLevels, AStatOrLsListsOnlyTheLevelsOnItsWayAlsoAfterTheirLifetime) {
    MountedBucket bucket({"--list-ttl", "0.5"});
    SignedClient client(bucket.server);
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(client.put("demo", "many/k" + std::to_string(i), "").status, 200);
    RunResult setup = bucket.sh("echo text > $L/a && $V put $L/a few/a && $V put $L/a few/sub/b && ls $M >/dev/null");
    ASSERT_EQ(setup.status, 0) << setup.err;
    bucket.server.control().clearJournal();

    RunResult r = bucket.sh("stat -c %s $M/few/a && ls $M/few && cd $M/few && grep -rc text . && sleep 0.6 && "
                            "stat -c %s $M/few/a && ls $M/few && grep -rc text .");
    EXPECT_EQ(r.out, "5\na\nsub\n./a:1\n./sub/b:1\n5\na\nsub\n./a:1\n./sub/b:1\n") << r.err;
    const std::vector<std::string> asked = listings(bucket.server.control().journal());
    size_t fewLevels = 0;
    for (const std::string &prefix : asked) {
        EXPECT_TRUE(prefix == "" || prefix == "few/" || prefix == "few/sub/") << "listed " << prefix;
        fewLevels += prefix == "few/" ? 1 : 0;
    }
    EXPECT_GE(fewLevels, 2u) << "few/ was not listed again after its lifetime";
    EXPECT_EQ(bucket.mount.unmount(), 0) << bucket.mount.log();
}

TEST(MountNulKey, IsLeftOutOfTheViewAndStaysOnTheService) {
    MountedBucket bucket({"--list-ttl", "0"});
    SignedClient client(bucket.server);
    const std::string nulKey = std::string("nul/bad\0key", 11);
    ASSERT_EQ(client.put("demo", nulKey, "hidden").status, 200);
    RunResult setup = bucket.sh("echo 1 > $L/x && $V put $L/x nul/good && $V put $L/x top");
    ASSERT_EQ(setup.status, 0) << setup.err;

    struct {
        const char *command;
        const char *out;
    } cases[] = {
        {"ls $M", "nul\ntop\n"},
        {"ls $M/nul", "good\n"},
        {"stat -c '%n %s' $M/nul/*", "/good 2\n"},
        {"rm -r $M/nul && ls $M", "top\n"},
    };
    for (const auto &c : cases) {
        RunResult r = bucket.sh(c.command);
        std::string out = r.out;
        if (const size_t slash = out.rfind("/good"); slash != std::string::npos) out.erase(0, slash);
        EXPECT_EQ(out, c.out) << c.command << ": " << r.err;
        EXPECT_EQ(r.status, 0) << c.command << ": " << r.err << bucket.mount.log();
    }
    EXPECT_EQ(client.head("demo", "nul/good").status, 404);
    EXPECT_EQ(client.get("demo", nulKey).body, "hidden");
    EXPECT_EQ(bucket.mount.unmount(), 0) << bucket.mount.log();
}

}  // namespace
