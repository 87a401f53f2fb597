// Reads of large stored files through vrel-mount, fetched ahead of the reader by its
// worker process: a file read again comes from the kernel's page cache (or the mount's
// own), mmap reads the right bytes, and a fetch ahead that fails is EIO for the reader,
// never bytes that are not the file's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "mount_shell.h"
#include "server_harness.h"

namespace {

using vrel::clitest::RunResult;
using vrel::mounttest::MountedBucket;
using vrel::testing::Fault;

// 9 MiB: three chunks of the mount, so that reading it takes the read-ahead's stream.
const char *kPutBig = "head -c 9437184 /dev/urandom > $L/big && $V put $L/big big";

std::string requests(const std::vector<vrel::testing::JournalEntry> &journal) {
    std::string out;
    for (const auto &e : journal) out += e.method + " " + e.path + " " + e.header("Range") + "\n";
    return out;
}

struct AgainCase {
    const char *name;
    std::vector<std::string> mountArgs;
    const char *requestsAgain;  // what the second read sends
};

void PrintTo(const AgainCase &c, std::ostream *os) { *os << c.name; }

// The kernel may reclaim a file's clean pages whenever it likes; mapped and locked they
// stay until an open tells the kernel to drop them, which is the mount's decision. The
// mapping holds the file open too, as a reader just closed may still hold it: the kernel
// releases a handle after its close has returned.
class LockedPages {
public:
    LockedPages(const std::string &path, size_t size) : size_(size) {
        fd_ = ::open(path.c_str(), O_RDONLY);
        if (fd_ < 0) return;
        void *map = mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd_, 0);
        if (map != MAP_FAILED && mlock(map, size) == 0) map_ = map;
        else if (map != MAP_FAILED) munmap(map, size);
    }
    ~LockedPages() {
        if (map_ != nullptr) munmap(map_, size_);
        if (fd_ >= 0) ::close(fd_);
    }
    LockedPages(const LockedPages &) = delete;
    LockedPages &operator=(const LockedPages &) = delete;
    bool locked() const { return map_ != nullptr; }

private:
    int fd_ = -1;
    void *map_ = nullptr;
    size_t size_;
};

// With a cache of one chunk the mount cannot answer a second read itself: only the
// kernel's pages of the version each open confirmed (by its header, one small request)
// can. With the default cache the file is held whole within the listing's lifetime, and
// the opens ask nothing.
const AgainCase kAgainCases[] = {
    {"page_cache_of_the_confirmed_version",
     {"--list-ttl", "60", "--cache-size", "1M"},
     "GET /demo/big bytes=0-7\nGET /demo/big bytes=0-7\n"},
    {"held_whole_within_the_listing", {"--list-ttl", "60"}, ""},
};

class MountReadAgain : public ::testing::TestWithParam<AgainCase> {};

TEST_P(MountReadAgain, SendsNoRequestForTheBytes) {
    const AgainCase &c = GetParam();
    MountedBucket bucket(c.mountArgs);
    ASSERT_EQ(bucket.sh(kPutBig).status, 0);
    ASSERT_EQ(bucket.sh("cmp $M/big $L/big && echo same").out, "same\n") << bucket.mount.log();
    {
        LockedPages pages(bucket.mount.mountpoint() + "/big", 9437184);
        ASSERT_TRUE(pages.locked()) << std::strerror(errno);
        bucket.server.control().clearJournal();
        RunResult again = bucket.sh(
            "cmp $M/big $L/big && dd if=$M/big bs=1M skip=5 count=1 2>/dev/null | "
            "cmp -i 0:5242880 -n 1048576 - $L/big && echo same");
        EXPECT_EQ(again.out, "same\n") << again.err;
        EXPECT_EQ(requests(bucket.server.control().journal()), c.requestsAgain) << bucket.mount.log();
    }
    EXPECT_EQ(bucket.mount.unmount(), 0) << bucket.mount.log();
}

