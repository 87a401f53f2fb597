// The vrel tool moving many files: destinations that are directories, trees both ways
// with the keys that must not become local paths, parallel transfers whose messages stay
// with the object they are about, and what -v says.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace {

using namespace vrel::clitest;
using vrel::testing::Fault;

// Every regular file under dir, by relative path, with its bytes.
std::map<std::string, std::string> treeOf(const std::string &dir) {
    std::map<std::string, std::string> files;
    // The iterator does not descend into symbolic links to directories, while is_regular_file
    // follows a link to a file, so a linked file is recorded with its target's bytes. Directories
    // leave no entry, which is why callers check an empty directory separately.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir))
        if (std::filesystem::is_regular_file(entry.path()))
            files[std::filesystem::relative(entry.path(), dir).generic_string()] = readFile(entry.path().string());
    return files;
}

// The rows share one server and one local directory and build on each other: the first stores
// a/h.txt, which the third fetches and the fifth tries to fetch. Moving the first row down would
// break both.
TEST_F(CliTest, ADestinationEndingInSlashOrADirectoryMeansInside) {
    TempDir dir;
    writeFile(dir.file("h.txt"), "hello");
    std::filesystem::create_directory(dir.file("out"));
    put(key("src/report.pdf"), "pdf bytes");

    // Each row gives a command line, the exit status it must return and the place where the file
    // must then be found. The destination names no file in these rows, so the expected name is the
    // last segment of the source: src/report.pdf into out becomes out/report.pdf.
    struct {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string check;     // a key that must now exist, or a local file that must
        bool local;
    } cases[] = {
        {"put into a prefix", {"put", dir.file("h.txt"), key("a/")}, kOk, key("a/h.txt"), false},
        {"get into a directory", {"get", key("src/report.pdf"), dir.file("out")}, kOk, dir.file("out/report.pdf"), true},
        {"get into dir/", {"get", key("a/h.txt"), dir.file("out") + "/"}, kOk, dir.file("out/h.txt"), true},
        {"cp into a prefix", {"cp", key("src/report.pdf"), key("b/")}, kOk, key("b/report.pdf"), false},
        {"get into a missing dir/", {"get", key("a/h.txt"), dir.file("none") + "/"}, kLocal, "", true},
        {"get of a marker into a directory", {"get", key("a/"), dir.file("out")}, kUsage, "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = vrel(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // The two rows that must fail name nothing to look for, so their exit status is the whole
        // check.
        if (c.check.empty()) continue;
        if (c.local)
            EXPECT_TRUE(fileExists(c.check));
        else
            EXPECT_EQ(vrel({"exists", c.check}).status, kOk);
    }
    // The loop proves existence and not content, so one fetched file is compared byte for byte.
    EXPECT_EQ(readFile(dir.file("out/report.pdf")), "pdf bytes");
    // The listing must be exactly one key. An upload that took a/ literally would add a second
    // line, even though the exists check on a/h.txt might still pass.
    EXPECT_EQ(lines(vrel({"ls", "-R", key("a/")}).out), std::vector<std::string>{key("a/h.txt")})
        << "no object stored under the marker key itself";
}

// A tree goes up and comes back the same, serially and in parallel, empty files and
// empty directories included; every entry that is no file is named and counted, and
// links to directories are entered only with -L, never into a loop.
TEST_F(CliTest, TreesGoUpAndComeBack) {
    // Each row uploads the same local tree and downloads it into a fresh directory, then compares
    // that with the expected map. The source tree must stay unchanged between rows, since the
    // expected maps are built once before the loop.
    TempDir dir;
    std::filesystem::create_directories(dir.file("tree/a/b"));
    std::filesystem::create_directories(dir.file("tree/empty-dir"));
    writeFile(dir.file("tree/top.txt"), "top");
    writeFile(dir.file("tree/a/mid.bin"), randomBytes(70000, 4));
    writeFile(dir.file("tree/a/b/deep.txt"), textBytes(200000));
    // A file of no bytes must come back as a file, so it stands in the expected maps with an empty
    // string.
    writeFile(dir.file("tree/a/b/zero"), "");
    // Relative link targets resolve from the directory that holds the link. This one leads to a
    // regular file, so it is uploaded as a file even without -L.
    symlink("top.txt", dir.file("tree/link-to-top").c_str());
    // This points at tree/a itself, so a walk that followed it blindly would see a/loop/loop and
    // so on without end.
    symlink(".", dir.file("tree/a/loop").c_str());
    // With -L this makes the files of a/b appear a second time, under linked-dir.
    symlink("a/b", dir.file("tree/linked-dir").c_str());
    symlink("nowhere", dir.file("tree/broken").c_str());
    // Opening a FIFO for reading blocks until something writes to it, so the tool has to recognise
    // it by type before opening. The assertion is fatal because the skip counts below depend on
    // this entry.
    ASSERT_EQ(mkfifo(dir.file("tree/fifo").c_str(), 0600), 0);
    // What must come back without -L. The link to top.txt returns as a file of its own with the
    // same bytes, as a link itself is not stored.
    std::map<std::string, std::string> plain = {
        {"top.txt", "top"},
        {"link-to-top", "top"},
        {"a/mid.bin", readFile(dir.file("tree/a/mid.bin"))},
        {"a/b/deep.txt", textBytes(200000)},
        {"a/b/zero", ""},
    };
    // With -L the two files reached through linked-dir are added, and nothing else changes.
    std::map<std::string, std::string> followed = plain;
    followed["linked-dir/deep.txt"] = textBytes(200000);
    followed["linked-dir/zero"] = "";

    const struct {
        const char *jobs;
        bool follow;
        // A reference to one of the two maps above, which outlive the rows.
        const std::map<std::string, std::string> &want;
        // The byte totals are those of the uncompressed files, although the upload uses zstd.
        // Without -L they are 3 + 3 + 70000 + 200000 + 0 = 270006 bytes, or 263.7 units of 1024,
        // shown as 264K; with -L another 200000 gives 470006, shown as 459K.
        const char *summary;                 // files (the empty directory's marker counted), bytes
        // The length of this list is also the skip count expected in the summary: 4 without -L and
        // 3 with it, because linked-dir is then entered and only the loop, the broken link and the
        // FIFO remain.
        std::vector<std::string> skipped;    // path below the tree: why
    } cases[] = {
        {"1", false, plain, ": 6 files, 264K in ",
         {"a/loop: a symbolic link to a directory (-L follows them)", "broken: a broken symbolic link", "fifo: a FIFO",
          "linked-dir: a symbolic link to a directory (-L follows them)"}},
        {"4", false, plain, ": 6 files, 264K in ",
         {"a/loop: a symbolic link to a directory (-L follows them)", "broken: a broken symbolic link", "fifo: a FIFO",
          "linked-dir: a symbolic link to a directory (-L follows them)"}},
        {"4", true, followed, ": 8 files, 459K in ",
         {"a/loop: a symbolic link back into a directory above it (a loop)", "broken: a broken symbolic link",
          "fifo: a FIFO"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("-j ") + c.jobs + (c.follow ? " -L" : ""));
        // Each row gets its own prefix (j1, j4, j4L), so objects from one upload cannot hide a gap
        // in the next.
        const std::string prefix = key(std::string("j") + c.jobs + (c.follow ? "L" : ""));
        std::vector<std::string> args = {"put", "-r", "-j", c.jobs, "--compress", "zstd"};
        if (c.follow) args.push_back("-L");
        args.push_back(dir.file("tree"));
        args.push_back(prefix);
        RunResult up = vrel(args);
        // Leaving something out changes the exit status even though no transfer failed, so a
        // script can tell a partial tree from a full one.
        EXPECT_EQ(up.status, kSkipped) << up.err;
        for (const std::string &skip : c.skipped)
            EXPECT_NE(up.err.find("skipped " + dir.file("tree/") + skip), std::string::npos) << skip << "\n" << up.err;
        EXPECT_NE(up.err.find(c.summary), std::string::npos) << up.err;
        EXPECT_NE(up.err.find("0 failed, " + std::to_string(c.skipped.size()) + " skipped"), std::string::npos)
            << up.err;
        // The trailing slash is part of the key: an empty directory has no file to carry its name,
        // so it is stored as an object of its own.
        EXPECT_EQ(vrel({"exists", prefix + "/empty-dir/"}).status, kOk) << "the empty directory's marker";

        // A separate target for each row, so a file left from an earlier download cannot make a
        // later comparison pass.
        const std::string back = dir.file(std::string("back") + c.jobs + (c.follow ? "L" : ""));
        RunResult down = vrel({"get", "-r", "-j", c.jobs, prefix, back});
        // The upload left the odd entries out, so the way back has nothing to skip and ends with
        // plain success.
        EXPECT_EQ(down.status, kOk) << down.err;
        // The download counts files without the marker: 5 where the upload said 6, and 7 where it
        // said 8. The prefix was given without a slash, but the message shows it with one.
        EXPECT_NE(down.err.find("get -r " + prefix + "/: " + std::to_string(c.want.size()) + " files, "),
                  std::string::npos)
            << down.err;
        std::map<std::string, std::string> got = treeOf(back);
        // Names and sizes are gathered for the failure message, because printing the maps
        // themselves would put hundreds of thousands of bytes in the log.
        std::string names;
        for (const auto &[name, bytes] : got) names += name + " (" + std::to_string(bytes.size()) + ") ";
        names += "; wanted ";
        for (const auto &[name, bytes] : c.want) names += name + " (" + std::to_string(bytes.size()) + ") ";
        EXPECT_TRUE(got == c.want) << "the tree came back different: " << names;
        // treeOf records regular files only, so the comparison above cannot notice a missing empty
        // directory.
        EXPECT_TRUE(std::filesystem::is_directory(back + "/empty-dir"));
    }
    // A regular file as the source of put -r is a local error, not a tree of one file.
    RunResult notADir = vrel({"put", "-r", dir.file("tree/top.txt"), key("x")});
    EXPECT_EQ(notADir.status, kLocal);
    EXPECT_NE(notADir.err.find("is not a directory"), std::string::npos) << notADir.err;
}

// Keys that would not be a plain path inside DIR are skipped and named; the rest comes down,
// and nothing is written outside DIR, also through a local link.
TEST_F(CliTest, GetTreeRefusesKeysThatWouldLeaveTheDirectory) {
    TempDir dir;
    const std::string base = key("t/");
    // Two keys must be fetched and six refused. The refused ones cover climbing out by dot
    // segments, an empty segment, a leading slash, and a harmless-looking path that passes through
    // a local link.
    struct {
        const char *rest;
        const char *why;   // nullptr: fetched
    } keys[] = {
        {"ok.txt", nullptr},
        {"sub/fine.txt", nullptr},
        {"../escape.txt", "could leave the directory"},
        {"sub/../../up.txt", "could leave the directory"},
        {"./dot.txt", "could leave the directory"},
        {"a//b.txt", "empty path segment"},
        {"/abs.txt", "absolute path"},
        {"link/inside.txt", "not inside"},
    };
    // Each object holds its own relative key as content, so a file written under the wrong name
    // would show up in the comparison.
    for (const auto &k : keys) put(base + k.rest, k.rest);
    ASSERT_EQ(vrel({"mkdir", base + "marker"}).status, kOk);
    const std::string out = dir.file("out");
    std::filesystem::create_directories(out);
    std::filesystem::create_directories(dir.file("elsewhere"));
    // The link exists before the download starts, so link/inside.txt is plain as text but resolves
    // into elsewhere. Checking the key's spelling alone would let it through.
    std::filesystem::create_directory_symlink(dir.file("elsewhere"), out + "/link");

    RunResult r = vrel({"get", "-r", "-j", "3", base, out});
    EXPECT_EQ(r.status, kSkipped) << r.err;
    for (const auto &k : keys) {
        SCOPED_TRACE(k.rest);
        if (k.why) {
            EXPECT_NE(r.err.find("skipped " + base + k.rest + ": "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(k.why), std::string::npos) << r.err;
        } else {
            // A refused key must not stop the rest, so the good ones are read back in full.
            EXPECT_EQ(readFile(out + "/" + k.rest), k.rest);
        }
    }
    EXPECT_TRUE(std::filesystem::is_directory(out + "/marker")) << "a marker becomes a directory";
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("elsewhere")));
    // These are the places the two climbing keys would reach: out/../escape.txt and
    // out/sub/../../up.txt both resolve to the directory above out.
    EXPECT_FALSE(fileExists(dir.file("escape.txt")));
    EXPECT_FALSE(fileExists(dir.file("up.txt")));
    EXPECT_NE(r.err.find("2 files, "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("6 skipped"), std::string::npos) << r.err;
}

// Workers are processes of their own, so each failure's message is the one the service
// gave for that object, never another worker's.
TEST_F(CliTest, ParallelFailuresKeepTheirOwnMessages) {
    const std::string base = key("");
    // With 24 objects and 6 workers each worker has several copies to do, which gives messages a
    // chance to be mixed up.
    for (int i = 0; i < 24; ++i) put(base + "src/" + std::to_string(i), "object " + std::to_string(i));
    // A request takes the first fault that matches: the two refusals, then a stall for the
    // rest, so that the workers overlap.
    server_->control().addFault(
        Fault::answer(403, "AccessDenied", "object seven may not be copied").onOp("copy").onKey(base + "dst/7"));
    server_->control().addFault(
        Fault::answer(409, "Conflict", "object thirteen is in the way").onOp("copy").onKey(base + "dst/13"));
    // One stall for each of the 24 objects is enough for the 22 copies that meet neither refusal.
    server_->control().addFault(Fault::stall(50).onOp("copy").times(24));
    RunResult r = vrel({"cp", "-r", "-j", "6", base + "src/", base + "dst/"});
    EXPECT_EQ(r.status, kService);
    std::vector<std::string> got = lines(r.err);
    std::vector<std::string> failures;
    // Other lines, such as the summary, also go to standard error, so the failures are picked out
    // by their text.
    for (const std::string &line : got)
        if (line.find("Error code") != std::string::npos) failures.push_back(line);
    // Workers finish in no fixed order. Sorting is by text, so src/13 comes before src/7. The
    // faults were set on the destination keys, while the messages name the source.
    std::sort(failures.begin(), failures.end());
    EXPECT_EQ(failures, (std::vector<std::string>{
                            "vrel: cp " + base + "src/13: Error code 409 : object thirteen is in the way",
                            "vrel: cp " + base + "src/7: Error code 403 : object seven may not be copied"}))
        << r.err;
    EXPECT_NE(r.err.find("22 objects in"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("2 failed"), std::string::npos) << r.err;
    // The listing confirms the reported number on the server: 24 sources less 2 refusals leave 22
    // copies.
    EXPECT_EQ(lines(vrel({"ls", "-R", base + "dst/"}).out).size(), 22u);
}

TEST_F(CliTest, VerboseSaysEachRequestAndEachRequestGivenUp) {
    const std::string k = key("chatty");
    put(k, "hello");
    server_->control().addFault(Fault::answer(503, "ServiceUnavailable", "busy, come back").onOp("get").onKey(k));
    RunResult r = vrel({"-v", "--retry-interval", "1000", "cat", k});
    EXPECT_EQ(r.status, kOk) << r.err;
    EXPECT_EQ(r.out, "hello");
    EXPECT_NE(r.err.find("vrel: retries: up to 6 attempts per request, pausing n x 1000 us"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("vrel: open " + k), std::string::npos) << r.err;
    // The retried attempt leaves nothing to tell: the call succeeded.
    EXPECT_EQ(r.err.find("Error code 503"), std::string::npos) << r.err;

    server_->control().addFault(Fault::answer(503, "ServiceUnavailable", "still busy").onOp("get").onKey(k).times(5));
    RunResult gaveUp = vrel({"--verbose", "--retries", "2", "--retry-interval", "1000", "cat", k});
    EXPECT_EQ(gaveUp.status, kService);
    EXPECT_NE(gaveUp.err.find("stat " + k + ": gave up (2 attempts at most"), std::string::npos) << gaveUp.err;

    // By default a request is tried over seconds: 0.5 + 1 + 1.5 + 2 + 2.5 s of pauses.
    RunResult byDefault = vrel({"-v", "exists", k});
    EXPECT_NE(byDefault.err.find("vrel: retries: up to 6 attempts per request, pausing n x 500000 us"),
              std::string::npos) << byDefault.err;

    RunResult quiet = vrel({"-q", "cp", "-r", key(""), key("copy/")});
    EXPECT_EQ(quiet.status, kOk) << quiet.err;
    EXPECT_EQ(quiet.err, "") << "-q: no summary";
}

// rm -r of a tree without filters sends its listing and one multi-delete per 1000 keys,
// not a request per key; a refused multi-delete names what it left and fails.
TEST_F(CliTest, RemovingATreeSendsOneMultiDelete) {
    const std::string base = key("many/");
    for (int i = 0; i < 30; ++i) put(base + "k" + std::to_string(i), "x");
    put(key("many2"), "beside");

    server_->control().addFault(Fault::answer(403, "AccessDenied", "not now").onOp("multi-delete"));
    RunResult refused = vrel({"rm", "-r", "--retry-interval", "1000", key("many")});
    EXPECT_EQ(refused.status, kService) << refused.err;
    EXPECT_NE(refused.err.find("left " + base + "k7"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find(": 0 objects in "), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("30 failed"), std::string::npos) << refused.err;
    server_->control().clearFaults();

    server_->control().clearJournal();
    RunResult r = vrel({"rm", "-r", key("many")});
    EXPECT_EQ(r.status, kOk) << r.err;
    EXPECT_NE(r.err.find("rm -r " + base + ": 30 objects in "), std::string::npos) << r.err;
    size_t deletes = 0, posts = 0;
    const auto journal = server_->control().journal();
    for (const auto &e : journal) {
        deletes += e.method == "DELETE";
        posts += e.method == "POST";
    }
    EXPECT_EQ(deletes, 0u);
    EXPECT_EQ(posts, 1u);
    EXPECT_LE(journal.size(), 4u)
        << "the tool's listing, the library's, one multi-delete, the listing that counts the keys left unnamed";
    EXPECT_EQ(vrel({"ls", "-R", base}).status, kAbsent);
    EXPECT_EQ(vrel({"cat", key("many2")}).out, "beside");
}

// A fetch asks nothing it already knows: get sends the header's ranged read (which also
// tells the time and mode stored with the file) and the body, get -r its listing and
// these two per file.
TEST_F(CliTest, FetchesSendNoExistenceCheck) {
    const std::string base = key("few/");
    for (const char *name : {"a", "b", "c"}) put(base + name, std::string("bytes of ") + name);
    TempDir dir;
    server_->control().clearJournal();
    RunResult one = vrel({"get", base + "a", dir.file("a")});
    EXPECT_EQ(one.status, kOk) << one.err;
    EXPECT_EQ(readFile(dir.file("a")), "bytes of a");
    EXPECT_EQ(server_->control().journal().size(), 2u);
    server_->control().clearJournal();
    RunResult tree = vrel({"get", "-r", base, dir.file("tree")});
    EXPECT_EQ(tree.status, kOk) << tree.err;
    EXPECT_EQ(readFile(dir.file("tree/c")), "bytes of c");
    EXPECT_EQ(server_->control().journal().size(), 7u);
}

// An https:// endpoint on a server that speaks plain HTTP fails with a hint to use http://.
TEST_F(CliTest, AnHttpsEndpointOnAPlainServerSuggestsHttp) {
    const std::string plain = server_->hostPort();
    RunResult r = vrel({"--endpoint", "https://" + plain, "--retries", "1", "--retry-interval", "1000", "exists", key("x")});
    EXPECT_EQ(r.status, kService) << r.err;
    EXPECT_NE(r.err.find("use --endpoint http://" + plain), std::string::npos) << r.err;
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
}

}  // namespace
