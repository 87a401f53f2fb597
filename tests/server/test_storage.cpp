// Storage on disk: objects survive a clean stop and a crash, writes are atomic, leftovers
// of interrupted writes are cleared, and no key can reach outside the data directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "helpers.h"
#include "server_harness.h"

namespace vrel::testing {
namespace {

namespace fs = std::filesystem;

// Names no data directory. The tests that look at the files ask the running server for its path
// through dataDir().
ServerOptions onDisk() {
    ServerOptions o;
    o.buckets = {"demo", "other"};
    o.onDisk = true;
    return o;
}

TEST(Storage, ObjectsAndMetadataSurviveARestart) {
    TestServer server(onDisk());
    {
        // "a/1" is written twice and "gone" is written and deleted, so the restart has to bring
        // back the latest state and not merely every object ever stored.
        SignedClient client(server);
        ASSERT_EQ(client.put("demo", "a/1", "one", {{"Content-Type", "text/plain"}, {"x-oss-meta-who", "me"}}).status, 200);
        ASSERT_EQ(client.put("demo", "a/2", std::string(300000, 'z')).status, 200);
        ASSERT_EQ(client.put("other", "b", "bee").status, 200);
        ASSERT_EQ(client.put("demo", "gone", "x").status, 200);
        ASSERT_EQ(client.put("demo", "a/1", "one, again", {{"Content-Type", "text/plain"}, {"x-oss-meta-who", "me"}}).status,
                  200);
        ASSERT_EQ(client.del("demo", "gone").status, 204);
    }
    // Read while the first run is still up, as the reference for the headers compared below.
    // Last-Modified is among them, so a restart may not stamp objects anew.
    auto before = SignedClient(server).get("demo", "a/1");
    uint16_t port = server.port();
    server.restart();
    EXPECT_EQ(server.port(), port);
    SignedClient client(server);
    auto after = client.get("demo", "a/1");
    EXPECT_EQ(after.body, "one, again");
    for (const char *h : {"ETag", "x-oss-hash-crc64ecma", "Content-Type", "Last-Modified", "x-oss-meta-who"})
        EXPECT_EQ(after.header(h), before.header(h)) << h;
    EXPECT_EQ(client.get("demo", "a/2").body, std::string(300000, 'z'));
    EXPECT_EQ(client.get("other", "b").body, "bee");
    EXPECT_EQ(client.get("demo", "gone").status, 404);
    EXPECT_EQ(listedKeys(client.list("demo")), (std::vector<std::string>{"a/1", "a/2"}));
    // The last two of 300000 bytes: offsets count from 0, so the final one is 299999.
    auto range = client.get("demo", "a/2", {{"Range", "bytes=299998-299999"}});
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.body, "zz");
}

TEST(Storage, WrittenObjectsSurviveACrash) {
    TestServer server(onDisk());
    ASSERT_EQ(SignedClient(server).put("demo", "k", "durable").status, 200);
    // No clean stop comes before this, so whatever the PUT needs to survive must have been done by
    // the time it was answered with 200.
    server.kill();
    server.start();
    EXPECT_EQ(SignedClient(server).get("demo", "k").body, "durable");
}

TEST(Storage, LeftoversOfInterruptedWritesAreRemovedAndBrokenFilesSkipped) {
    TestServer server(onDisk());
    ASSERT_EQ(SignedClient(server).put("demo", "k", "good").status, 200);
    // The folder is altered while the server is down, because the clearing and skipping checked
    // below are expected from the next start.
    server.stop();
    const fs::path bucket = fs::path(server.dataDir()) / "demo";
    { std::ofstream(bucket / ".tmp-12345") << "half an object"; }
    // A file that claims more bytes than it holds, as a torn copy would.
    fs::path good;
    // Only one key was stored, so there is a single .obj file to find, whatever its name.
    for (const auto &e : fs::directory_iterator(bucket))
        if (e.path().extension() == ".obj") good = e.path();
    ASSERT_FALSE(good.empty());
    // 64 characters and ".obj" is the form of a real object file's name, so the file cannot be
    // passed over for its name and has to be judged by its content.
    std::string broken = (bucket / std::string(64, 'a')).string() + ".obj";
    fs::copy_file(good, broken);
    // One byte short is the smallest possible damage: the rest of the file is still exactly what
    // the server wrote.
    fs::resize_file(broken, fs::file_size(broken) - 1);
    server.start();
    EXPECT_FALSE(fs::exists(bucket / ".tmp-12345"));
    EXPECT_EQ(SignedClient(server).get("demo", "k").body, "good");
    EXPECT_EQ(listedKeys(SignedClient(server).list("demo")), std::vector<std::string>{"k"});
    EXPECT_NE(server.stderrText().find("skipped unreadable object file"), std::string::npos);
}

TEST(Storage, KeysNeverEscapeTheDataDirectory) {
    TestServer server(onDisk());
    SignedClient client(server);
    // Climbing paths, a bare "..", an escaped form that must be kept as literal text, backslashes,
    // a control byte, and 1023 dots, which is more than the 255 bytes common file systems allow in
    // one name.
    const std::vector<std::string> keys = {"../../escape", "../x", "a/../../../b", "..", "%2e%2e/y",
                                           "..\\..\\w", "k/\x01/..", std::string(1023, '.')};
    for (const auto &k : keys) ASSERT_EQ(client.put("demo", k, "v:" + k).status, 200) << k;
    // Only object files, one per key, all directly in the bucket's folder (and the
    // server's lock on the directory and the endpoint file that names it).
    const fs::path root = fs::canonical(server.dataDir());
    // Collects the object files for the count below. Any folder other than the two buckets, or any
    // stray file, fails inside the loop.
    std::set<fs::path> files;
    for (const auto &e : fs::recursive_directory_iterator(root)) {
        if (e.is_directory()) {
            EXPECT_TRUE(e.path() == root / "demo" || e.path() == root / "other") << e.path();
            continue;
        }
        if (e.path() == root / ".lock" || e.path() == root / ".endpoint") continue;
        files.insert(e.path());
        EXPECT_EQ(e.path().parent_path(), root / "demo");
        EXPECT_EQ(e.path().extension(), ".obj");
        EXPECT_EQ(e.path().stem().string().size(), 64u);
    }
    // Eight keys must give eight files. Fewer would mean that two keys share a file and overwrite
    // each other.
    EXPECT_EQ(files.size(), keys.size());
    // Where "../../escape" would land if joined to a path: from the bucket's folder it is beside
    // the data directory, from the data directory itself one level higher.
    EXPECT_FALSE(fs::exists(root.parent_path() / "escape"));
    EXPECT_FALSE(fs::exists(root.parent_path().parent_path() / "escape"));
    // After a restart the server has only the files to go by, so each key must be found again from
    // what is on disk.
    server.restart();
    for (const auto &k : keys) EXPECT_EQ(SignedClient(server).get("demo", k).body, "v:" + k) << k;
}

TEST(Storage, AnExplicitDataDirectoryIsKept) {
    char tmpl[] = "/tmp/vrel-server-data-XXXXXX";
    // mkdtemp writes the final name over the X characters, so tmpl has to be a writable array and
    // not a pointer to a literal.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    {
        ServerOptions o;
        o.dataDir = dir + "/nested/data";   // created when missing
        TestServer server(o);
        ASSERT_EQ(SignedClient(server).put("demo", "k", "kept").status, 200);
    }
    {
        ServerOptions o;
        o.dataDir = dir + "/nested/data";
        // The first server is gone by now, its scope having ended. Setting dataDir is enough for
        // storage on disk, as onDisk is not set here.
        TestServer again(o);
        EXPECT_EQ(SignedClient(again).get("demo", "k").body, "kept");
    }
    // The directory outlives both servers, so the test clears it away itself.
    fs::remove_all(dir);
}

