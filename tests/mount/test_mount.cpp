// vrel-mount against the local object server: shell operations on a mounted bucket,
// checked through the vrel tool and through the mount; a read-only mount; faults of the
// service; and a clean unmount (no leak under the sanitizers, no secret anywhere).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "cli_runner.h"
#include "launcher.h"
#include "mount_harness.h"
#include "mount_shell.h"
#include "server_harness.h"

namespace {

using vrel::clitest::RunOptions;
using vrel::clitest::RunResult;
using vrel::clitest::TempDir;
using vrel::mounttest::MountProcess;
using vrel::testing::Fault;
using vrel::testing::ServerOptions;
using vrel::testing::SignedClient;
using vrel::testing::TestServer;

using vrel::mounttest::connection;
using vrel::mounttest::kKey;
using vrel::mounttest::shell;

// One server and one mount for the operations that leave both working. The listing
// lives 0 s here, so what the vrel tool changes shows in the mount at once.
class MountTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ServerOptions options;
        options.keys = {kKey};
        server_ = std::make_unique<TestServer>(options);
        mount_ = std::make_unique<MountProcess>(
            std::vector<std::string>{"--list-ttl", "0", "--retry-interval", "1000"}, connection(*server_));
    }
    static void TearDownTestSuite() {
        if (mount_) {
            EXPECT_EQ(mount_->unmount(), 0) << mount_->log();
        }
        mount_.reset();
        server_.reset();
    }
    void TearDown() override { server_->control().clearFaults(); }

    RunResult sh(const std::string &command) { return shell(*server_, *mount_, local_, command); }

    static std::unique_ptr<TestServer> server_;
    static std::unique_ptr<MountProcess> mount_;
    TempDir local_;
};

std::unique_ptr<TestServer> MountTest::server_;
std::unique_ptr<MountProcess> MountTest::mount_;

struct ShellCase {
    const char *name;
    const char *command;  // its standard output and exit status are checked
    const char *out;
    int status = 0;
    const char *err = "";  // a text its standard error must hold
};

// A failing case is shown by its name, not as the bytes of its fields.
void PrintTo(const ShellCase &c, std::ostream *os) { *os << c.name; }

