// Worker processes of the programs built on libvrel. The library's last-error text and
// its count of open file systems are process-wide, so work that must run side by side
// runs in processes of its own, each with its own file system, and talks to its parent
// through two pipes in records: one byte of type, four of length, the payload.
#ifndef VREL_TOOL_WORKER_PIPES_H
#define VREL_TOOL_WORKER_PIPES_H

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vrel::tool {

// Reads exactly count bytes; false at the end of the pipe or on an error.
bool readFull(int fd, void *data, size_t count);
bool sendRecord(int fd, char type, std::string_view payload);
// One whole record; false when the other side has gone or the record is cut short.
bool readRecord(int fd, char &type, std::string &payload);

struct WorkerProcess {
    pid_t pid = -1;
    int commands = -1;  // the parent writes here
    int results = -1;   // the parent reads here
};

// Forks a worker that runs body(commands, results) and leaves with _exit(body's value),
// so that no exit handler or stdio buffer of the parent runs twice. The descriptors in
// closeInChild (other workers' ends, say) are closed in the worker first. The parent's
// ends are close-on-exec. false with why ("cannot make a pipe: ...", "cannot start a
// worker: ...") when no pipe or process could be had.
bool startWorker(const std::function<int(int commands, int results)> &body, const std::vector<int> &closeInChild,
                 WorkerProcess &out, std::string &why);

}  // namespace vrel::tool

#endif
