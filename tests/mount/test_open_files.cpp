// What happens to a file some program has open while its store fails, while it is
// removed or renamed over, and how it is mapped after it is stored: a program is told
// what happened, and what it is told is what the service holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_runner.h"
#include "mount_shell.h"
#include "server_harness.h"

namespace {

using vrel::clitest::RunOptions;
using vrel::clitest::RunResult;
using vrel::mounttest::MountedBucket;
using vrel::testing::Fault;

size_t countOf(const std::vector<vrel::testing::JournalEntry> &journal, const std::string &method, const std::string &path) {
    size_t n = 0;
    for (const auto &e : journal) n += e.method == method && e.path == path ? 1 : 0;
    return n;
}

// close says EIO when every attempt of the store failed, and then the file is not stored:
// the release that follows the close does not try once more behind the program's back.
TEST(MountOpenFiles, AStoreThatFailedAtCloseIsNotStoredAtRelease) {
    MountedBucket bucket({"--list-ttl", "60", "--retries", "3", "--retry-interval", "10"});
    ASSERT_EQ(bucket.sh("ls -A $M; echo listed").out, "listed\n");
    bucket.server.control().clearJournal();
    // Exactly as many failures as the store makes attempts.
    bucket.server.control().addFault(
        Fault::answer(503, "ServiceUnavailable", "busy on purpose").onOp("put").onKey("f").times(3));
    RunResult r = bucket.sh("python3 -c \"import os\n"
                            "fd = os.open('$M/f', os.O_WRONLY | os.O_CREAT)\n"
                            "os.write(fd, b'told it failed')\n"
                            "try:\n    os.close(fd)\n    print('closed')\n"
                            "except OSError as e:\n    print('close', e.strerror)\"");
    EXPECT_EQ(r.out, "close Input/output error\n") << r.err << bucket.mount.log();
    // The unmount waits for the release the kernel sends after the close.
    EXPECT_EQ(bucket.mount.unmount(), 0) << bucket.mount.log();
    EXPECT_EQ(countOf(bucket.server.control().journal(), "PUT", "/demo/f"), 3u);
    RunOptions tool;
    tool.env = vrel::mounttest::connection(bucket.server);
    EXPECT_EQ(vrel::clitest::runVrel({"exists", "f"}, tool).status, 1);
    // The library's own words for the failure are in the log.
    EXPECT_NE(bucket.mount.log().find("busy on purpose"), std::string::npos) << bucket.mount.log();
}

// Every key the service holds after a command, one a line.
std::string keys(const vrel::testing::TestServer &server) {
    RunOptions tool;
    tool.env = vrel::mounttest::connection(server);
    return vrel::clitest::runVrel({"ls", "-R", ""}, tool).out;
}

// An open file that is removed keeps its bytes for the programs that have it open, as on
// a disk, when the mount can hold them (within its cache's size); a larger one fails
// their reads with EIO. No other name ever shows for it, in the mount or in the bucket.
TEST(MountOpenFiles, ARemovedOpenFileKeepsItsBytesUnderNoOtherName) {
    MountedBucket bucket({"--list-ttl", "0", "--cache-size", "4M"});
    ASSERT_EQ(bucket.sh("echo small > $M/small && head -c 9437184 /dev/urandom > $M/big && mkdir $M/d && echo f > $M/d/f && "
                        "echo listed").out, "listed\n");
    RunResult r = bucket.sh("python3 -c \"import os, subprocess\n"
                            "small = os.open('$M/small', os.O_RDONLY)\n"
                            "big = os.open('$M/big', os.O_RDONLY)\n"
                            "w = os.open('$M/w', os.O_WRONLY | os.O_CREAT)\n"
                            "os.write(w, b'written')\n"
                            "inner = os.open('$M/d/f', os.O_RDONLY)\n"
                            "for name in ('small', 'big', 'w'): os.unlink('$M/' + name)\n"
                            "print('rm -rf', subprocess.call(['rm', '-rf', '$M/d']))\n"
                            "print(sorted(os.listdir('$M')))\n"
                            "print(os.pread(small, 100, 0), os.pread(inner, 100, 0))\n"
                            "try:\n    os.pread(big, 4096, 8388608)\n    print('big read')\n"
                            "except OSError as e:\n    print('big', e.strerror)\n"
                            "os.write(w, b' on')\n"
                            "print('w written')\n"
                            "for fd in (small, big, w, inner): os.close(fd)\n"
                            "print('closed')\"");
    EXPECT_EQ(r.out, "rm -rf 0\n[]\n"
                     "b'small\\n' b'f\\n'\n"
                     "big Input/output error\n"
                     "w written\nclosed\n")
        << r.err << bucket.mount.log();
    EXPECT_EQ(bucket.mount.unmount(), 0) << bucket.mount.log();
    EXPECT_EQ(keys(bucket.server), "");
    std::string hidden;
    for (const auto &e : bucket.server.control().journal())
        if (e.path.find("fuse_hidden") != std::string::npos) hidden += e.method + " " + e.path + "\n";
    EXPECT_EQ(hidden, "");
}

// A rename over a file some program has open that fails leaves both names as they were:
// the reader reads the old bytes, the writer's bytes are stored at its close.
TEST(MountOpenFiles, AFailedRenameOverAnOpenFileLeavesBothNames) {
    MountedBucket bucket({"--list-ttl", "0", "--retries", "1"});
    ASSERT_EQ(bucket.sh("echo src > $M/src && echo read > $M/read && echo listed").out, "listed\n");
    for (const char *target : {"read", "write"})
        bucket.server.control().addFault(Fault::answer(503, "ServiceUnavailable", "no copies today").onOp("copy").onKey(target).times(100));
    RunResult r = bucket.sh("python3 -c \"import os, subprocess\n"
                            "reader = os.open('$M/read', os.O_RDONLY)\n"
                            "writer = os.open('$M/write', os.O_WRONLY | os.O_CREAT)\n"
                            "os.write(writer, b'written')\n"
                            "for target in ('read', 'write'):\n"
                            "    print(target, subprocess.call(['mv', '$M/src', '$M/' + target], stderr=subprocess.DEVNULL))\n"
                            "print(os.pread(reader, 100, 0))\n"
                            "os.close(reader)\n"
                            "os.close(writer)\n"
                            "print('closed')\"; cat $M/src $M/read $M/write; echo; ls $M");
    EXPECT_EQ(r.out, "read 1\nwrite 1\nb'read\\n'\nclosed\nsrc\nread\nwritten\nread\nsrc\nwrite\n")
        << r.err << bucket.mount.log();
    bucket.server.control().clearFaults();
    EXPECT_EQ(bucket.mount.unmount(), 0) << bucket.mount.log();
    EXPECT_EQ(keys(bucket.server), "read\nsrc\nwrite\n");
}

// On a compressing mount, bytes that do not compress are stored as they are; the file is
// still the one the mount stored, so the next open maps it like any other.
TEST(MountOpenFiles, AFileStoredUncompressedOnACompressingMountMaps) {
    MountedBucket bucket({"--compress", "lz4"});
    RunResult r = bucket.sh("head -c 1048576 /dev/urandom > $L/r && seq 1 100000 > $L/n && cp $L/r $M/r && cp $L/n $M/n && "
                            "$V stat r | grep method && $V stat n | grep method && "
                            "python3 -c \"import mmap, os\n"
                            "for name in ('r', 'n'):\n"
                            "    fd = os.open('$M/' + name, os.O_RDONLY)\n"
                            "    m = mmap.mmap(fd, 0, flags=mmap.MAP_SHARED, prot=mmap.PROT_READ)\n"
                            "    print(name, m[:] == open('$L/' + name, 'rb').read())\n"
                            "    m.close(); os.close(fd)\"");
    EXPECT_EQ(r.out, "method: stored\nmethod: LZ4\nr True\nn True\n") << r.err << bucket.mount.log();
    EXPECT_EQ(bucket.mount.unmount(), 0) << bucket.mount.log();
}

// A file replaced by another writer while a program reads it: the program reads the
// version it opened, whole, or its reads fail with EIO from some point on, every one
// after it too (also when tried again, as the kernel does); never bytes of two
// versions. Stored and compressed files, read through the page cache and with O_DIRECT,
// replaced by a version of another size and of the same size.
TEST(MountOpenFiles, AFileReplacedWhileReadIsNeverSpliced) {
    MountedBucket bucket({"--list-ttl", "60", "--cache-size", "4M"});
    RunResult r = bucket.sh(
        "python3 -c \"import os, subprocess\n"
        "V = os.environ['V'].split()\n"
        "cases = [(m, size, direct) for m in ('none', 'zstd') for size in ('other', 'same') for direct in (0, 1)]\n"
        "def put(method, name, data):\n"
        "    open('$L/data', 'wb').write(data)\n"
        "    subprocess.check_call(V + ['--compress', method, 'put', '$L/data', name], stdout=subprocess.DEVNULL)\n"
        "olds = {}\n"
        "for method, size, direct in cases:\n"
        "    name = '%s_%s_%d' % (method, size, direct)\n"
        "    olds[name] = os.urandom(12 << 20)\n"
        "    put(method, name, olds[name])\n"
        "for method, size, direct in cases:\n"
        "    name = '%s_%s_%d' % (method, size, direct)\n"
        "    old = olds[name]\n"
        "    fd = os.open('$M/' + name, os.O_RDONLY | (os.O_DIRECT if direct else 0))\n"
        "    got = os.pread(fd, 2 << 20, 0)\n"
        "    put(method, name, os.urandom((12 if size == 'same' else 10) << 20))\n"
        "    verdict = None\n"
        "    while verdict is None:\n"
        "        try:\n"
        "            piece = os.pread(fd, 1 << 20, len(got))\n"
        "        except OSError as e:\n"
        "            try:\n"
        "                os.pread(fd, 1 << 20, len(got))\n"
        "                verdict = 'read after EIO'\n"
        "            except OSError:\n"
        "                verdict = 'eio' if got == old[:len(got)] else 'spliced'\n"
        "            break\n"
        "        if not piece: verdict = 'whole' if got == old else 'spliced'\n"
        "        got += piece\n"
        "    os.close(fd)\n"
        "    print(name, verdict if verdict in ('whole', 'eio') else verdict.upper())\n"
        "\"");
    for (const char *method : {"none", "zstd"})
        for (const char *size : {"other", "same"})
            for (const char *direct : {"0", "1"}) {
                const std::string name = std::string(method) + "_" + size + "_" + direct;
                const bool fine = r.out.find(name + " whole\n") != std::string::npos ||
                                  r.out.find(name + " eio\n") != std::string::npos;
                EXPECT_TRUE(fine) << name << "\n" << r.out << r.err << bucket.mount.log();
            }
    EXPECT_EQ(bucket.mount.unmount(), 0) << bucket.mount.log();
}

}  // namespace