// Each case works under a prefix of its own (t01/, t02/, ...), so cases do not meet.
const ShellCase kShellCases[] = {
    {"cp_in_then_vrel_get", "mkdir $M/t01 && printf 'hello\\n' > $L/h && cp $L/h $M/t01/h && $V get t01/h -",
     "hello\n"},
    {"vrel_put_zstd_then_cat", "seq 1 30000 > $L/s && $V --compress zstd put $L/s t02/s && cmp $L/s $M/t02/s && echo same",
     "same\n"},
    {"cp_out", "head -c 300000 /dev/urandom > $L/r && $V put $L/r t03/r && cp $M/t03/r $L/back && cmp $L/r $L/back && echo same",
     "same\n"},
    {"ls_l_shows_decoded_sizes",
     "head -c 1000 /dev/zero > $L/a && $V put $L/a t04/stored && $V --compress lz4 put $L/a t04/lz4 && "
     "$V --compress zstd:19 put $L/a t04/zstd && stat -c '%n %s' $M/t04/* | sed \"s|$M/||\"",
     "t04/lz4 1000\nt04/stored 1000\nt04/zstd 1000\n"},
    {"write_into_the_middle_reads_the_file_first",
     "printf abcdefghij > $L/f && $V --compress zstd put $L/f t05/f && printf XY | dd of=$M/t05/f bs=1 seek=3 conv=notrunc 2>/dev/null && $V get t05/f -",
     "abcXYfghij"},
    {"append", "printf one > $L/f && $V put $L/f t06/f && printf two >> $M/t06/f && $V get t06/f -", "onetwo"},
    {"overwrite_truncates", "printf 'a long first text' > $L/f && $V put $L/f t07/f && printf new > $M/t07/f && cat $M/t07/f",
     "new"},
    {"mkdir_stores_markers", "mkdir -p $M/t08/d && $V exists t08/ && $V exists t08/d/ && test -d $M/t08/d && echo yes",
     "yes\n"},
    {"rmdir_refuses_a_non_empty_directory", "mkdir -p $M/t09/d && echo x > $M/t09/d/f && rmdir $M/t09/d", "", 1,
     "Directory not empty"},
    {"rmdir_removes_the_marker", "mkdir -p $M/t10/d && rmdir $M/t10/d && $V exists t10/d/; echo $?", "1\n"},
    {"rm_deletes", "mkdir $M/t11 && echo x > $M/t11/f && rm $M/t11/f && $V exists t11/f; echo $?", "1\n"},
    {"mv_a_file_copies_and_deletes",
     "mkdir $M/t12 && echo moved > $M/t12/a && mv $M/t12/a $M/t12/b && $V get t12/b - && $V exists t12/a; echo $?",
     "moved\n1\n"},
    {"mv_a_directory_falls_back_to_copy_and_delete",
     "mkdir -p $M/t13/d/sub && echo 1 > $M/t13/d/sub/f && mv $M/t13/d $M/t13/e && $V ls -R t13/ && cat $M/t13/e/sub/f",
     "t13/\nt13/e/\nt13/e/sub/\nt13/e/sub/f\n1\n"},
    {"an_empty_file_is_stored", "mkdir $M/t14 && cp /dev/null $M/t14/e && $V get t14/e - | wc -c && stat -c %s $M/t14/e",
     "0\n0\n"},
    {"directories_without_markers_and_markers_as_empty_directories",
     "echo z > $L/z && $V put $L/z t15/x/y/z.txt && $V mkdir t15/m && ls $M/t15 && ls $M/t15/x/y && ls -A $M/t15/m",
     "m\nx\nz.txt\n"},
    {"past_the_size_limit_is_efbig", "mkdir $M/t16 && truncate -s 3G $M/t16/f", "", 1, "File too large"},
    {"reads_at_any_offset",
     "head -c 9000000 /dev/urandom > $L/big && $V put $L/big t17/big && "
     "for at in 8999990 4194300 17 6000000; do "
     "  dd if=$M/t17/big bs=1 skip=$at count=10 2>/dev/null | od -An -tx1 > $L/m; "
     "  dd if=$L/big bs=1 skip=$at count=10 2>/dev/null | od -An -tx1 > $L/l; cmp -s $L/m $L/l || echo differs at $at; "
     "done; echo checked",
     "checked\n"},
    {"a_tree_through_the_mount_reads_back_through_vrel",
     "mkdir -p $L/tree/a/b $L/tree/c && seq 1 5000 > $L/tree/a/b/n && head -c 5000000 /dev/urandom > $L/tree/c/r && "
     "echo top > $L/tree/t && mkdir $M/t18 && cp -r $L/tree $M/t18/ && "
     "(cd $L/tree && find . -type f) | while read f; do mkdir -p $L/back/$(dirname $f) && $V get t18/tree/${f#./} $L/back/$f; done && "
     "diff -r $L/tree $L/back && diff -r $L/tree $M/t18/tree && echo same",
     "same\n"},
    {"a_name_past_255_bytes_is_too_long", "touch $M/$(head -c 256 /dev/zero | tr '\\0' a)", "", 1,
     "File name too long"},
    {"a_key_past_1023_bytes_is_too_long",
     "d=$(head -c 250 /dev/zero | tr '\\0' b) && mkdir -p $M/t26/$d/$d/$d/$d && echo made && mkdir $M/t26/$d/$d/$d/$d/$d",
     "made\n", 1, "File name too long"},
    {"a_directory_emptied_stays_until_removed",
     "echo x > $L/x && $V put $L/x t24/a/b/f && $V put $L/x t24/a/g && rm $M/t24/a/b/f && mv $M/t24/a/g $M/t24/h && "
     "cd $M && ls -A t24 t24/a && rm -r t24/a && ls t24",
     "t24:\na\nh\n\nt24/a:\nb\nh\n"},
    {"a_replacement_of_the_same_size_reads_new",
     "head -c 100000 /dev/urandom > $L/a && head -c 100000 /dev/urandom > $L/b && $V put $L/a t27/f && "
     "cmp $L/a $M/t27/f && $V put $L/b t27/f && cmp $L/b $M/t27/f && echo new",
     "new\n"},
    // The kernel takes the name for the file being written there, the listing for a
    // directory another client made: the mount refuses as the kernel would.
    {"a_file_renamed_onto_a_directory_is_eisdir",
     "echo x > $L/x && mkdir $M/t28 && cp $L/x $M/t28/f && python3 -c \"import os, shlex, subprocess\n"
     "w = open('$M/t28/d', 'w')\n"
     "subprocess.run(shlex.split('$V') + ['put', '$L/x', 't28/d/inner'], check=True)\n"
     "try: os.rename('$M/t28/f', '$M/t28/d')\n"
     "except OSError as e: print(os.strerror(e.errno))\n"
     "w.close()\" && $V rm t28/d && $V ls -R t28/",
     "Is a directory\nt28/\nt28/d/inner\nt28/f\n"},
    // A directory another client filled, never listed by the mount, is looked into
    // before it is removed or renamed over.
    {"rmdir_of_a_directory_never_listed_refuses",
     "echo x > $L/x && $V put $L/x t30/d/f && rmdir $M/t30/d; $V ls -R t30/", "t30/d/f\n", 0, "Directory not empty"},
    {"a_directory_renamed_over_one_never_listed_refuses",
     "echo x > $L/x && mkdir -p $M/t31/a && $V put $L/x t31/b/f && python3 -c \"import os\n"
     "try: os.rename('$M/t31/a', '$M/t31/b')\n"
     "except OSError as e: print(os.strerror(e.errno))\" && $V ls -R t31/",
     "Directory not empty\nt31/\nt31/a/\nt31/b/f\n"},
    // The directory's listing, made again while a file in it is written, still shows it.
    {"a_file_being_written_is_listed_before_it_is_stored",
     "mkdir $M/t32 && python3 -c \"import os\n"
     "w = open('$M/t32/new', 'w')\nw.write('x')\nw.flush()\n"
     "print(os.listdir('$M/t32'))\nw.close()\nprint(os.listdir('$M/t32'))\"",
     "['new']\n['new']\n"},
    // The mount and the vrel tool keep a file's time and mode the same way, each reading
    // what the other stored; a file written and one only touched or changed in mode. A
    // set-id bit stored by another client never shows.
    {"times_and_modes_are_stored_and_read_back",
     "mkdir $M/t29 && echo x > $M/t29/f && touch -d @1000000000.123456789 $M/t29/f && chmod 751 $M/t29/f && "
     "stat -c '%a %.9Y' $M/t29/f && $V get t29/f $L/back && stat -c '%a %.9Y' $L/back && "
     "chmod 4640 $L/back && touch -d @1200000000.5 $L/back && $V put $L/back t29/g && stat -c '%a %.9Y' $M/t29/g && "
     "python3 -c \"import os; os.utime('$M/t29/g', ns=(0, 1300000000000000007))\" && chmod 600 $M/t29/g && "
     "$V get t29/g $L/again && stat -c '%a %.9Y' $L/again $M/t29/g && cat $M/t29/g",
     "751 1000000000.123456789\n751 1000000000.123456789\n640 1200000000.500000000\n"
     "600 1300000000.000000007\n600 1300000000.000000007\nx\n"},
};

