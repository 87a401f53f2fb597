// The command line of vrel-mount: the tools' connection settings plus what the mount
// itself needs.
#ifndef VREL_MOUNT_OPTIONS_H
#define VREL_MOUNT_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "connection.h"
#include "vrel.h"

namespace vrel::mount {

// Exit statuses of vrel-mount.
enum Exit : int {
    kOk = 0,
    kUsage = 2,    // bad command line or option value, missing connection setting
    kService = 3,  // the bucket could not be reached or refused the keys
    kLocal = 4,    // a local file (key file, log) or the mount itself failed
};

struct MountOptions {
    vrel::tool::ConnectionSettings connection;
    std::string mountpoint;
    std::string prefix;                  // "" or ending in "/"
    int32_t compressType = VREL_COMPRESS_NONE;
    int32_t compressLevel = 0;
    bool readOnly = false;
    bool foreground = false;
    uint64_t cacheBytes = uint64_t{256} << 20;
    int32_t listTtlMs = 2000;          // lifetime of a listing
    int32_t jobs = 8;                  // requests at once for a directory's file headers
    std::string logFile;
    std::vector<std::string> fuseOptions;  // -o values, handed to FUSE
    bool help = false;
    bool version = false;
};

// Parses argv; on a problem prints one line and returns kUsage or kLocal, else kOk. A key
// secret or token given on the command line is blanked in argv.
int parseMountCommandLine(int argc, char **argv, MountOptions &opts);

void printMountHelp();

}  // namespace vrel::mount

#endif
