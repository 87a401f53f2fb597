// The state of one mount and the FUSE operations that work on it. Every operation runs
// on the one thread of the FUSE loop, the thread that owns the library's file system,
// so the state needs no lock and the last-error text read after a call is its own.
#ifndef VREL_MOUNT_MOUNT_H
#define VREL_MOUNT_MOUNT_H

#define FUSE_USE_VERSION 35
#include <fuse.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "content.h"
#include "file_bytes.h"
#include "header_workers.h"
#include "options.h"
#include "read_ahead.h"
#include "tree.h"
#include "vrel.h"

namespace vrel::mount {

// The largest file the library stores and reads back: its container (8-byte header and
// payload) must fit a signed 32-bit offset.
constexpr int64_t kMaxFileSize = INT32_MAX - 8;
// The largest read the kernel asks for: an answer of this size and its header fit the
// largest pipe a process may make (1 MiB by default), so the answer is spliced to the
// kernel instead of copied through it.
constexpr unsigned kMaxRead = (1u << 20) - (32u << 10);
// The max_read the mount runs with: the last one among the -o options, else kMaxRead.
// FUSE refuses a mount whose init asks for another one than its options.
unsigned maxReadOf(const std::vector<std::string> &fuseOptions);

// A file some handle has open, shared by all its handles. It is the file, not its name:
// a rename moves it to the new key, an unlink leaves it nowhere, so a descriptor never
// writes into another file that takes the name later.
struct OpenFile {
    std::string key;        // the object the file is now
    bool unlinked = false;  // removed or replaced while open: nothing more is stored or read
    bool lost = false;      // a store failed after its bytes were handed over: all fail EIO
    int users = 0;          // open handles
    int writers = 0;        // of them, open for writing
    FileBytes data;
    bool loaded = false;    // data holds the whole file (else the stored one still counts)
    bool dirty = false;     // data differs from what is stored
    bool toldFailed = false;  // a flush said its store failed, and nothing was written since
    int64_t storedLength = 0;  // the stored file's length while data is not loaded
    // Its time (of its last write here, or as set) and mode, stored with it; -1 where
    // none is known, and then the service's time and the mount's mode show.
    StoredAttributes attributes;
    int64_t size() const { return loaded ? static_cast<int64_t>(data.size()) : storedLength; }
    // Whether the mount's own copy is what stat and readers see.
    bool pending() const { return !unlinked && (writers > 0 || dirty); }
};

// What an open file handle (FUSE's fh) refers to.
struct Handle {
    std::shared_ptr<OpenFile> file;
    bool writes = false;
    // The version (ETag) of the stored file this handle reads; empty when not known.
    // Once the service holds another one, every read of the handle fails with EIO.
    std::string version;
    bool replaced = false;
};

class Mount {
public:
    // workers (may be nullptr) learn a directory's file headers at its first listing;
    // ahead (may be nullptr) reads stored files ahead of their readers.
    Mount(OssFileSystem *fs, const MountOptions &opts, HeaderWorkers *workers, ReadAhead *ahead);
    ~Mount();
    Mount(const Mount &) = delete;
    Mount &operator=(const Mount &) = delete;

    // The FUSE operation table over the mount given as private data.
    static fuse_operations operations();

    // path is nullptr for a file removed while open: fi tells which.
    int getattr(const char *path, struct stat *st, fuse_file_info *fi);
    int readdir(const char *path, void *buf, fuse_fill_dir_t filler);
    int open(const char *path, fuse_file_info *fi);
    int create(const char *path, mode_t mode, fuse_file_info *fi);
    int read(const char *path, char *buf, size_t size, off_t offset, fuse_file_info *fi);
    // A read answered in a buffer FUSE frees after sending it, or as a place in the
    // read-ahead's shared memory that the kernel splices from.
    int readBuf(const char *path, fuse_bufvec **out, size_t size, off_t offset, fuse_file_info *fi);
    int write(fuse_bufvec *source, off_t offset, fuse_file_info *fi);
    int truncate(const char *path, off_t size, fuse_file_info *fi);
    int flush(const char *path, fuse_file_info *fi);
    int release(const char *path, fuse_file_info *fi);
    int mkdir(const char *path);
    int unlink(const char *path);
    int rmdir(const char *path);
    int rename(const char *from, const char *to, unsigned int flags);
    // Symbolic links, hard links and special files have no object form.
    int unsupported(const char *what, const char *path);
    int statfs(struct statvfs *st);
    // Times, modes and owners are not kept: changing them is accepted (so that cp -p,
    // touch and mv's fallback work) and refused on a read-only mount.
    // The time and mode of a file, stored with it (a stored file nobody writes is stored
    // again at once).
    int setAttributes(const char *path, fuse_file_info *fi, const StoredAttributes &wanted);
    int utimens(const char *path, const struct timespec tv[2], fuse_file_info *fi);
    int readOnlyRefusal() const;