class MountShell : public MountTest, public ::testing::WithParamInterface<ShellCase> {};

TEST_P(MountShell, Runs) {
    const ShellCase &c = GetParam();
    RunResult r = sh(c.command);
    EXPECT_EQ(r.out, c.out) << r.err;
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err << mount_->log();
}

INSTANTIATE_TEST_SUITE_P(Operations, MountShell, ::testing::ValuesIn(kShellCases),
                         [](const auto &info) { return std::string(info.param.name); });

// An inode number belongs to a name as long as the name exists in the mount: listings
// refreshed, files added and removed beside it, and the file renamed keep it (as tar and
// git expect); ls -i tells the same number as stat; no two names share one.
TEST_F(MountTest, InodeNumbersStayWithTheirNames) {
    RunResult r = sh("mkdir -p $M/t25/d && echo a > $M/t25/a && echo b > $M/t25/b && echo x > $L/x && cd $M/t25 && "
                     "stat -c %i a d > $L/stat && ls -i | awk '$2 != \"b\" {print $1}' | cmp - $L/stat && echo listed && "
                     "stat -c %i . a d > $L/before && echo c > c && rm b && $V put $L/x t25/e && ls > /dev/null && sleep 0.5 && "
                     "stat -c %i . a d | cmp - $L/before && echo kept && "
                     "stat -c %i a > $L/a && mv a moved && sleep 0.5 && stat -c %i moved | cmp - $L/a && echo moved && "
                     "stat -c %i . c d e moved | sort -u | wc -l");
    EXPECT_EQ(r.out, "listed\nkept\nmoved\n5\n") << r.err << mount_->log();
}

