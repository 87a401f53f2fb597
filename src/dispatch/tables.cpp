// The operation tables through which a handle's kind byte selects its backend. Object
// storage is kind 0 and the only backend; the tables are constant and set up before
// any code runs.
#include "vrel.h"

extern "C" {

constinit const FsManager OSS_FS_MANAGER = {
    ossCloseFS,    ossOpenFile,        ossDelete,     ossCreateDirectory, ossExists,
    ossSetCompressType, ossListDirectory, ossObjectSize, ossCopy,            ossFileCopy,
};

constinit const FileManager OSS_FILE_MANAGER = {
    ossCloseFile,
    ossWrite,
    ossRead,
    ossFlush,
};

constinit const FsManager *const VREL_FS_MANAGER[1] = {&OSS_FS_MANAGER};
constinit const FileManager *const VREL_FILE_MANAGER[1] = {&OSS_FILE_MANAGER};

}  // extern "C"