    int listTtlMs() const { return opts_.listTtlMs; }

private:
    using Clock = std::chrono::steady_clock;

    // The node at path (nullptr when there is none), through the directories above it:
    // the one it is in is listed again when its listing is older than its lifetime, and
    // one above when it was never listed or is stale and lacks the next name. With
    // listed, a directory found is itself listed when stale, for what it holds.
    int lookup(const char *op, std::string_view path, Node *&found, bool listed = false);
    // Fills the directory at path from its one-level listing.
    int listLevel(const char *op, const std::string &path, Node &dir);
    bool stale(const Node &dir) const;
    // The prefix that lists the directory at path: "P" for "/", "P a/b/" for "/a/b".
    std::string levelOf(const std::string &path) const;
    // Whether a subdirectory, listed as prefix, is part of the view: it holds a name at
    // its first level, or its marker exists (then known to). 0 or the failure in failed.
    bool showsDirectory(const char *op, const std::string &prefix, Node &dir, int &failed);
    // Logs the keys below prefix, which is left out of the view, with their reasons,
    // once for each prefix.
    void reportBelow(const std::string &prefix);
    // The header of the file at key (its decoded length and how to read it).
    int headerOf(const char *op, const std::string &key, Header &out);
    // Learns, through the workers, the headers (and the bytes of small files) of the
    // files of the directory at path that are not known yet, all at once, so that
    // stat, open and read of each send nothing more.
    void learnHeaders(const char *path, const Node &dir);
    int load(const char *op, OpenFile &file);
    // EIO, for good, once the stored file the handle reads is another version than the
    // one it opened.
    int checkVersion(Handle &handle, const Header &header);
    // Stores a changed file under its key.
    int store(const char *op, OpenFile &file);
    int storeEmpty(const char *op, const std::string &key);
    int renameDirectory(const char *from, const char *to, unsigned int flags);
    // The directory above a path just removed stays, as on a disk, until it is removed
    // itself: when it has no marker and nothing left in it, a marker is stored for it.
    void keepParent(const char *path);
    // The open file at key, or nullptr.
    std::shared_ptr<OpenFile> openAt(const std::string &key) const;
    std::shared_ptr<OpenFile> newOpenFile(const std::string &key);
    // The open file at key is removed from the namespace (unlinked, or replaced by a rename).
    void detach(const std::string &key);
    // Moves the open file at src to dst; one at dst is detached.
    void moveOpen(const std::string &src, const std::string &dst);
    // Moves the open files and what is known about src to dst.
    void moveKnown(const std::string &src, const std::string &dst);
    // Before the object at key is removed or replaced: the open file there takes its
    // bytes into memory for the programs that have it open (all of them for a writer,
    // within the cache's size for readers); reads of one that has not fail with EIO.
    void keepBytesOfOpen(const char *op, const std::string &key);
    void retire(OpenFile &file);
    // ENAMETOOLONG for a key or a name longer than the service or a directory takes,
    // EINVAL for one that is no name (empty, "." or ".." segments), else 0.
    int nameError(const std::string &key) const;
    int fail(const char *op, const std::string &key, const Failure &failure);
    int failWithLastError(const char *op, const std::string &key, int32_t status);
    int failWithMessage(const char *op, const std::string &key, int32_t status, std::string message);
    // The mount's unstored copy of a file whose store a program was told failed goes:
    // the file is what the service holds.
    void dropCopy(OpenFile &file);
    std::string key(const char *path) const { return keyOf(opts_.prefix, path); }
    // The path of the mount that shows key.
    std::string pathOf(const std::string &key) const;

    OssFileSystem *fs_;
    MountOptions opts_;
    HeaderWorkers *workers_;
    ReadAhead *ahead_;
    Tree tree_;
    std::set<std::string> reportedBelow_;  // prefixes whose keys reportBelow logged
    Content content_;
    std::map<std::string, std::shared_ptr<OpenFile>> open_;  // by the key each file is now
    // The memory of the last file written, kept for the next one while it is within the
    // cache's size: fresh memory costs a page fault per page.
    FileBytes spare_;
    uid_t uid_;
    gid_t gid_;
    time_t mountedAt_;
};

}  // namespace vrel::mount

#endif
