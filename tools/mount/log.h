// The mount's log: one line per event, on standard error in the foreground, in the
// system log in the background, or in a file; secrets never reach it.
#ifndef VREL_MOUNT_LOG_H
#define VREL_MOUNT_LOG_H

#include <string>
#include <string_view>

namespace vrel::mount {

enum class LogTarget { kStderr, kSyslog, kFile };

// Chooses where lines go; a file is opened for appending (false when it cannot be).
bool openLog(LogTarget target, const std::string &path = {});
void closeLog();

// Writes one line (redacted, newlines folded).
void logLine(std::string_view text);
// Writes the line unless the same line was written before: a fault that every later
// call meets again is reported once, not once per call.
void logOnce(std::string_view text);

}  // namespace vrel::mount

#endif
