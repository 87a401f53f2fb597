// Where the mount's log lines go, and the memory of lines already written.
#include "log.h"

#include <syslog.h>

#include <cstdio>
#include <set>

#include "connection.h"

namespace vrel::mount {
namespace {

// Lines already written by logOnce; forgotten wholesale when it grows this large, so a
// long-lived mount meeting endless distinct faults stays bounded.
constexpr size_t kRememberedLines = 10000;

LogTarget g_target = LogTarget::kStderr;
FILE *g_file = nullptr;
std::set<std::string, std::less<>> g_seen;

}  // namespace

bool openLog(LogTarget target, const std::string &path) {
    closeLog();
    g_target = target;
    if (target == LogTarget::kSyslog) openlog("vrel-mount", LOG_PID, LOG_USER);
    if (target == LogTarget::kFile) {
        g_file = std::fopen(path.c_str(), "a");
        if (g_file == nullptr) {
            g_target = LogTarget::kStderr;
            return false;
        }
        std::setvbuf(g_file, nullptr, _IOLBF, 0);
    }
    return true;
}

void closeLog() {
    if (g_file != nullptr) std::fclose(g_file);
    g_file = nullptr;
    if (g_target == LogTarget::kSyslog) closelog();
    g_target = LogTarget::kStderr;
}

void logLine(std::string_view text) {
    const std::string line = vrel::tool::redact(text);
    switch (g_target) {
        case LogTarget::kSyslog: syslog(LOG_WARNING, "%s", line.c_str()); break;
        case LogTarget::kFile: std::fprintf(g_file, "vrel-mount: %s\n", line.c_str()); break;
        case LogTarget::kStderr: std::fprintf(stderr, "vrel-mount: %s\n", line.c_str()); break;
    }
}

void logOnce(std::string_view text) {
    if (g_seen.contains(text)) return;
    if (g_seen.size() >= kRememberedLines) g_seen.clear();
    g_seen.emplace(text);
    logLine(text);
}

}  // namespace vrel::mount
