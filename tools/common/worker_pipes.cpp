// Records over pipes between a parent and its worker processes, and starting a worker.
#include "worker_pipes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "wire/chars.h"

namespace vrel::tool {

bool readFull(int fd, void *data, size_t count) {
    auto *at = static_cast<uint8_t *>(data);
    while (count > 0) {
        // A pipe may deliver fewer bytes than asked for, so the loop goes on from where the last
        // read stopped. On false, data may be partly filled.
        ssize_t n = ::read(fd, at, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

bool sendRecord(int fd, char type, std::string_view payload) {
    // The length travels in the machine's own byte order, which readRecord reads back the same
    // way; both ends run on one machine.
    uint32_t size = static_cast<uint32_t>(payload.size());
    std::string record(1, type);
    record.append(reinterpret_cast<const char *>(&size), sizeof size);
    record += payload;
    return vrel::wire::writeAll(fd, record.data(), record.size());
}

bool readRecord(int fd, char &type, std::string &payload) {
    uint32_t size = 0;
    if (!readFull(fd, &type, 1) || !readFull(fd, &size, sizeof size)) return false;
    payload.resize(size);
    return size == 0 || readFull(fd, payload.data(), size);
}

bool startWorker(const std::function<int(int, int)> &body, const std::vector<int> &closeInChild, WorkerProcess &out,
                 std::string &why) {
    int down[2], up[2];
    if (pipe2(down, O_CLOEXEC) != 0) {
        why = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    if (pipe2(up, O_CLOEXEC) != 0) {
        // The text is made before the closes, which could change errno.
        why = std::string("cannot make a pipe: ") + std::strerror(errno);
        ::close(down[0]);
        ::close(down[1]);
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        why = std::string("cannot start a worker: ") + std::strerror(errno);
        for (int fd : {down[0], down[1], up[0], up[1]}) ::close(fd);
        return false;
    }
    if (pid == 0) {
        // Close-on-exec does nothing at a plain fork, so the worker must close inherited ends
        // itself. If it kept down[1], it would never see its command pipe end when the parent
        // closes its side.
        for (int fd : closeInChild) ::close(fd);
        ::close(down[1]);
        ::close(up[0]);
        _exit(body(down[0], up[1]));
    }
    ::close(down[0]);
    ::close(up[1]);
    // The parent has let go of up[1] by now, so its reads end once no worker holds that end.
    out = {pid, down[1], up[0]};
    return true;
}

}  // namespace vrel::tool