TEST_F(MountTest, KeysThatAreNoFileNamesAreLeftOutAndReportedOnce) {
    SignedClient client(*server_);
    for (const char *key : {"t20/a//b", "t20/./c", "t20/ok"}) ASSERT_EQ(client.put("demo", key, "x").status, 200);
    RunResult r = sh("ls -A $M/t20; ls -A $M/t20");
    EXPECT_EQ(r.out, "ok\nok\n") << r.err;
    const std::string log = mount_->log();
    for (const char *key : {"t20/a//b", "t20/./c"}) {
        const std::string line = std::string("left out of the view: ") + key;
        size_t at = log.find(line);
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "reported twice: " << log;
    }
}

TEST_F(MountTest, AnObjectThatIsNoContainerShowsItsSizeAndFailsToRead) {
    SignedClient client(*server_);
    ASSERT_EQ(client.put("demo", "t21/raw", "plain bytes, no container").status, 200);  // 25 bytes
    RunResult r = sh("stat -c %s $M/t21/raw; cat $M/t21/raw; cat $M/t21/raw");
    EXPECT_EQ(r.out, "25\n");
    EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
    const std::string log = mount_->log();
    size_t at = log.find("t21/raw: not a file written through libvrel");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find("t21/raw: not a file written through libvrel", at + 1), std::string::npos) << log;
}

TEST_F(MountTest, AbsentAndRefusedMapToErrnos) {
    ASSERT_EQ(sh("mkdir $M/t22 && echo x > $M/t22/gone && echo y > $M/t22/locked && cat $M/t22/locked").out, "y\n");
    // Deleted behind the mount's back while its listing still shows it.
    RunResult absent = sh("$V rm t22/gone && cat $M/t22/gone");
    EXPECT_EQ(absent.status, 1);
    EXPECT_NE(absent.err.find("No such file or directory"), std::string::npos) << absent.err;
    // Credentials refused and access refused alike.
    for (int status : {403, 401}) {
        const std::string text = "no reading today (" + std::to_string(status) + ")";
        server_->control().addFault(Fault::answer(status, "AccessDenied", text).onOp("get").onKey("t22/locked").times(10));
        RunResult refused = sh("cat $M/t22/locked");
        server_->control().clearFaults();
        EXPECT_NE(refused.err.find("Permission denied"), std::string::npos) << status << ": " << refused.err;
        EXPECT_NE(mount_->log().find(text), std::string::npos) << mount_->log();
    }
}

// A failure at the top of the mount is logged with the bucket's name, never an empty key.
TEST_F(MountTest, AFailureAtTheTopNamesTheBucket) {
    server_->control().addFault(Fault::answer(503, "ServiceUnavailable", "no listing today").onOp("list").times(100));
    RunResult r = sh("ls $M");
    server_->control().clearFaults();
    EXPECT_NE(r.status, 0);
    EXPECT_NE(mount_->log().find("the top of bucket demo: Error code 503 : no listing today"), std::string::npos)
        << mount_->log();
    for (const char *op : {"stat : ", "list : "}) EXPECT_EQ(mount_->log().find(op), std::string::npos) << mount_->log();
}

