// What the mount tests share: the key the local server takes, the connection settings
// of the tool and the mount, and shell commands run against a mounted bucket.
#ifndef VREL_TESTS_MOUNT_SHELL_H
#define VREL_TESTS_MOUNT_SHELL_H

#include <map>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "mount_harness.h"
#include "server_harness.h"

namespace vrel::mounttest {

extern const vrel::testing::Credential kKey;

// OSS_* settings for the server's bucket "demo" under kKey.
std::map<std::string, std::string> connection(const vrel::testing::TestServer &server);

// Runs a shell command with $V (the vrel tool, through the emulator in a cross build: the
// shell splits it into words), $M (the mount point) and $L (a local scratch directory)
// set, the connection in the environment.
vrel::clitest::RunResult shell(const vrel::testing::TestServer &server, const MountProcess &mount,
                               const vrel::clitest::TempDir &local, const std::string &command);

// A local server with the bucket "demo" under kKey, a scratch directory, and the bucket
// mounted with mountArgs.
struct MountedBucket {
    explicit MountedBucket(const std::vector<std::string> &mountArgs, bool onDisk = false);
    vrel::clitest::RunResult sh(const std::string &command) const { return shell(server, mount, local, command); }

    vrel::testing::TestServer server;
    vrel::clitest::TempDir local;
    MountProcess mount;
};

}  // namespace vrel::mounttest

#endif
