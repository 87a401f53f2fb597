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

}  // namespace