TEST_F(MountTest, TransientFailuresAreInvisible) {
    server_->control().addFault(Fault::answer(503, "ServiceUnavailable").onOp("put").times(2));
    RunResult put = sh("mkdir $M/t23 && seq 1 1000 > $L/n && cp $L/n $M/t23/n && $V get t23/n - | tail -1");
    EXPECT_EQ(put.out, "1000\n") << put.err;
    server_->control().addFault(Fault::answer(503, "ServiceUnavailable").onOp("get").times(2));
    RunResult get = sh("tail -1 $M/t23/n");
    EXPECT_EQ(get.out, "1000\n") << get.err;
    EXPECT_EQ(server_->control().pendingFaults(), 0u);
}

// A file just made shows its own time at once, also while it is still open, not the
// mount's start.
TEST(MountTimes, ANewFileShowsItsOwnTime) {
    ServerOptions options;
    options.keys = {kKey};
    TestServer server(options);
    TempDir local;
    MountProcess mount({"--list-ttl", "60"}, connection(server));
    RunResult r = shell(server, mount, local,
                        "ls $M > /dev/null && sleep 3 && now=$(date +%s) && exec 3> $M/open && touch $M/empty && "
                        "for f in open empty; do t=$(stat -c %Y $M/$f); [ $t -ge $now ] && echo $f now || echo $f $((now - t)) s before; done");
    EXPECT_EQ(r.out, "open now\nempty now\n") << r.err;
    EXPECT_EQ(mount.unmount(), 0) << mount.log();
}

// A listing is trusted for its lifetime: a key stored by someone else shows once it ends.
TEST(MountListing, OtherWritersShowWhenTheListingExpires) {
    ServerOptions options;
    options.keys = {kKey};
    TestServer server(options);
    TempDir local;
    MountProcess mount({"--list-ttl", "1.5"}, connection(server));
    RunResult r = shell(server, mount, local,
                        "ls $M; echo new > $L/n && $V put $L/n later && ls $M; echo -; sleep 1.6; ls $M");
    EXPECT_EQ(r.out, "-\nlater\n") << r.err;
    EXPECT_EQ(mount.unmount(), 0) << mount.log();
}

// A mount of a prefix shows only the keys under it and writes below it, compressed as
// the mount says.
TEST(MountPrefix, ShowsItsKeysAndWritesCompressedBelowIt) {
    ServerOptions options;
    options.keys = {kKey};
    TestServer server(options);
    TempDir local;
    RunOptions tool;
    tool.env = connection(server);
    vrel::clitest::writeFile(local.file("f"), "x\n");
    for (const char *key : {"inside/a", "inside/d/b", "outside/c", "insider"})
        ASSERT_EQ(vrel::clitest::runVrel({"put", local.file("f"), key}, tool).status, 0);
    MountProcess mount({"--prefix", "inside", "--compress", "zstd", "--list-ttl", "0"}, connection(server));
    RunResult r = shell(server, mount, local,
                        "ls -R $M | grep -v '^$'; seq 1 20000 > $L/n && cp $L/n $M/d/n && "
                        "$V stat inside/d/n | grep -e method -e length");
    EXPECT_EQ(r.out, mount.mountpoint() + ":\na\nd\n" + mount.mountpoint() + "/d:\nb\nmethod: Zstandard\nlength: 108894\n")
        << r.err;
    EXPECT_EQ(mount.unmount(), 0) << mount.log();
}

// The mount refuses every change and still reads; the secret given on its command line
// shows neither in the process list nor in the log.
TEST(MountReadOnly, RefusesWritesAndShowsNoSecret) {
    ServerOptions options;
    options.keys = {kKey};
    TestServer server(options);
    TempDir local;
    std::map<std::string, std::string> env = connection(server);
    env.erase("OSS_ACCESS_KEY_SECRET");
    RunOptions tool;
    tool.env = connection(server);
    vrel::clitest::writeFile(local.file("f"), "kept\n");
    ASSERT_EQ(vrel::clitest::runVrel({"put", local.file("f"), "ro/f"}, tool).status, 0);

    MountProcess mount({"--read-only", "--key-secret", kKey.secret}, env);
    RunResult r = shell(server, mount, local,
                        "cat $M/ro/f; cp $L/f $M/ro/g; mkdir $M/ro/d; rm $M/ro/f; mv $M/ro/f $M/ro/h; echo x >> $M/ro/f; "
                        "cat $M/ro/f");
    EXPECT_EQ(r.out, "kept\nkept\n");
    size_t refusals = 0;
    for (size_t at = r.err.find("Read-only file system"); at != std::string::npos;
         at = r.err.find("Read-only file system", at + 1))
        ++refusals;
    EXPECT_EQ(refusals, 5u) << r.err;
    const std::string cmdline = vrel::clitest::readFile("/proc/" + std::to_string(mount.pid()) + "/cmdline");
    if (!vrel::testing::emulated()) {
        EXPECT_EQ(cmdline.find(kKey.secret), std::string::npos);
    }
    EXPECT_EQ(vrel::clitest::readFile("/proc/self/mounts").find(kKey.secret), std::string::npos);
    EXPECT_EQ(mount.unmount(), 0) << mount.log();
    EXPECT_EQ(mount.log().find(kKey.secret), std::string::npos);
}

