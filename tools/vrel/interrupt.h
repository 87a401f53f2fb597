// What happens on Ctrl-C (SIGINT) and SIGTERM: the workers stop, the temporary file of
// every get in progress is removed, one line says what was interrupted, and the tool
// exits with 128 + the signal's number (130, 143). Everything the handler needs is set
// up beforehand in fixed memory, since a handler may only make async-signal-safe calls.
#ifndef VREL_TOOL_INTERRUPT_H
#define VREL_TOOL_INTERRUPT_H

#include <sys/types.h>

#include <functional>
#include <string>

namespace vrel::tool {

// Takes SIGINT and SIGTERM for the command what ("get -r photos/"), named in the line,
// which says that partial files were removed when the command fetches into local files.
void handleInterrupts(const std::string &what, bool fetchesFiles);

// Forks a worker with SIGINT and SIGTERM held back from the fork until the child knows
// it is a worker and the parent has registered it, so that the parent's handler never
// misses a worker and a child never speaks as the parent: start returns the child's pid
// (or a negative number when no worker was started).
pid_t startHeldWorker(const std::function<pid_t()> &start);

// In a worker process just forked (by startHeldWorker): on a signal it removes its own
// temporary file and exits quietly, the parent tells the user. Lets the held signals in.
void becomeWorker();

// The worker processes the parent stops and waits for on a signal.
void removeWorker(pid_t pid);

// The temporary file this process writes, removed on a signal (one at a time per
// process); cleared once it has been renamed or removed.
void setTemporaryFile(const std::string &path);
void clearTemporaryFile();

}  // namespace vrel::tool

#endif
