// The operations added to the public interface after FsManager and FileManager were
// fixed: those tables are exported data whose layout callers may rely on, so the
// additions have a table of their own, of the same kind, indexed by the same kind byte.
#ifndef VREL_DISPATCH_ADDITIONS_H
#define VREL_DISPATCH_ADDITIONS_H

#include <cstddef>
#include <cstdint>

#include "vrel.h"

namespace vrel {

struct FsAdditions {
    int32_t (*statFile)(OssFileSystem *fs, const char *key, VrelFileStat *stat);
    int32_t (*storeEmptyFile)(OssFileSystem *fs, const char *key);
    VrelDirEntry *(*listLevel)(OssFileSystem *fs, const char *prefix, int32_t *count, int32_t flags);
    VrelDirEntry *(*listLevelPage)(OssFileSystem *fs, const char *prefix, const char *marker, int32_t *count,
                                   int32_t flags, char **next_marker);
    int32_t (*statFileEx)(OssFileSystem *fs, const char *key, VrelFileStatEx *stat);
    int32_t (*countUnnamedKeys)(OssFileSystem *fs, const char *prefix, int64_t *count);
};

struct FileAdditions {
    int32_t (*discardFile)(OssFile *file);
    int32_t (*readAt)(OssFile *file, uint64_t offset, void *destination, uint32_t capacity, uint32_t *delivered);
    int32_t (*fileEtag)(OssFile *file, char *etag, size_t room);
    int32_t (*setMetadata)(OssFile *file, const char *name, const char *value);
};

// One entry per backend, as VREL_FS_MANAGER and VREL_FILE_MANAGER have.
extern const FsAdditions *const kFsAdditions[1];
extern const FileAdditions *const kFileAdditions[1];

}  // namespace vrel

#endif
