// Starts vrel-mount in the foreground as a child process on a fresh mount point, waits
// until the kernel shows the mount, and unmounts it again, reporting how it exited.
#ifndef VREL_TESTS_MOUNT_HARNESS_H
#define VREL_TESTS_MOUNT_HARNESS_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "cli_runner.h"

namespace vrel::mounttest {

class MountProcess {
public:
    // Runs `vrel-mount -f --log LOG ARGS... MOUNTPOINT` with env as its whole
    // environment; throws std::runtime_error when the mount does not show within 20 s
    // (the program's own words included).
    MountProcess(const std::vector<std::string> &args, const std::map<std::string, std::string> &env);
    // Unmounts if still mounted and reaps the process.
    ~MountProcess();
    MountProcess(const MountProcess &) = delete;
    MountProcess &operator=(const MountProcess &) = delete;

    const std::string &mountpoint() const { return mountpoint_; }
    pid_t pid() const { return pid_; }
    std::string log() const;
    // fusermount3 -u, then waits up to 30 s; returns the exit status (128 + signal when
    // killed, -1 when it had to be killed: the unmount was refused, whose words log()
    // then ends with, or the process did not end within the wait).
    int unmount();

private:
    vrel::clitest::TempDir dir_;
    std::string mountpoint_;
    std::string logPath_;
    pid_t pid_ = -1;
    std::string unmountRefused_;  // what fusermount3 -u said when it refused
};

// Whether path is a mount point of a FUSE file system of vrel-mount right now.
bool isMounted(const std::string &path);

// Runs vrel-mount to completion (for the cases that must not mount).
vrel::clitest::RunResult runMount(const std::vector<std::string> &args, const std::map<std::string, std::string> &env);

}  // namespace vrel::mounttest

#endif
