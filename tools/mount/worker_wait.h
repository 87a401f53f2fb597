// Bounded waits on the mount's worker processes. One thread serves the whole mount, so a
// worker that stops answering (stopped, stuck) must never hold it: every wait on one
// ends after kWorkerPatience, and the mount then does the work itself or fails that call.
#ifndef VREL_MOUNT_WORKER_WAIT_H
#define VREL_MOUNT_WORKER_WAIT_H

#include <sys/types.h>

#include <chrono>

namespace vrel::mount {

constexpr std::chrono::milliseconds kWorkerPatience{3000};

// Whether fd has something to read within wait (0: now).
bool readableWithin(int fd, std::chrono::milliseconds wait);
// Waits for the worker pid to end (its pipes are closed) for at most kWorkerPatience,
// then kills it and reaps it.
void reapWorker(pid_t pid);

}  // namespace vrel::mount

#endif
