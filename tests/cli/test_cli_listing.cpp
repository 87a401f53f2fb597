// The vrel tool's views of a bucket: ls one level and recursive, long and human-readable,
// JSON, escaped keys, du, stat; exists and rm over several keys; and the one exit status
// of an absent prefix.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace {

using namespace vrel::clitest;

// Listing times differ from run to run: shown as TIME (text) and T (JSON), and checked
// to be this year's or thereabouts.
std::string withoutTimes(const std::string &out) {
    // The first six of the ten digits of the current time are fixed and the last four free, so an
    // mtime must lie in the same block of 10,000 seconds: at 1700001234 the pattern takes
    // 1700000000 to 1700009999. A number outside the block is left as it is and then differs from
    // the expected text, which is how the time gets checked.
    const std::string now = std::to_string(time(nullptr)).substr(0, 6);
    std::string text = std::regex_replace(out, std::regex("20[0-9][0-9]-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9]"), "TIME");
    return std::regex_replace(text, std::regex("\"mtime\": " + now + "[0-9]{4}"), "\"mtime\": T");
}
// 18 spaces and the dash make 19 columns, the width of a time written as YYYY-MM-DD hh:mm:ss, so a
// level's name lines up with the names of objects.
const std::string kNoTime = std::string(18, ' ') + "-";

