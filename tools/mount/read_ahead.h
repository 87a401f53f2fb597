// Reading stored files ahead of the reader. The library serves one thread per file system
// and keeps one process-wide last-error text, so the fetches that overlap the mount's
// answers to the kernel run in a worker process with a file system of its own. The
// worker reads straight into slots of memory shared with the mount (mapped before the
// fork), so a chunk crosses no pipe: requests and answers are small records, and each
// answer carries its own message back.
#ifndef VREL_MOUNT_READ_AHEAD_H
#define VREL_MOUNT_READ_AHEAD_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "connection.h"
#include "content.h"

namespace vrel::mount {

class ReadAhead {
public:
    // Chunks asked for beyond the one being read.
    static constexpr int kAhead = 2;

    // Maps slots of room bytes each and forks the worker. Call it while this process has
    // no file system open, so that the worker shares no connection of the parent.
    ReadAhead(const vrel::tool::ConnectionSettings &connection, size_t slots, size_t room);
    // Closes the pipes, which ends the worker, waits for it and unmaps the slots.
    ~ReadAhead();
    ReadAhead(const ReadAhead &) = delete;
    ReadAhead &operator=(const ReadAhead &) = delete;

    bool running() const { return pid_ > 0; }
    // Whether the worker may be asked now: it runs and owes no answer that came too late
    // (those that have come meanwhile are taken in and dropped here).
    bool usable();

    // A free slot, or nullptr when every one is taken.
    uint8_t *takeSlot();
    void giveSlot(uint8_t *slot);
    // Where bytes at lie in the file of the shared memory, when they do.
    bool locate(const uint8_t *at, int &fd, off_t &offset) const;

    // Asks the worker to read want bytes at offset of the file stream reads into slot;
    // the stream's first request (first) names key, which the worker opens, to be of the
    // version etag (empty: any). Answers come back in the order asked. false when the
    // worker is gone; the slot is free again.
    bool ask(uint64_t stream, const std::string &key, const std::string &etag, int64_t offset, uint32_t want, bool first,
             uint8_t *slot);
    // The worker closes the stream's library handle.
    void close(uint64_t stream);

    struct Answer {
        uint64_t stream = 0;
        int64_t offset = 0;
        uint8_t *slot = nullptr;
        uint32_t got = 0;  // bytes delivered into the slot
        Failure failure;   // the read failed, with the library's message
    };
    // The answer to the oldest request not answered yet, waiting for it at most
    // kWorkerPatience; false when the worker is gone (it is then stopped and every slot
    // in flight is free again) or late (it is not usable until it has answered).
    bool next(Answer &answer);

private:
    void stop();
    bool receive(Answer &answer);

    int memory_fd_ = -1;
    uint8_t *memory_ = nullptr;
    size_t slots_ = 0;
    size_t room_ = 0;
    std::vector<uint8_t *> free_;
    std::vector<uint8_t *> asked_;  // slots of requests not answered yet, in order
    pid_t pid_ = -1;
    bool late_ = false;  // an answer did not come in time
    int commands_ = -1;
    int results_ = -1;
};

}  // namespace vrel::mount

#endif
