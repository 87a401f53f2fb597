// The operation tables through which a handle's kind byte selects its backend. Object
// storage is kind 0 and the only backend; the tables are constant and set up before
// any code runs.
#include "dispatch/additions.h"
#include "oss/backend.h"
#include "vrel.h"

extern "C" {

// Filled by name: slots of the same signature (createDirectory and exists) cannot be
// swapped unnoticed, and a slot left out or out of order does not compile.
constinit const FsManager OSS_FS_MANAGER = {
    .closeFS = ossCloseFS,
    .openFile = ossOpenFile,
    .remove = ossDelete,
    .createDirectory = ossCreateDirectory,
    .exists = ossExists,
    .setCompressType = ossSetCompressType,
    .listDirectory = ossListDirectory,
    .objectSize = ossObjectSize,
    .copy = ossCopy,
    .fileCopy = ossFileCopy,
};

constinit const FileManager OSS_FILE_MANAGER = {
    .closeFile = ossCloseFile,
    .write = ossWrite,
    .read = ossRead,
    .flush = ossFlush,
};

constinit const FsManager *const VREL_FS_MANAGER[1] = {&OSS_FS_MANAGER};
constinit const FileManager *const VREL_FILE_MANAGER[1] = {&OSS_FILE_MANAGER};

}  // extern "C"

namespace vrel {

// Not exported: callers reach the additions through their entry points only.
constinit const FsAdditions kOssFsAdditions = {
    .statFile = ossStatFile,
    .storeEmptyFile = ossStoreEmptyFile,
    .listLevel = ossListLevel,
    .listLevelPage = ossListLevelPage,
    .statFileEx = ossStatFileEx,
    .countUnnamedKeys = ossCountUnnamedKeys,
};

constinit const FileAdditions kOssFileAdditions = {
    .discardFile = ossDiscardFile,
    .readAt = ossReadAt,
    .fileEtag = ossFileEtag,
    .setMetadata = ossSetFileMetadata,
};

constinit const FsAdditions *const kFsAdditions[1] = {&kOssFsAdditions};
constinit const FileAdditions *const kFileAdditions[1] = {&kOssFileAdditions};

}  // namespace vrel