TEST_F(CliTest, ListingsShowOneLevelOrEverything) {
    const std::string base = key("");
    put(base + "a/one", "1");
    put(base + "a/sub/two", "22");
    put(base + "a/sub/deeper/three", "333");
    // "-" sorts before "/", so sub-file is listed ahead of sub/. The expected output thereby shows
    // objects and levels merged in one key order and not printed as two groups.
    put(base + "a/sub-file", std::string(3000, 'x'));
    put(base + "ab", "4444");
    put(base + "nl/line\nbreak", "5");
    put(base + "nl/back\\slash", "6");
    ASSERT_EQ(vrel({"mkdir", base + "a/dir"}).status, kOk);

    // Sizes are those of the stored objects, here 8 bytes more than the content: 1 byte gives 9
    // and 3000 give 3008. du of a/ adds 9 + 10 + 11 + 3008 and 0 for the marker dir/, which makes
    // 3038 bytes in 5 objects. The human-readable form divides by 1024 and keeps one decimal: 3008
    // is 2.94 and shown as 2.9K, 3038 is 2.97 and shown as 3.0K.
    struct {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> out;
    } cases[] = {
        // Below the prefix's last "/": "a/" lists the level inside a/.
        {"one level", {"ls", base + "a/"}, {"PRE dir/", "one", "sub-file", "PRE sub/"}},
        // "a" is a start of a name: the level that holds a/ and ab.
        {"a name's start", {"ls", base + "a"}, {"PRE a/", "ab"}},
        {"recursive", {"ls", "-R", base + "a/"},
         {base + "a/dir/", base + "a/one", base + "a/sub-file", base + "a/sub/deeper/three", base + "a/sub/two"}},
        {"recursive, long form", {"ls", "--recursive", base + "a/sub/"},
         {base + "a/sub/deeper/three", base + "a/sub/two"}},
        {"long: stored size, owner; levels as PRE",
         {"ls", "-l", base + "a/"},
         {"         PRE  -  " + kNoTime + "  dir/", "           9  vrel-local  TIME  one",
          "        3008  vrel-local  TIME  sub-file", "         PRE  -  " + kNoTime + "  sub/"}},
        {"long and human-readable, combined", {"ls", "-lh", base + "a/sub-"}, {"        2.9K  vrel-local  TIME  sub-file"}},
        {"newlines and backslashes escaped", {"ls", base + "nl/"}, {"back\\\\slash", "line\\nbreak"}},
        {"json with full keys and levels", {"ls", "--json", base + "a/"},
         {"[{\"prefix\": \"" + base + "a/dir/\"},", " {\"key\": \"" + base + "a/one\", \"size\": 9, \"owner\": \"vrel-local\", \"mtime\": T},",
          " {\"key\": \"" + base + "a/sub-file\", \"size\": 3008, \"owner\": \"vrel-local\", \"mtime\": T},",
          " {\"prefix\": \"" + base + "a/sub/\"}]"}},
        {"json escapes a newline", {"ls", "-R", "--json", base + "nl/line"},
         {"[{\"key\": \"" + base + "nl/line\\nbreak\", \"size\": 9, \"owner\": \"vrel-local\", \"mtime\": T}]"}},
        {"du", {"du", base + "a/"}, {"3038\t5\t" + base + "a/"}},
        {"du -h", {"du", "-h", base + "a/"}, {"3.0K\t5\t" + base + "a/"}},
        {"du --json", {"du", "--json", base + "a/sub/"},
         {"{\"prefix\": \"" + base + "a/sub/\", \"bytes\": 21, \"objects\": 2}"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = vrel(c.args);
        EXPECT_EQ(r.status, kOk) << r.err;
        // Compares whole lists, so an extra, missing or misplaced entry fails as well as a wrong
        // one.
        EXPECT_EQ(lines(withoutTimes(r.out)), c.out) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

// One level of a directory with many keys below one of its subdirectories: ls reads that
// level's pages only (one request here), where listing every key would take two.
TEST_F(CliTest, OneLevelReadsOnlyThatLevelsPages) {
    const std::string base = key("wide/");
    vrel::testing::SignedClient client(*server_);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(client.put("demo", base + "deep/k" + std::to_string(i), "").status, 200);
    put(base + "top", "t");
    put(base + "other/x", "x");
    server_->control().clearJournal();
    RunResult r = vrel({"ls", base});
    EXPECT_EQ(r.status, kOk) << r.err;
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{"PRE deep/", "PRE other/", "top"}));
    const auto journal = server_->control().journal();
    ASSERT_EQ(journal.size(), 1u) << "one page of one level";
    EXPECT_EQ(journal[0].method, "GET");
    EXPECT_NE(journal[0].query.find("delimiter=%2F"), std::string::npos) << journal[0].query;
}

// An absent prefix is the same status for every command that takes one; the whole
// bucket, empty or not, is no absent prefix.
TEST_F(CliTest, AnAbsentPrefixIsStatusOneEverywhere) {
    TempDir dir;
    const std::string none = key("nothing/");
    ASSERT_EQ(vrel({"mkdir", key("empty-dir")}).status, kOk);
    struct {
        std::vector<std::string> args;
        const char *bucket;
        int status;
    } cases[] = {
        {{"ls", none}, "demo", kAbsent},
        {{"ls", "-R", none}, "demo", kAbsent},
        {{"ls", key("empty-dir/")}, "demo", kOk},   // a directory with nothing in it
        {{"du", none}, "demo", kAbsent},
        {{"rm", "-r", none}, "demo", kAbsent},
        {{"cp", "-r", none, key("elsewhere/")}, "demo", kAbsent},
        {{"get", "-r", none, dir.file("out")}, "demo", kAbsent},
        {{"rm", "-rf", none}, "demo", kOk},
        {{"ls"}, "empty", kOk},
        {{"du"}, "empty", kOk},
    };
    for (const auto &c : cases) {
        std::string shown;
        for (const std::string &arg : c.args) shown += arg + " ";
        SCOPED_TRACE(shown + "in " + c.bucket);
        RunResult r = vrel(c.args, env(kPlain, c.bucket));
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == kAbsent) {
            EXPECT_NE(r.err.find("no objects under this prefix"), std::string::npos) << r.err;
        }
    }
    EXPECT_EQ(vrel({"du"}, env(kPlain, "empty")).out, "0\t0\t\n");
}

TEST_F(CliTest, StatReadsTheContainer) {
    const std::string text = textBytes(40000);
    put(key("stored"), text);
    put(key("lz4"), text, "lz4");
    put(key("zstd"), text, "zstd:9");
    put(key("random"), randomBytes(5000, 7), "zstd");   // does not pay: stored
    ASSERT_EQ(vrel({"mkdir", key("dir")}).status, kOk);
    struct {
        std::string key;
        const char *method;
        bool withLength;
    } cases[] = {
        {key("stored"), "stored", true},
        {key("lz4"), "LZ4", true},
        {key("zstd"), "Zstandard", true},
        {key("random"), "stored", true},
        {key("dir/"), "none: not a container written by libvrel", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        RunResult r = vrel({"stat", c.key});
        ASSERT_EQ(r.status, kOk) << r.err;
        std::vector<std::string> got = lines(r.out);
        // Guards the four fixed indexes below; reading past the end of a short vector would be
        // undefined.
        ASSERT_GE(got.size(), 4u) << r.out;
        EXPECT_EQ(got[0], "key: " + c.key);
        // The stored size is what the listing says.
        RunResult ll = vrel({"ls", "-lR", c.key});
        // The key is used as a prefix, so one line comes back as long as no key of this test is
        // the start of another.
        ASSERT_EQ(lines(ll.out).size(), 1u) << ll.out;
        // stoll skips the leading spaces of the long listing and stops after the digits, so it
        // picks the size column out of the line.
        EXPECT_EQ(got[1], "stored size: " + std::to_string(std::stoll(ll.out)));
        EXPECT_EQ(got[2], "owner: vrel-local");
        EXPECT_EQ(got[3], std::string("method: ") + c.method);
        size_t at = 4;
        if (c.withLength) {
            EXPECT_EQ(got.at(at++), "length: " + std::to_string(c.key == key("random") ? 5000 : text.size()));
        }
        // The length line is optional, so the index is 5 after it and 4 without it: a container
        // gives 7 lines and a marker 6. As an ASSERT this also covers the two indexes used below.
        ASSERT_EQ(got.size(), at + 2) << r.out;
        // A marker holds no header, and the ranged read of one brings no time or tag.
        if (!c.withLength) {
            EXPECT_EQ(got[at], "modified: -");
            EXPECT_EQ(got[at + 1], "etag: -");
            continue;
        }
        EXPECT_TRUE(std::regex_match(got[at], std::regex("modified: 20[0-9][0-9]-[01][0-9]-[0-3][0-9] "
                                                         "[0-2][0-9]:[0-5][0-9]:[0-5][0-9] UTC")))
            << got[at];
        EXPECT_TRUE(std::regex_match(got[at + 1], std::regex("etag: \"[0-9A-Fa-f]+\""))) << got[at + 1];
    }
    RunResult absent = vrel({"stat", key("absent")});
    EXPECT_EQ(absent.status, kAbsent);
    EXPECT_NE(absent.err.find("no such object"), std::string::npos) << absent.err;
}

TEST_F(CliTest, ExistsAndRemoveTakeSeveralKeys) {
    const std::string base = key("");
    for (const char *name : {"k1", "k2", "k3", "k4"}) put(base + name, name);
    ASSERT_EQ(vrel({"mkdir", base + "dir/"}).status, kOk);

    // The rows run in order and build on one another. rm of k1, nope and k2 deletes two keys
    // despite the absent one, which is why k1 is gone later on. With -f an absent key counts as
    // done, so k3 and nope make 2 objects; the 2 of the last rm are k4 and the marker dir/.
    // Without --raw-prefix the argument k stands for the directory k/, and nothing lies under it.
    struct {
        const char *name;
        std::vector<std::string> args;
        int status;
        const char *errHas;   // nullptr: nothing on stderr
    } cases[] = {
        {"all exist", {"exists", base + "k1", base + "k2", base + "dir/"}, kOk, nullptr},
        {"one absent", {"exists", base + "k1", base + "nope", base + "k2"}, kAbsent, nullptr},
        {"rm deletes the others and names the absent one", {"rm", base + "k1", base + "nope", base + "k2"}, kAbsent,
         "vrel: rm " /* + key */},
        {"rm -f: absent is fine", {"rm", "-f", "-j", "2", base + "k3", base + "nope"}, kOk, "2 objects in"},
        {"gone now", {"exists", base + "k1"}, kAbsent, nullptr},
        {"the rest stays", {"exists", base + "k4", base + "dir/"}, kOk, nullptr},
        // A tree argument is a directory: "k" is not the start of k4's name.
        {"rm -r of a name's start", {"rm", "-r", base + "k"}, kAbsent, "no objects under this prefix"},
        {"rm -r of several prefixes", {"rm", "-r", "--raw-prefix", base + "k4", base + "dir/"}, kOk, "2 objects in"},
        {"all gone", {"exists", base + "k4"}, kAbsent, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = vrel(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, "");
        // A null pointer here demands an empty stderr: exists answers through its status alone,
        // even when a key is absent.
        if (c.errHas)
            EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
        else
            EXPECT_EQ(r.err, "");
    }
    // The failed rm named the absent key and summed up.
    RunResult again = vrel({"rm", base + "k1", base + "k2"});
    // The table has already deleted both keys, so the summary has 0 objects and 2 failures.
    EXPECT_EQ(again.status, kAbsent);
    EXPECT_NE(again.err.find("vrel: rm " + base + "k1: no such object"), std::string::npos) << again.err;
    EXPECT_NE(again.err.find("vrel: rm: 0 objects in"), std::string::npos) << again.err;
    EXPECT_NE(again.err.find("2 failed"), std::string::npos) << again.err;
}

}  // namespace
