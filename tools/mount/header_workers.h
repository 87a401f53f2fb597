// Learning what many files of a directory are at once. A file's length needs a request
// for its container header, and the library serves one thread per file system with one
// process-wide last-error text, so the requests of a directory's first listing run in
// worker processes, each with a file system of its own; each answer carries its own
// message back, so every message logged is that of the call that failed.
#ifndef VREL_MOUNT_HEADER_WORKERS_H
#define VREL_MOUNT_HEADER_WORKERS_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "connection.h"
#include "content.h"

namespace vrel::mount {

class HeaderWorkers {
public:
    // The whole bytes of a file are fetched with its header up to this length.
    static constexpr int64_t kBytesWith = 256 << 10;

    // Starts jobs worker processes (none for fewer than 2). It forks: call it while this
    // process has no file system open, so that no worker shares a connection of the
    // parent (nor the FUSE device, which is opened later).
    HeaderWorkers(const vrel::tool::ConnectionSettings &connection, int jobs);
    // Closes the pipes, which ends the workers, and waits for them.
    ~HeaderWorkers();
    HeaderWorkers(const HeaderWorkers &) = delete;
    HeaderWorkers &operator=(const HeaderWorkers &) = delete;

    struct Request {
        std::string key;
        bool withBytes = false;  // also fetch the decoded file, when it is at most kBytesWith
    };
    struct Answer {
        bool answered = false;  // false when no worker was left to ask: learn it yourself
        Failure failure;        // the header could not be learnt, and why
        Header header;
        bool haveBytes = false;
        std::string bytes;      // the decoded file, when haveBytes
    };

    size_t running() const;
    // Asks about every request, one per worker at a time; answers[i] answers requests[i].
    // It waits at most kWorkerPatience for an answer: what is not answered by then is
    // left unanswered.
    std::vector<Answer> learn(const std::vector<Request> &requests);

private:
    struct Worker {
        pid_t pid = -1;
        int commands = -1;
        int results = -1;
        bool late = false;  // owes the answer to a request it did not answer in time
    };
    void drop(Worker &worker);

    std::vector<Worker> workers_;
};

}  // namespace vrel::mount

#endif