INSTANTIATE_TEST_SUITE_P(Reads, MountReadAgain, ::testing::ValuesIn(kAgainCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Shared and private mappings of a stored and a compressed file, read at the ends of
// chunks and whole.
TEST(MountReads, MmapReadsTheRightBytes) {
    MountedBucket bucket({"--list-ttl", "0", "--cache-size", "4M"});
    ASSERT_EQ(bucket.sh(std::string(kPutBig) + " && $V --compress zstd put $L/big big.zst").status, 0);
    RunResult r = bucket.sh(
        "python3 -c \"import mmap, os\n"
        "want = open('$L/big', 'rb').read()\n"
        "for name in ('big', 'big.zst'):\n"
        "    for share in (mmap.MAP_SHARED, mmap.MAP_PRIVATE):\n"
        "        fd = os.open('$M/' + name, os.O_RDONLY)\n"
        "        m = mmap.mmap(fd, 0, flags=share, prot=mmap.PROT_READ)\n"
        "        ends = all(m[at - 3:at + 3] == want[at - 3:at + 3] for at in (4194304, 8388608, len(want) - 3))\n"
        "        print(name, len(m) == len(want), ends, m[:] == want)\n"
        "        m.close(); os.close(fd)\"");
    EXPECT_EQ(r.out, "big True True True\nbig True True True\nbig.zst True True True\nbig.zst True True True\n")
        << r.err << bucket.mount.log();
    EXPECT_EQ(bucket.mount.unmount(), 0) << bucket.mount.log();
}

struct FailureCase {
    const char *name;
    bool stopServer;     // else every get of the file fails from then on
    const char *logged;  // what the mount's log must hold: the worker's message
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

const FailureCase kFailureCases[] = {{"server_stopped", true, "read big: "},
                                     {"service_fails", false, "failing on purpose"}};

class MountReadAheadFails : public ::testing::TestWithParam<FailureCase> {};

// A reader that has its first bytes when the service goes reads on into a failure: EIO,
// with everything before it the file's own bytes.
TEST_P(MountReadAheadFails, GivesEioNotWrongBytes) {
    const FailureCase &c = GetParam();
    // A cache that holds the chunks fetched ahead of the reader.
    MountedBucket bucket({"--list-ttl", "60", "--retries", "1", "--cache-size", "16M"});
    // 64 MiB: far more than is fetched ahead of a reader that has read its first block.
    ASSERT_EQ(bucket.sh("head -c 67108864 /dev/urandom > $L/big && $V put $L/big big").status, 0);
    RunResult started = bucket.sh(
        "mkfifo $L/go && (python3 -c \"import os\n"
        "want = open('$L/big', 'rb').read()\n"
        "fd = os.open('$M/big', os.O_RDONLY)\n"
        "got = os.read(fd, 65536)\n"
        "open('$L/ready', 'w').close()\n"
        "open('$L/go').read()\n"
        "try:\n"
        "    while True:\n"
        "        piece = os.read(fd, 1048576)\n"
        "        if not piece: break\n"
        "        got += piece\n"
        "    said = 'no error %d' % len(got)\n"
        "except OSError as e:\n"
        "    said = '%s %s %s' % (e.strerror, len(got) < len(want), got == want[:len(got)])\n"
        "os.close(fd)\n"
        "print(said)\n"
        "\" > $L/out 2>&1 &) && for i in $(seq 1 600); do test -e $L/ready && break; sleep 0.05; done && test -e $L/ready");
    ASSERT_EQ(started.status, 0) << started.err << bucket.mount.log();
    if (c.stopServer)
        bucket.server.kill();
    else
        bucket.server.control().addFault(Fault::answer(500, "InternalError", "failing on purpose").onOp("get").onKey("big").times(100000));
    // The reader closes the file before it tells what it saw: a reader still ending when
    // the test unmounts would hold the mount busy.
    RunResult r = bucket.sh("echo go > $L/go && for i in $(seq 1 1200); do test -s $L/out && break; sleep 0.05; done; cat $L/out");
    EXPECT_EQ(r.out, "Input/output error True True\n") << r.err << bucket.mount.log();
    EXPECT_NE(bucket.mount.log().find(c.logged), std::string::npos) << bucket.mount.log();
    if (c.stopServer) bucket.server.start();
    EXPECT_EQ(bucket.mount.unmount(), 0) << bucket.mount.log();
}

INSTANTIATE_TEST_SUITE_P(Reads, MountReadAheadFails, ::testing::ValuesIn(kFailureCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A read at an offset of a large stored file fetches the chunk it falls in (and those the
// worker reads ahead of it), never what lies before it.
TEST(MountReads, ARandomReadFetchesOnlyWhereItReads) {
    MountedBucket bucket({"--list-ttl", "60"});
    ASSERT_EQ(bucket.sh("head -c 67108864 /dev/urandom > $L/big && $V put $L/big big && stat -c %s $M/big").out,
              "67108864\n");
    bucket.server.control().clearJournal();
    RunResult r = bucket.sh("for mib in 60 20; do dd if=$M/big bs=4096 skip=$((mib * 256)) count=1 iflag=direct 2>/dev/null | "
                            "cmp - $L/big -i 0:$((mib << 20)) -n 4096 && echo read $mib; done");
    EXPECT_EQ(r.out, "read 60\nread 20\n") << r.err << bucket.mount.log();
    // Chunk 15 (60 MiB to the end) for the first read, chunk 5 for the second, maybe
    // chunks after it read ahead, and 8-byte headers; object offsets are the file's plus
    // its 8-byte header. Nothing before 20 MiB but headers.
    std::string ranges, before;
    for (const auto &e : bucket.server.control().journal()) {
        if (e.method != "GET") continue;
        const std::string range = e.header("Range");
        ranges += range + "\n";
        if (range != "bytes=0-7" && std::stoll(range.substr(6)) < 20971528) before += range + "\n";
    }
    EXPECT_EQ(before, "") << ranges;
    for (const char *chunk : {"bytes=62914568-67108871\n", "bytes=20971528-25165831\n"})
        EXPECT_NE(ranges.find(chunk), std::string::npos) << ranges;
    EXPECT_EQ(bucket.mount.unmount(), 0) << bucket.mount.log();
}

}  // namespace
