// Moving one file between the local disk and the bucket, with its own progress bar for
// large files; the building block of put, get, cat and their tree forms.
#ifndef VREL_TOOL_TRANSFER_H
#define VREL_TOOL_TRANSFER_H

#include <cstdint>
#include <optional>
#include <string>

#include "cli.h"
#include "handles.h"

namespace vrel::tool {

// Opens the file system on bucket (the configured one when empty): kOk, or the status of
// a missing setting or a refusal, already reported.
int openFs(const Options &opts, const std::string &bucket, FsHandle &out);

struct TransferOptions {
    bool bar = false;                  // draw this file's own bar when it is large
    std::optional<CompressionSetting> compression;   // put: --compress, when given
    int64_t mtime = 0;                 // get: set the file's time to this (seconds; 0: leave it)
    const VrelFileStatEx *known = nullptr;   // get: the object's stat, when the caller made it
};

// Stores the local file source ("-": standard input) as key. bytes receives its length.
// An empty file is not stored (kSkipped).
int storeFile(OssFileSystem *fs, const std::string &source, const std::string &key, const TransferOptions &how,
              int64_t &bytes);
// Fetches key into the local file target (written under a temporary name beside it,
// removed on failure or interruption, renamed when complete), or to standard output for
// "-". bytes receives the length written.
int fetchFile(OssFileSystem *fs, const std::string &key, const std::string &target, const std::string &context,
              const TransferOptions &how, int64_t &bytes);

// Removes from dir the temporary files (.vrel-PID-N.part) that a fetch left when it was
// killed: those whose process no longer exists. Another one's may still be written.
void removeStaleParts(const std::string &dir);

// What the object key is (vrelStatFile: one ranged request): kOk with stat filled
// (stat.exists 0 for an absent object), or kService after a failure, reported.
int statObject(OssFileSystem *fs, const std::string &key, const std::string &context, VrelFileStat &stat);
// statObject with the object's CRC-64 and user metadata.
int statObjectEx(OssFileSystem *fs, const std::string &key, const std::string &context, VrelFileStatEx &stat);
// Reports that key does not exist (kAbsent), with a hint at -r when objects lie under
// key + "/" (one listing of at most one key asks).
int failAbsent(OssFileSystem *fs, const std::string &key, const std::string &context);

// The stored size and owner of key from a listing that starts at it; size -1 when the
// key does not exist. kOk, or kService after a failed listing (reported under context).
int lookUp(OssFileSystem *fs, const std::string &key, const std::string &context, int64_t &size,
           std::string *owner = nullptr);

}  // namespace vrel::tool

#endif