// Keys the service refuses never give a mount that fails later: vrel-mount ends at once.
TEST(MountStart, RefusedKeysEndTheProgramWithoutMounting) {
    ServerOptions options;
    options.keys = {kKey};
    TestServer server(options);
    std::map<std::string, std::string> env = connection(server);
    env["OSS_ACCESS_KEY_SECRET"] = "not-the-secret";
    TempDir dir;
    RunResult r = vrel::mounttest::runMount({"-f", dir.path()}, env);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("cannot list bucket demo"), std::string::npos) << r.err;
    EXPECT_FALSE(vrel::mounttest::isMounted(dir.path()));
}

// SIGTERM (as Ctrl-C, SIGINT) ends a foreground mount cleanly, with status 0; a second
// mount on a path that holds one is refused, and the first goes on serving.
TEST(MountStart, EndsCleanlyOnSigtermAndRefusesToStack) {
    ServerOptions options;
    options.keys = {kKey};
    TestServer server(options);
    TempDir local;
    MountProcess mount({}, connection(server));
    RunResult second = vrel::mounttest::runMount({"-f", mount.mountpoint()}, connection(server));
    EXPECT_EQ(second.status, 4) << second.err;
    EXPECT_NE(second.err.find("holds a mount already"), std::string::npos) << second.err;
    EXPECT_EQ(shell(server, mount, local, "echo x > $M/f && cat $M/f").out, "x\n");
    ASSERT_EQ(kill(mount.pid(), SIGTERM), 0);
    for (int i = 0; i < 400 && vrel::mounttest::isMounted(mount.mountpoint()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(vrel::mounttest::isMounted(mount.mountpoint()));
    EXPECT_EQ(mount.unmount(), 0) << mount.log();
}

// A stalled service and a vanished one: each read fails with EIO in bounded time, ls
// does not hang, and the mount works again once the service is back.
TEST(MountFaults, StallAndServerGoneGiveEioWithoutHanging) {
    ServerOptions options;
    options.keys = {kKey};
    options.onDisk = true;
    TestServer server(options);
    TempDir local;
    MountProcess mount({"--list-ttl", "0.2", "--retries", "1", "--cache-size", "1M"}, connection(server));
    ASSERT_EQ(shell(server, mount, local, "head -c 3000000 /dev/urandom > $M/big && stat -c %s $M/big").out, "3000000\n");

    // An answer that does not come for longer than the transport's stall timeout.
    server.control().addFault(Fault::stall(25000).onOp("get").times(1));
    auto start = std::chrono::steady_clock::now();
    // Direct reads, so that the kernel's read-ahead does not try again behind the failure.
    RunResult stalled = shell(server, mount, local, "dd if=$M/big of=/dev/null bs=1M iflag=direct");
    const auto stallSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(stalled.status, 1);
    EXPECT_NE(stalled.err.find("Input/output error"), std::string::npos) << stalled.err;
    EXPECT_LT(stallSeconds, 24) << "the read waited for the stall to end";
    server.control().clearFaults();

    server.kill();
    start = std::chrono::steady_clock::now();
    RunResult gone = shell(server, mount, local, "sleep 0.3; timeout 20 ls $M; echo ls $?; timeout 20 cat $M/big; echo cat $?");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_NE(gone.out.find("ls 2"), std::string::npos) << gone.out << gone.err;
    EXPECT_NE(gone.out.find("cat 1"), std::string::npos) << gone.out << gone.err;
    EXPECT_NE(gone.err.find("Input/output error"), std::string::npos) << gone.err;

    server.start();
    RunResult back = shell(server, mount, local, "sleep 0.3; ls $M && cmp -s $M/big $M/big && echo readable");
    EXPECT_EQ(back.out, "big\nreadable\n") << back.err;
    EXPECT_EQ(mount.unmount(), 0) << mount.log();
}

}  // namespace

namespace {

// A store that fails is reported where the program can see it, by close and by fsync,
// never as a success; the bytes are not in the service.
TEST(MountFaults, AStoreThatFailsFailsCloseAndFsync) {
    vrel::mounttest::MountedBucket bucket({"--list-ttl", "60", "--retries", "1"}, true);
    TestServer &server = bucket.server;
    ASSERT_EQ(bucket.sh("ls -A $M; echo listed").out, "listed\n");
    server.kill();
    RunResult r = bucket.sh("python3 -c \"import os\n"
                        "fd = os.open('$M/closed', os.O_WRONLY | os.O_CREAT)\n"
                        "os.write(fd, b'kept?')\n"
                        "try:\n    os.close(fd)\nexcept OSError as e:\n    print('close', e.strerror)\"; "
                        "printf data | dd of=$M/synced conv=fsync 2>&1 | grep -o 'Input/output error' | sort -u");
    EXPECT_EQ(r.out, "close Input/output error\nInput/output error\n") << r.err << bucket.mount.log();
    server.start();
    RunOptions tool;
    tool.env = connection(server);
    for (const char *key : {"closed", "synced"})
        EXPECT_EQ(vrel::clitest::runVrel({"exists", key}, tool).status, 1) << key;
    EXPECT_EQ(bucket.mount.unmount(), 0) << bucket.mount.log();
}

// Another writer replaces a file while the mount's listing still shows the old one: a
// new open reads one version whole, never EIO and never a splice.
TEST(MountListing, AFileReplacedByAnotherWriterReadsWhole) {
    vrel::mounttest::MountedBucket bucket({"--list-ttl", "60", "--cache-size", "4M"});
    RunResult r = bucket.sh(
                        "seq 1 2000000 > $L/old && seq 5 2000004 > $L/new && $V put $L/old f && $V --compress zstd put $L/old z && "
                        "cmp $M/f $L/old && cmp $M/z $L/old && $V put $L/new f && $V --compress lz4 put $L/new z && "
                        "for f in f z; do cat $M/$f > $L/got && (cmp -s $L/got $L/old || cmp -s $L/got $L/new) && echo $f whole; done");
    EXPECT_EQ(r.out, "f whole\nz whole\n") << r.err << bucket.mount.log();
    EXPECT_EQ(bucket.mount.unmount(), 0) << bucket.mount.log();
}

// In the background on a machine without a system log, the explanations go to the
// standard error the mount was started with.
TEST(MountLog, WithoutASystemLogTheBackgroundMountLogsToItsStandardError) {
    ASSERT_NE(access("/dev/log", F_OK), 0) << "this machine has a system log: the case cannot be set up";
    ServerOptions options;
    options.keys = {kKey};
    TestServer server(options);
    TempDir local;
    RunOptions o;
    o.env = connection(server);
    std::string mountCommand;
    for (const std::string &word : vrel::testing::launchCommand(VREL_MOUNT_PATH))
        mountCommand += (mountCommand.empty() ? "" : " ") + word;
    o.env["VM"] = mountCommand;
    o.env["L"] = local.path();
    RunResult r = vrel::clitest::runProgram(
        "/bin/sh",
        {"-c", "mkdir $L/mnt && $VM $L/mnt 2>$L/err && ln -s x $L/mnt/l; fusermount3 -u $L/mnt && "
               "for i in $(seq 1 200); do grep -q unmounted $L/err && break; sleep 0.1; done; cat $L/err"},
        o);
    EXPECT_NE(r.out.find("symbolic link: not supported"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("unmounted"), std::string::npos) << r.out << r.err;
}

}  // namespace
