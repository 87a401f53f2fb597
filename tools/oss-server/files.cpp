// Files written whole through an exclusive temporary name, and the data directory's check.
#include "files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "wire/chars.h"
#include "wire/digest.h"

namespace vrel::server {
namespace {

// A new file beside path, of a name nobody can guess before it exists; its descriptor,
// or -1 with errno set.
int createTemporary(const std::string &path, std::string &temp) {
    // The temporary file must be in the same folder as path, because rename cannot cross file
    // systems. For "data/.endpoint" the folder is "data/" and the name ".endpoint", giving
    // "data/..endpoint.tmp-" and 24 hex digits. A path without a slash gives an empty folder, the
    // current directory.
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (int attempt = 0; attempt < 8; ++attempt) {
        unsigned char random[12];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
        temp = folder + "." + name + ".tmp-" +
               wire::hexLower(std::string_view(reinterpret_cast<const char *>(random), sizeof random));
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        // Only a name already taken is worth another try with new random bytes. Any other error
        // would come back each time, so it returns at once with errno as open left it.
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

[[noreturn]] void cannotWrite(const std::string &path, const std::string &why) {
    throw std::runtime_error("cannot write " + path + ": " + why);
}

}  // namespace

void writeFileAtomically(const std::string &path, const std::string &text) {
    std::string temp;
    int fd = createTemporary(path, temp);
    if (fd < 0) cannotWrite(path, std::string("cannot create a temporary file beside it: ") + std::strerror(errno));
    bool written = wire::writeAll(fd, text.data(), text.size());
    // Saved now, because close and unlink may overwrite errno before the message is built.
    int writeError = errno;
    // Some file systems report a failed write only at close, so its result counts too. An earlier
    // write error is kept as the reason. Until the rename, whatever stood at path is untouched.
    if (::close(fd) != 0 && written) {
        written = false;
        writeError = errno;
    }
    if (!written) {
        ::unlink(temp.c_str());
        cannotWrite(path, std::strerror(writeError));
    }
    // A link at path is replaced, not followed.
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        // Saved before unlink, which may change errno.
        int renameError = errno;
        ::unlink(temp.c_str());
        cannotWrite(path, std::string("cannot rename ") + temp + " to it: " + std::strerror(renameError));
    }
}

void checkDataDirectory(const std::string &dir) {
    struct stat st {};
    // stat follows links, so for a linked directory the mode and owner checked are those of its
    // target.
    if (::stat(dir.c_str(), &st) != 0)
        throw std::runtime_error("cannot look at the data directory " + dir + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) throw std::runtime_error("the data directory " + dir + " is not a directory");
    // Mode 0775 is refused for its group write bit and 0755 passes. The sticky bit makes no
    // difference: 1777 is refused as well.
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        throw std::runtime_error("the data directory " + dir +
                                 " may be written by others than its owner: chmod go-w " + dir);
    // Root is accepted as owner because it can write anywhere regardless of ownership.
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        throw std::runtime_error("the data directory " + dir + " belongs to user " + std::to_string(st.st_uid) +
                                 ", not to the server's user " + std::to_string(::geteuid()));
}

}  // namespace vrel::server
