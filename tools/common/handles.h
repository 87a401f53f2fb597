// Owners of the library's handles for the programs built on it (the vrel tool, the
// mount): a file system or a read-mode file is closed on every path out of a scope.
#ifndef VREL_TOOL_HANDLES_H
#define VREL_TOOL_HANDLES_H

#include "vrel.h"

namespace vrel::tool {

class FsHandle {
public:
    FsHandle() = default;
    explicit FsHandle(OssFileSystem *fs) : fs_(fs) {}
    ~FsHandle() { close(); }
    FsHandle(const FsHandle &) = delete;
    FsHandle &operator=(const FsHandle &) = delete;
    void reset(OssFileSystem *fs) {
        close();
        fs_ = fs;
    }
    void close() {
        if (fs_) vrelCloseFS(fs_);
        fs_ = nullptr;
    }
    OssFileSystem *get() const { return fs_; }

private:
    OssFileSystem *fs_ = nullptr;
};

// For read-mode files only: closing a write-mode file stores what it holds, so one
// given up on a failure is released with vrelDiscardFile instead.
class ReadFile {
public:
    explicit ReadFile(OssFile *file) : file_(file) {}
    ~ReadFile() { reset(nullptr); }
    ReadFile(const ReadFile &) = delete;
    ReadFile &operator=(const ReadFile &) = delete;
    OssFile *get() const { return file_; }
    void reset(OssFile *file) {
        if (file_) vrelCloseFile(file_);
        file_ = file;
    }

private:
    OssFile *file_;
};

}  // namespace vrel::tool

#endif