TEST(Storage, AFailedDiskWriteIsAnInternalErrorAndTheServerGoesOn) {
    TestServer server(onDisk());
    SignedClient client(server);
    ASSERT_EQ(client.put("other", "k", "fine").status, 200);
    // The bucket's folder replaced by a file: no object file can be created there.
    const fs::path bucket = fs::path(server.dataDir()) / "demo";
    // Creating a file beneath a path that is not a folder fails even for root, which a mere change
    // of permissions would not ensure.
    fs::remove_all(bucket);
    { std::ofstream(bucket) << "in the way"; }
    auto r = client.put("demo", "k", "lost");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.errorCode(), "InternalError");
    // The failed write must leave no entry behind: a key listed without its data would be worse
    // than a missing one.
    EXPECT_EQ(client.get("demo", "k").status, 404);
    EXPECT_EQ(client.get("other", "k").body, "fine");
}

TEST(Storage, MemoryModeForgetsOnRestart) {
    // The default options name neither a data directory nor onDisk, so objects live in memory
    // only.
    TestServer server;
    ASSERT_EQ(SignedClient(server).put("demo", "k", "x").status, 200);
    server.restart();
    EXPECT_EQ(SignedClient(server).get("demo", "k").status, 404);
}

}  // namespace
}  // namespace vrel::testing
