// The vrel tool's tree commands beyond a plain copy: arguments that are directories,
// --dry-run, --include and --exclude, sync both ways (what a second run sends, through
// the server's journal), --delete, and mv that deletes only after every copy.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace {

using namespace vrel::clitest;
using vrel::testing::Fault;

// Requests of the journal that change something (PUT, POST, DELETE).
size_t writes(const std::vector<vrel::testing::JournalEntry> &journal) {
    size_t n = 0;
    for (const auto &entry : journal)
        if (entry.method != "GET" && entry.method != "HEAD") ++n;
    return n;
}

TEST_F(CliTest, TreeArgumentsAreDirectoriesUnlessRawPrefix) {
    const std::string base = key("");
    for (const char *name : {"t1/a.txt", "t1/sub/b.txt", "t12/b.txt", "t1.txt"}) put(base + name, name);
    struct {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> left;   // what ls -R base shows afterwards
    } cases[] = {
        {"du counts t1/ only", {"du", base + "t1"}, kOk, {"t1.txt", "t1/a.txt", "t1/sub/b.txt", "t12/b.txt"}},
        {"dry run deletes nothing", {"rm", "-r", "--dry-run", base + "t1"}, kOk,
         {"t1.txt", "t1/a.txt", "t1/sub/b.txt", "t12/b.txt"}},
        {"--exclude keeps what matches", {"rm", "-r", "--exclude", "sub/*", base + "t1"}, kOk,
         {"t1.txt", "t1/sub/b.txt", "t12/b.txt"}},
        {"rm -r t1 leaves t12 and t1.txt", {"rm", "-r", base + "t1"}, kOk, {"t1.txt", "t12/b.txt"}},
        {"--raw-prefix is a start of keys", {"rm", "-r", "--raw-prefix", base + "t1"}, kOk, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = vrel(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        std::vector<std::string> left;
        for (const std::string &k : lines(vrel({"ls", "-R", base}).out)) left.push_back(k.substr(base.size()));
        EXPECT_EQ(left, c.left);
    }
}

TEST_F(CliTest, DuAndDryRunsSayWhatTheyWouldDo) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("tree/logs"));
    writeFile(dir.file("tree/keep.txt"), "keep");
    writeFile(dir.file("tree/logs/x.log"), "log");
    writeFile(dir.file("tree/logs/y.txt"), "txt");
    const std::string base = key("");
    put(base + "src/one", "1");
    put(base + "src/two.log", "2");
    const std::string root = std::filesystem::canonical(dir.path()).string();
    struct {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> out;
        bool summary = true;   // a tree command sums up
    } cases[] = {
        {"put -r with --exclude, then --include wins for y.txt",
         {"put", "-r", "--dry-run", "--exclude", "logs/*", "--include", "*.txt", dir.file("tree"), base + "up"},
         {"would store " + dir.file("tree") + "/keep.txt -> " + base + "up/keep.txt",
          "would store " + dir.file("tree") + "/logs/y.txt -> " + base + "up/logs/y.txt"}},
        {"get -r", {"get", "-r", "--dry-run", "--exclude", "*.log", base + "src", dir.file("down")},
         {"would fetch " + base + "src/one -> " + root + "/down/one"}},
        {"cp -r", {"cp", "-r", "--dry-run", base + "src", base + "dst"},
         {"would copy " + base + "src/one -> " + base + "dst/one",
          "would copy " + base + "src/two.log -> " + base + "dst/two.log"}},
        {"rm of keys", {"rm", "--dry-run", base + "src/one"}, {"would delete " + base + "src/one"}, false},
        {"mv of one key", {"mv", "--dry-run", base + "src/one", base + "moved"},
         {"would move " + base + "src/one -> " + base + "moved"}, false},
        {"cp of one key", {"cp", "--dry-run", base + "src/one", base + "copied"},
         {"would copy " + base + "src/one -> " + base + "copied"}, false},
        {"sync up", {"sync", "--dry-run", dir.file("tree"), remote(base + "synced")},
         {"would store " + dir.file("tree") + "/keep.txt -> " + base + "synced/keep.txt",
          "would store " + dir.file("tree") + "/logs/x.log -> " + base + "synced/logs/x.log",
          "would store " + dir.file("tree") + "/logs/y.txt -> " + base + "synced/logs/y.txt"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server_->control().clearJournal();
        RunResult r = vrel(c.args);
        EXPECT_EQ(r.status, kOk) << r.err;
        EXPECT_EQ(lines(r.out), c.out) << r.out;
        EXPECT_EQ(r.err.find("(dry run, nothing done)") != std::string::npos, c.summary) << r.err;
        EXPECT_EQ(writes(server_->control().journal()), 0u) << "a dry run changed something";
    }
    EXPECT_FALSE(fileExists(dir.file("down"))) << "a dry run makes no directory";
    EXPECT_EQ(vrel({"exists", base + "src/one"}).status, kOk);
}

// A tree synced up twice and down twice: the second run of each sends nothing but its
// listing and counts every file unchanged; a changed file goes again; --delete removes
// what the source no longer has, on either side; a fetched file takes its object's time.
TEST_F(CliTest, SyncMovesOnlyWhatDiffers) {
    TempDir dir;
    const std::string src = dir.file("src"), back = dir.file("back");
    std::filesystem::create_directories(src + "/a/b");
    writeFile(src + "/top.txt", "top");
    writeFile(src + "/a/mid.bin", randomBytes(70000, 5));
    writeFile(src + "/a/b/deep.txt", textBytes(20000));
    const std::string prefix = key("mirror"), there = remote(prefix);

    RunResult first = vrel({"sync", "-j", "2", src, there});
    EXPECT_EQ(first.status, kOk) << first.err;
    EXPECT_NE(first.err.find("sync " + src + " " + prefix + "/: 3 files, "), std::string::npos) << first.err;

    server_->control().clearJournal();
    RunResult second = vrel({"sync", "-j", "2", src, there});
    EXPECT_EQ(second.status, kOk) << second.err;
    EXPECT_NE(second.err.find(": 0 files, 0 bytes in "), std::string::npos) << second.err;
    EXPECT_NE(second.err.find("3 unchanged"), std::string::npos) << second.err;
    // Its listing, and one ranged read per file of what was stored with it.
    std::vector<vrel::testing::JournalEntry> journal = server_->control().journal();
    ASSERT_EQ(journal.size(), 4u);
    EXPECT_NE(journal[0].query.find("prefix="), std::string::npos) << journal[0].query;
    for (const auto &entry : journal) EXPECT_EQ(entry.method, "GET");
    EXPECT_EQ(journal[1].header("Range"), "bytes=0-7");

    // A dry run compares as the run would, and names nothing of an unchanged tree.
    server_->control().clearJournal();
    RunResult dry = vrel({"sync", "--dry-run", src, there});
    EXPECT_EQ(dry.status, kOk) << dry.err;
    EXPECT_EQ(dry.out, "");
    EXPECT_NE(dry.err.find("3 unchanged"), std::string::npos) << dry.err;
    EXPECT_EQ(writes(server_->control().journal()), 0u);

    // Down into an empty directory, then once more: nothing fetched the second time.
    RunResult down = vrel({"sync", there, back});
    EXPECT_EQ(down.status, kOk) << down.err;
    EXPECT_EQ(readFile(back + "/a/b/deep.txt"), textBytes(20000));
    struct stat fetched {};
    ASSERT_EQ(::stat((back + "/top.txt").c_str(), &fetched), 0);
    EXPECT_LT(fetched.st_mtime, time(nullptr) + 5);
    EXPECT_GT(fetched.st_mtime, time(nullptr) - 3600) << "the object's time, not the epoch";
    server_->control().clearJournal();
    RunResult downAgain = vrel({"sync", there, back});
    EXPECT_EQ(downAgain.status, kOk) << downAgain.err;
    EXPECT_NE(downAgain.err.find("3 unchanged"), std::string::npos) << downAgain.err;
    EXPECT_EQ(server_->control().journal().size(), 4u) << "the listing and three ranged reads";

    // A change of length is sent; a file gone locally is deleted with --delete only.
    writeFile(src + "/top.txt", "top, longer now");
    std::filesystem::remove(src + "/a/mid.bin");
    RunResult kept = vrel({"sync", src, there});
    EXPECT_NE(kept.err.find(": 1 files, 15 bytes in "), std::string::npos) << kept.err;
    EXPECT_EQ(vrel({"exists", prefix + "/a/mid.bin"}).status, kOk) << "no --delete: the object stays";
    RunResult pruned = vrel({"sync", "--delete", src, there});
    EXPECT_EQ(pruned.status, kOk) << pruned.err;
    EXPECT_NE(pruned.err.find("2 unchanged, 1 deleted"), std::string::npos) << pruned.err;
    EXPECT_EQ(vrel({"exists", prefix + "/a/mid.bin"}).status, kAbsent);

    // Down with --delete: the local copy loses mid.bin and an extra file, gains the change.
    writeFile(back + "/extra.txt", "not in the bucket");
    RunResult mirrored = vrel({"sync", "--delete", "--exclude", "*.keep", there, back});
    EXPECT_EQ(mirrored.status, kOk) << mirrored.err;
    EXPECT_EQ(readFile(back + "/top.txt"), "top, longer now");
    EXPECT_FALSE(fileExists(back + "/a/mid.bin"));
    EXPECT_FALSE(fileExists(back + "/extra.txt"));
    EXPECT_NE(mirrored.err.find("2 deleted"), std::string::npos) << mirrored.err;
}

// The filters follow the conventions of rsync and rclone, shown by what put -r would
// store of one tree; with sync --delete they protect what they name; a pattern that
// matched nothing in the whole run is warned about.
TEST_F(CliTest, FiltersAnchorMatchDirectoriesAndWarn) {
    TempDir dir;
    const std::string tree = dir.file("s");
    const std::vector<std::string> files = {"top.log", "a/b.log", "a/keep/x", "keep/y", "c/d/e.txt", "precious2",
                                            "sub/precious2"};
    for (const std::string &f : files) {
        std::filesystem::create_directories(std::filesystem::path(tree + "/" + f).parent_path());
        writeFile(tree + "/" + f, f);
    }
    struct {
        std::vector<std::string> filters;
        std::vector<std::string> left;   // the files not stored
    } cases[] = {
        {{"--exclude", "**/*.log"}, {"a/b.log", "top.log"}},
        {{"--exclude", "*.log"}, {"a/b.log", "top.log"}},
        {{"--exclude", "/*.log"}, {"top.log"}},
        {{"--exclude", "keep/"}, {"a/keep/x", "keep/y"}},
        {{"--exclude", "/keep/"}, {"keep/y"}},
        {{"--exclude", "/precious2"}, {"precious2"}},
        {{"--exclude", "precious2"}, {"precious2", "sub/precious2"}},
        {{"--exclude", "c/*"}, {"c/d/e.txt"}},
        {{"--exclude", "a/**"}, {"a/b.log", "a/keep/x"}},
        {{"--exclude", "keep/", "--include", "a/keep/x"}, {"keep/y"}},
        {{"--exclude", "[ab]/*.log"}, {"a/b.log"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.filters[1]);
        std::vector<std::string> args{"put", "-r", "--dry-run"};
        args.insert(args.end(), c.filters.begin(), c.filters.end());
        args.insert(args.end(), {tree, key("f")});
        RunResult r = vrel(args);
        EXPECT_EQ(r.status, kOk) << r.err;
        std::vector<std::string> left;
        for (const std::string &f : files)
            if (r.out.find(tree + "/" + f + " ->") == std::string::npos) left.push_back(f);
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.left) << r.out;
        EXPECT_EQ(r.err.find("matched nothing"), std::string::npos) << r.err;
    }

    // With --delete: the objects the filters name stay, the rest of what the source
    // lacks goes.
    const std::string prefix = key("mirror");
    for (const char *f : {"keep/precious", "precious2", "sub/precious2", "gone"}) put(prefix + "/" + f, f);
    TempDir local;
    writeFile(local.file("new"), "new");
    server_->control().clearJournal();
    RunResult r = vrel({"sync", "--delete", "--exclude", "keep/", "--exclude", "/precious2", "--exclude", "nowhere/",
                        local.path(), remote(prefix)});
    EXPECT_EQ(r.status, kOk) << r.err;
    EXPECT_NE(r.err.find("2 deleted"), std::string::npos) << r.err;
    EXPECT_EQ(vrel({"cat", prefix + "/keep/precious"}).out, "keep/precious");
    EXPECT_EQ(vrel({"cat", prefix + "/precious2"}).out, "precious2");
    EXPECT_EQ(vrel({"exists", prefix + "/sub/precious2"}).status, kAbsent);
    EXPECT_EQ(vrel({"exists", prefix + "/gone"}).status, kAbsent);
    EXPECT_NE(r.err.find("vrel: warning: --exclude 'nowhere/' matched nothing"), std::string::npos) << r.err;
    EXPECT_EQ(countOf(r.err, "matched nothing"), 1u) << r.err;
}

namespace {

struct timespec mtimeOf(const std::string &path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mtim;
}

void setMtime(const std::string &path, struct timespec when) {
    const struct timespec times[2] = {when, when};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

}  // namespace

// sync compares a file with the time and length stored with its object, exactly, and
// never with the service's clock: edits of the same length within the second of a
// store, or under a service clock five minutes ahead, are sent; an object replaced
// within the second is fetched; up then down moves nothing back; --checksum compares
// the bytes' CRC-64 without downloading.
TEST_F(CliTest, SyncComparesWithWhatWasStoredNotWithClocks) {
    TempDir dir;
    const std::string src = dir.file("src"), file = src + "/a.txt";
    std::filesystem::create_directories(src);
    writeFile(file, "aaaa");
    const std::string prefix = key("exact"), there = remote(prefix);
    ASSERT_EQ(vrel({"sync", src, there}).status, kOk);

    // The same second, another nanosecond, the same length.
    struct timespec first = mtimeOf(file);
    writeFile(file, "bbbb");
    setMtime(file, {first.tv_sec, first.tv_nsec == 0 ? 1 : first.tv_nsec - 1});
    RunResult sameSecond = vrel({"sync", src, there});
    EXPECT_NE(sameSecond.err.find(": 1 files, 4 bytes"), std::string::npos) << sameSecond.err;
    EXPECT_EQ(vrel({"cat", prefix + "/a.txt"}).out, "bbbb");

    // The service's clock five minutes ahead of the edit.
    server_->control().setClockOffset(300);
    writeFile(file, "cccc");
    RunResult ahead = vrel({"sync", src, there});
    server_->control().realClock();
    EXPECT_NE(ahead.err.find(": 1 files, 4 bytes"), std::string::npos) << ahead.err;
    EXPECT_EQ(vrel({"cat", prefix + "/a.txt"}).out, "cccc");

    // Up, then down into the same tree: nothing moves the second way, even for a file
    // whose time is far from the store's.
    const std::string tree = dir.file("tree");
    std::filesystem::create_directories(tree);
    writeFile(tree + "/old.txt", "old");
    setMtime(tree + "/old.txt", {1600000000, 5});
    ASSERT_EQ(vrel({"sync", tree, remote(key("trip"))}).status, kOk);
    RunResult back = vrel({"sync", remote(key("trip")), tree});
    EXPECT_EQ(back.status, kOk) << back.err;
    EXPECT_NE(back.err.find(": 0 files, 0 bytes in "), std::string::npos) << back.err;
    EXPECT_NE(back.err.find("1 unchanged"), std::string::npos) << back.err;

    // Same length and time put back by hand: only --checksum sees the edit, and it
    // downloads nothing (the listing and ranged reads of the header).
    const struct timespec stored = mtimeOf(file);
    writeFile(file, "dddd");
    setMtime(file, stored);
    EXPECT_NE(vrel({"sync", src, there}).err.find("1 unchanged"), std::string::npos);
    server_->control().clearJournal();
    RunResult summed = vrel({"sync", "--checksum", src, there});
    EXPECT_NE(summed.err.find(": 1 files, 4 bytes"), std::string::npos) << summed.err;
    for (const auto &entry : server_->control().journal()) {
        if (entry.method == "GET" && entry.query.find("prefix=") == std::string::npos) {
            EXPECT_EQ(entry.header("Range"), "bytes=0-7") << "no download";
        }
    }
    EXPECT_EQ(vrel({"cat", prefix + "/a.txt"}).out, "dddd");

    // Down: an object replaced within the same second of the service's (stopped) clock.
    const std::string copy = dir.file("copy");
    server_->control().setClock(time(nullptr));
    writeFile(dir.file("one"), "1111");
    ASSERT_EQ(vrel({"put", dir.file("one"), prefix + "/b.txt"}).status, kOk);
    ASSERT_EQ(vrel({"sync", there, copy}).status, kOk);
    writeFile(dir.file("one"), "2222");
    setMtime(dir.file("one"), {mtimeOf(dir.file("one")).tv_sec + 7, 0});
    ASSERT_EQ(vrel({"put", dir.file("one"), prefix + "/b.txt"}).status, kOk);
    RunResult replaced = vrel({"sync", there, copy});
    server_->control().realClock();
    EXPECT_NE(replaced.err.find(": 1 files, 4 bytes"), std::string::npos) << replaced.err;
    EXPECT_EQ(readFile(copy + "/b.txt"), "2222");
}

// get -r and sync down give each file the time (to the nanosecond) and mode stored with
// it: an executable comes back executable, a private file private, and no set-id bit
// comes from an object.
TEST_F(CliTest, FetchesRestoreStoredTimesAndModes) {
    TempDir dir;
    const std::string src = dir.file("src");
    std::filesystem::create_directories(src);
    const struct {
        const char *name;
        mode_t mode, back;
    } files[] = {{"run.sh", 0755, 0755}, {"secret", 0600, 0600}, {"setuid", 04755, 0755}};
    const struct timespec when = {1700000000, 123456789};
    for (const auto &f : files) {
        writeFile(src + "/" + f.name, f.name);
        ::chmod((src + "/" + f.name).c_str(), f.mode);
        setMtime(src + "/" + f.name, when);
    }
    ASSERT_EQ(vrel({"put", "-r", src, key("modes")}).status, kOk);
    for (const char *how : {"get -r", "sync"}) {
        SCOPED_TRACE(how);
        const std::string back = dir.file(std::string("back-") + (how[0] == 'g' ? "get" : "sync"));
        RunResult r = how[0] == 'g' ? vrel({"get", "-r", key("modes"), back}) : vrel({"sync", remote(key("modes")), back});
        ASSERT_EQ(r.status, kOk) << r.err;
        for (const auto &f : files) {
            struct stat st {};
            ASSERT_EQ(::stat((back + "/" + f.name).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, f.back) << f.name;
            EXPECT_EQ(st.st_mtim.tv_sec, when.tv_sec) << f.name;
            EXPECT_EQ(st.st_mtim.tv_nsec, when.tv_nsec) << f.name;
        }
    }
}

// mv deletes the sources only once every copy is in place: one refused copy leaves all
// of them where they were.
TEST_F(CliTest, MoveDeletesOnlyAfterEveryCopy) {
    const std::string base = key("");
    for (int i = 0; i < 5; ++i) put(base + "from/" + std::to_string(i), "object " + std::to_string(i));
    put(base + "one", "single");

    RunResult single = vrel({"mv", base + "one", base + "moved/"});
    EXPECT_EQ(single.status, kOk) << single.err;
    EXPECT_EQ(vrel({"exists", base + "one"}).status, kAbsent);
    EXPECT_EQ(vrel({"cat", base + "moved/one"}).out, "single");

    server_->control().addFault(Fault::answer(403, "AccessDenied", "not this one").onOp("copy").onKey(base + "to/3"));
    RunResult refused = vrel({"mv", "-r", "-j", "3", base + "from", base + "to"});
    EXPECT_EQ(refused.status, kService) << refused.err;
    EXPECT_NE(refused.err.find("nothing deleted, since a copy failed"), std::string::npos) << refused.err;
    EXPECT_EQ(lines(vrel({"ls", "-R", base + "from/"}).out).size(), 5u) << "every source is still there";

    RunResult moved = vrel({"mv", "-r", "-j", "3", base + "from", base + "to"});
    EXPECT_EQ(moved.status, kOk) << moved.err;
    EXPECT_NE(moved.err.find("mv -r " + base + "from/: 5 objects in "), std::string::npos) << moved.err;
    EXPECT_EQ(vrel({"ls", "-R", base + "from/"}).status, kAbsent);
    EXPECT_EQ(vrel({"cat", base + "to/4"}).out, "object 4");
    EXPECT_EQ(vrel({"mv", "-r", base + "to", base + "to/inner"}).status, kUsage) << "into itself";
}

}  // namespace
