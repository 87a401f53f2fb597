// Shell commands against a mounted bucket, with the tool beside them.
#include "mount_shell.h"

#include "launcher.h"

namespace vrel::mounttest {

// Gives the tool and the mount the same credentials and bucket, so what one stores the other can
// read. shell() adds the command's variables to those settings, and MountedBucket ties a server,
// scratch directory and mount together for it.
const vrel::testing::Credential kKey{"mount-key", "mount-Secret/+=5c1e9a77d0", ""};

std::map<std::string, std::string> connection(const vrel::testing::TestServer &server) {
    return {{"OSS_ENDPOINT", server.endpoint()},
            {"OSS_BUCKET", "demo"},
            {"OSS_ACCESS_KEY_ID", kKey.id},
            {"OSS_ACCESS_KEY_SECRET", kKey.secret}};
}

vrel::clitest::RunResult shell(const vrel::testing::TestServer &server, const MountProcess &mount,
                               const vrel::clitest::TempDir &local, const std::string &command) {
    vrel::clitest::RunOptions o;
    o.env = connection(server);
    std::string tool;
    // Words are joined by single spaces, so a word that itself holds a space would be split again
    // when the shell expands $V.
    for (const std::string &word : vrel::testing::launchCommand(VREL_CLI_PATH)) tool += (tool.empty() ? "" : " ") + word;
    o.env["V"] = tool;
    o.env["M"] = mount.mountpoint();
    o.env["L"] = local.path();
    return vrel::clitest::runProgram("/bin/sh", {"-c", command}, o);
}

namespace {

vrel::testing::ServerOptions serverOptions(bool onDisk) {
    vrel::testing::ServerOptions options;
    options.keys = {kKey};
    options.onDisk = onDisk;
    return options;
}

}  // namespace

// Members initialise in declaration order, so the server already has its endpoint when
// connection(server) is built for the mount; destruction runs in reverse, mount first.
MountedBucket::MountedBucket(const std::vector<std::string> &mountArgs, bool onDisk)
    : server(serverOptions(onDisk)), mount(mountArgs, connection(server)) {}

}  // namespace vrel::mounttest
