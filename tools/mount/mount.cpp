// The FUSE operations of vrel-mount over the library's file system: the view from the
// listing, reads through the content cache, writes collected in memory and stored whole.
#include "mount.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include "errors.h"
#include "log.h"

namespace vrel::mount {
namespace {

// A piece has to fit the int32_t that store() compares the result of vrelWrite with, and 64 MiB
// does. A file of 150 MiB goes out in pieces of 64, 64 and 22 MiB.
constexpr uint32_t kWritePiece = 64u << 20;     // bytes per vrelWrite call
// A file this large is in memory once while it is stored, not twice: its pages are
// given back as the library takes them.
constexpr size_t kHandOverSize = size_t{64} << 20;
const Failure kLost{EIO, "its bytes were lost when storing it failed"};

// FUSE hands back here what was given to fuse_new, and after init what init returned. Both are the
// Mount, so init has to go on returning it. It works only while FUSE is calling an operation.
Mount *self() { return static_cast<Mount *>(fuse_get_context()->private_data); }

// The pointer is the one open() or create() released into fh. It stays owned by FUSE's file info
// until release() takes it back.
Handle *handleOf(fuse_file_info *fi) { return fi == nullptr ? nullptr : reinterpret_cast<Handle *>(fi->fh); }

// O_TRUNC counts as writing even with O_RDONLY, because it changes the file: it has to meet the
// read-only check and to be stored on close.
bool wantsWrite(int flags) { return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0; }

int64_t nowNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

void setTimes(struct stat *st, int64_t ns) {
    st->st_atim = st->st_mtim = st->st_ctim = timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// The mode shown: the stored permission bits, or readable by all and writable by the
// owner; a read-only mount shows no write bit. Never a set-id or sticky bit: whoever
// can store an object would otherwise make a program that runs as the mounting user.
constexpr mode_t kKeptBits = 0777;
mode_t permissionsOf(int32_t stored, bool readOnly) {
    const mode_t bits = stored >= 0 ? static_cast<mode_t>(stored) & kKeptBits : 0644;
    return readOnly ? bits & ~mode_t{0222} : bits;
}

}  // namespace

// The last max_read among the user's options wins, and without one the default holds. The mount
// option on the FUSE command line and conn->max_read in init both take their value from here,
// because libfuse wants the two to agree.
unsigned maxReadOf(const std::vector<std::string> &fuseOptions) {
    unsigned found = kMaxRead;
    for (const std::string &option : fuseOptions) {
        // One -o value may hold several options, split at commas.
        for (size_t at = 0; at <= option.size();) {
            // For "ro,max_read=65536" the first pass takes "ro" (0 to 2), and the second starts at
            // 3 and takes the rest up to 17. Then at is 18, past the size, and the loop ends. An
            // empty option gives one empty piece and stops as well.
            size_t end = option.find(',', at);
            if (end == std::string::npos) end = option.size();
            std::string_view one(option.data() + at, end - at);
            // The view has no terminator of its own, but it lies inside a std::string: strtoul
            // stops at the comma or at the string's closing zero. The 9 is the length of
            // "max_read=".
            if (one.starts_with("max_read=")) found = static_cast<unsigned>(std::strtoul(one.data() + 9, nullptr, 10));
            at = end + 1;
        }
    }
    return found;
}

Mount::Mount(OssFileSystem *fs, const MountOptions &opts, HeaderWorkers *workers, ReadAhead *ahead)
    : fs_(fs), opts_(opts), workers_(workers), ahead_(ahead), content_(fs, opts.cacheBytes, ahead), uid_(getuid()), gid_(getgid()),
      mountedAt_(std::time(nullptr)) {
    // Files are stored with the mount's method; reads decide by each object's own (a read
    // at an offset, or a compressed object's one whole read), whatever the setting.
    vrelSetCompressType(fs_, opts.compressType, opts.compressLevel);
}

Mount::~Mount() = default;

// Turns an object key back into a path of the mount: with the prefix "data/", the key "data/a/b"
// becomes "/a/b". The key must begin with the prefix; append throws when the key is shorter than
// that.
std::string Mount::pathOf(const std::string &k) const {
    std::string path = "/";
    path.append(k, opts_.prefix.size());
    return path;
}

// Finds the one OpenFile that all handles opened under this key share, or null when none is open.
// An unlinked file is no longer found here, though its handles still hold it.
std::shared_ptr<OpenFile> Mount::openAt(const std::string &k) const {
    auto it = open_.find(k);
    return it != open_.end() ? it->second : nullptr;
}

// Starts an empty file on the buffer the last retired file left in spare_, so that writing many
// files one after another need not obtain memory anew for each. It is not entered in open_; that
// is up to the caller.
std::shared_ptr<OpenFile> Mount::newOpenFile(const std::string &k) {
    auto file = std::make_shared<OpenFile>();
    file->key = k;
    file->data = std::move(spare_);
    file->data.clear();
    spare_ = FileBytes();
    return file;
}

// Keeps the buffer of a file that is done with for newOpenFile(), but only when it is larger than
// the one already kept and no larger than the cache size, so that one huge file does not hold its
// memory for the life of the mount.
void Mount::retire(OpenFile &file) {
    if (file.data.capacity() > spare_.capacity() && file.data.capacity() <= opts_.cacheBytes)
        spare_ = std::move(file.data);
}

void Mount::dropCopy(OpenFile &file) {
    file.toldFailed = false;
    if (!file.dirty) return;
    file.dirty = false;
    file.loaded = false;
    file.storedLength = 0;
    file.data.clear();
}

// Cuts an open file off from its name. Handles keep the OpenFile alive through their shared
// pointers, but store() passes over it from now on, so late writes cannot land in an object that
// takes the name afterwards.
void Mount::detach(const std::string &k) {
    auto it = open_.find(k);
    if (it == open_.end()) return;
    it->second->unlinked = true;
    it->second->dirty = false;
    open_.erase(it);
}

void Mount::moveOpen(const std::string &src, const std::string &dst) {
    detach(dst);
    if (auto it = open_.find(src); it != open_.end()) {
        std::shared_ptr<OpenFile> file = it->second;
        open_.erase(it);
        file->key = dst;
        open_[dst] = file;
    }
}

void Mount::moveKnown(const std::string &src, const std::string &dst) {
    moveOpen(src, dst);
    content_.rename(src, dst);
}

void Mount::keepBytesOfOpen(const char *op, const std::string &k) {
    std::shared_ptr<OpenFile> file = openAt(k);
    if (!file || file->loaded || file->lost) return;
    // A writer needs all of it to go on writing; readers keep it within the cache's size.
    Header header;
    const bool known = headerOf(op, k, header) == 0;
    if (known) file->storedLength = header.length;
    if (file->writers == 0 && (!known || static_cast<uint64_t>(header.length) > opts_.cacheBytes)) return;
    load(op, *file);
}

int Mount::nameError(const std::string &k) const {
    if (tooLong(k)) return -ENAMETOOLONG;
    return whyNotAName(k.substr(opts_.prefix.size())).empty() ? 0 : -EINVAL;
}

int Mount::fail(const char *op, const std::string &key, const Failure &failure) {
    // The top of the mount (no prefix) has the empty key: the log names the bucket.
    logOnce(std::string(op) + " " + (key.empty() ? "the top of bucket " + opts_.connection.bucket : key) + ": " +
            failure.message);
    return -failure.error;
}

int Mount::failWithLastError(const char *op, const std::string &key, int32_t status) {
    return failWithMessage(op, key, status, vrelGetLastError());
}

int Mount::failWithMessage(const char *op, const std::string &key, int32_t status, std::string message) {
    if (message.empty()) message = "failed with status " + std::to_string(status);
    return fail(op, key, Failure{errnoFor(status), message});
}

// Gets the file's kind and length, with the size from the listing as a hint; -1 means that no
// stored size is known. An object that is not a container still counts as success, so that it can
// be listed and looked at.
int Mount::headerOf(const char *op, const std::string &k, Header &out) {
    Node *node = tree_.find(pathOf(k));
    Failure failure = content_.header(k, node != nullptr ? node->stored : -1, out);
    if (failure) return fail(op, k, failure);
    if (out.kind == Header::Kind::kNotContainer && out.length > 0)
        logOnce(k + ": not a file written through libvrel; it shows with its stored size, and reads fail");
    return 0;
}

// Fetches the headers of a directory's files in one go through the workers, so that the stat calls
// which usually follow a listing find them in the cache. It is only a head start: whatever is not
// learned here is asked for by headerOf() later.
void Mount::learnHeaders(const char *path, const Node &dir) {
    if (workers_ == nullptr || workers_->running() == 0) return;
    std::vector<HeaderWorkers::Request> requests;
    std::vector<int64_t> listed;  // the stored size the listing shows of each
    // Small files come with their bytes, within half the cache.
    uint64_t room = opts_.cacheBytes / 2;
    const std::string above = std::string_view(path) == "/" ? "/" : std::string(path) + "/";
    for (const auto &[name, child] : dir.children) {
        if (child->dir) continue;
        std::string k = key((above + name).c_str());
        if (content_.knows(k, child->stored)) continue;
        // The newest bytes and length of a pending file are in memory, so the header of its stored
        // object would be out of date.
        if (std::shared_ptr<OpenFile> file = openAt(k); file && file->pending()) continue;
        // With a cache of 64 MiB the room starts at 32 MiB, and each small file takes its stored
        // size out of it. A file that no longer fits is asked for its header alone, so one large
        // directory cannot push everything else out of the cache.
        const bool withBytes = child->stored >= 0 && child->stored <= HeaderWorkers::kBytesWith + VREL_CONTAINER_HEADER_SIZE &&
                               static_cast<uint64_t>(child->stored) <= room;
        if (withBytes) room -= static_cast<uint64_t>(child->stored);
        requests.push_back({std::move(k), withBytes});
        listed.push_back(child->stored);
    }
    // A single file is as quickly asked about when it is looked at.
    if (requests.size() < 2) return;
    // Answer i belongs to request i, and listed runs in step with both. The three must be filled
    // and skipped together.
    std::vector<HeaderWorkers::Answer> answers = workers_->learn(requests);
    for (size_t i = 0; i < answers.size(); ++i) {
        HeaderWorkers::Answer &answer = answers[i];
        const std::string &k = requests[i].key;
        if (!answer.answered) continue;
        if (answer.failure) {
            // The result of fail() is dropped on purpose: the failure is logged, and one bad
            // object does not keep the directory from being listed.
            fail("stat", k, answer.failure);
            continue;
        }
        // An object replaced since the listing is asked about again when looked at.
        if (listed[i] >= 0 && answer.header.stored != listed[i]) continue;
        // When bytes came along, the header is remembered only if the cache took them; an answer
        // without bytes has its header remembered directly.
        if (!answer.haveBytes || content_.adopt(k, answer.header, answer.bytes)) content_.remember(k, answer.header);
    }
}

int Mount::getattr(const char *path, struct stat *st, fuse_file_info *fi) {
    std::memset(st, 0, sizeof *st);
    st->st_uid = uid_;
    st->st_gid = gid_;
    st->st_atime = st->st_mtime = st->st_ctime = mountedAt_;
    st->st_blksize = static_cast<blksize_t>(Content::kChunk);
    const mode_t writable = opts_.readOnly ? 0 : 0200;
    // A file removed while open has no path any more: fstat tells what its handle holds.
    Handle *handle = handleOf(fi);
    if (path == nullptr && handle == nullptr) return -ENOENT;
    const std::string k = path != nullptr ? key(path) : handle->file->key;
    if (path != nullptr && tooLong(k)) return -ENAMETOOLONG;
    std::shared_ptr<OpenFile> file = path != nullptr ? openAt(k) : handle->file;
    if (file && (path == nullptr || file->pending() || file->unlinked)) {
        if (file->attributes.mtimeNs >= 0) setTimes(st, file->attributes.mtimeNs);
        st->st_mode = S_IFREG | permissionsOf(file->attributes.mode, opts_.readOnly);
        st->st_nlink = file->unlinked ? 0 : 1;
        st->st_size = file->size();
        st->st_blocks = (st->st_size + 511) / 512;
        return 0;
    }
    Node *node = nullptr;
    if (int r = lookup("stat", path, node); r != 0) return r;
    if (node == nullptr) return -ENOENT;
    if (node->dir) {
        st->st_mode = S_IFDIR | 0555 | writable;
        st->st_nlink = 2;
        return 0;
    }
    Header header;
    if (int r = headerOf("stat", k, header); r != 0) return r;
    // The service's last-modified time, from the listing or from what the object told.
    // A time stored with the file (by the mount or the vrel tool) comes first.
    if (const int64_t mtime = node->mtime != 0 ? node->mtime : header.mtime; mtime != 0)
        st->st_atime = st->st_mtime = st->st_ctime = static_cast<time_t>(mtime);
    if (header.attributes.mtimeNs >= 0) setTimes(st, header.attributes.mtimeNs);
    st->st_mode = S_IFREG | permissionsOf(header.attributes.mode, opts_.readOnly);
    st->st_nlink = 1;
    st->st_size = header.length;
    st->st_blocks = (header.length + 511) / 512;
    return 0;
}

int Mount::readdir(const char *path, void *buf, fuse_fill_dir_t filler) {
    Node *node = nullptr;
    if (int r = lookup("list", path, node, true); r != 0) return r;
    if (node == nullptr) return -ENOENT;
    if (!node->dir) return -ENOTDIR;
    learnHeaders(path, *node);
    filler(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    filler(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    // The type of each entry goes with its name, so that a walk need not stat it.
    struct stat type {};
    for (const auto &[name, child] : node->children) {
        type.st_mode = child->dir ? S_IFDIR : S_IFREG;
        if (filler(buf, name.c_str(), &type, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
    }
    return 0;
}

int Mount::open(const char *path, fuse_file_info *fi) {
    const bool writing = wantsWrite(fi->flags);
    if (writing && opts_.readOnly) return -EROFS;
    const std::string k = key(path);
    std::shared_ptr<OpenFile> file = openAt(k);
    // The kernel's cached pages of the file stay when they are of the version it is now.
    bool sameVersion = false;
    if (!file) {
        Node *node = nullptr;
        if (int r = lookup("open", path, node); r != 0) return r;
        if (node == nullptr) return -ENOENT;
        if (node->dir) return -EISDIR;
    }
    // A file read from the service (nobody writes it, and the mount holds no copy of its
    // own) is read as the service holds it now, also when another reader still has it
    // open: the kernel releases a closed handle after close returns, so the reader
    // before may not be gone yet. When it is another version than the one whose size the
    // kernel was told, the handle reads past the old size to the new end.
    if (!file || (!file->pending() && !file->loaded)) {
        bool changed = false;
        if (Failure failure = content_.revalidate(k, std::chrono::milliseconds(opts_.listTtlMs), changed, sameVersion))
            return fail("open", k, failure);
        if (changed) fi->direct_io = 1;
    }
    if (!file) file = newOpenFile(k);
    if (writing && !file->loaded && (fi->flags & O_TRUNC) == 0) {
        Header header;
        if (int r = headerOf("open", k, header); r != 0) return r;
        file->storedLength = header.length;
        if (file->attributes.mode < 0) file->attributes.mode = header.attributes.mode;
    }
    if (writing && (fi->flags & O_TRUNC) != 0) {
        file->data.clear();
        file->loaded = true;
        file->dirty = true;
    }
    open_[k] = file;
    ++file->users;
    if (writing) ++file->writers;
    auto handle = std::make_unique<Handle>();
    handle->file = std::move(file);
    handle->writes = writing;
    if (!writing && !handle->file->pending() && !handle->file->loaded) handle->version = content_.versionOf(k);
    fi->keep_cache = sameVersion && !writing ? 1 : 0;
    // A program that asks for direct I/O gets every read answered by the mount itself,
    // not by the kernel's cache or read-ahead.
    if ((fi->flags & O_DIRECT) != 0) fi->direct_io = 1;
    fi->fh = reinterpret_cast<uint64_t>(handle.release());
    return 0;
}

int Mount::create(const char *path, mode_t mode, fuse_file_info *fi) {
    if (opts_.readOnly) return -EROFS;
    const std::string k = key(path);
    if (openAt(k)) return open(path, fi);
    Node *there = nullptr;
    if (int r = lookup("create", path, there); r != 0) return r;
    Node *parent = tree_.find(parentPath(path));
    if (parent == nullptr) return -ENOENT;
    if (!parent->dir) return -ENOTDIR;
    if (int r = nameError(k); r != 0) return r;
    std::shared_ptr<OpenFile> file = newOpenFile(k);
    file->loaded = true;
    file->dirty = true;
    file->attributes = {nowNs(), static_cast<int32_t>(mode & kKeptBits)};
    file->users = 1;
    file->writers = 1;
    open_[k] = file;
    tree_.add(path, false);
    auto handle = std::make_unique<Handle>();
    handle->file = std::move(file);
    handle->writes = true;
    fi->fh = reinterpret_cast<uint64_t>(handle.release());
    return 0;
}

int Mount::read(const char *path, char *buf, size_t size, off_t offset, fuse_file_info *fi) {
    (void)path;
    Handle *handle = handleOf(fi);
    if (handle == nullptr) return -EBADF;
    OpenFile &file = *handle->file;
    if (file.lost) return fail("read", file.key, kLost);
    if (file.loaded) {
        const auto length = static_cast<off_t>(file.data.size());
        if (offset >= length) return 0;
        const size_t count = std::min<size_t>(size, static_cast<size_t>(length - offset));
        std::memcpy(buf, file.data.data() + offset, count);
        return static_cast<int>(count);
    }
    // Its name may belong to another file by now: the bytes of this one are gone.
    if (file.unlinked) return fail("read", file.key, Failure{EIO, "removed while open, and its bytes were not kept"});
    Header header;
    if (int r = headerOf("read", file.key, header); r != 0) return r;
    if (int r = checkVersion(*handle, header); r != 0) return r;
    size_t count = 0;
    if (Failure failure = content_.read(file.key, header, offset, size, reinterpret_cast<uint8_t *>(buf), count))
        return fail("read", file.key, failure);
    return static_cast<int>(count);
}

int Mount::readBuf(const char *path, fuse_bufvec **out, size_t size, off_t offset, fuse_file_info *fi) {
    // A piece within one chunk the worker fetched goes to the kernel as a place in the
    // shared memory's file: spliced from there, it is copied once, into the page cache.
    Handle *handle = handleOf(fi);
    if (handle != nullptr && ahead_ != nullptr && offset >= 0) {
        OpenFile &file = *handle->file;
        if (!file.lost && !file.loaded && !file.unlinked) {
            Header header;
            if (int r = headerOf("read", file.key, header); r != 0) return r;
            if (int r = checkVersion(*handle, header); r != 0) return r;
            const uint8_t *at = nullptr;
            size_t count = 0;
            if (Failure failure = content_.view(file.key, header, offset, size, at, count))
                return fail("read", file.key, failure);
            const int64_t left = std::max<int64_t>(0, header.length - offset);
            int fd = -1;
            off_t pos = 0;
            if (count > 0 && static_cast<int64_t>(count) == std::min<int64_t>(static_cast<int64_t>(size), left) &&
                ahead_->locate(at, fd, pos)) {
                auto *vec = static_cast<fuse_bufvec *>(std::malloc(sizeof(fuse_bufvec)));
                if (vec == nullptr) return -ENOMEM;
                *vec = FUSE_BUFVEC_INIT(count);
                vec->buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
                vec->buf[0].fd = fd;
                vec->buf[0].pos = pos;
                *out = vec;
                return 0;
            }
        }
    }
    auto *vec = static_cast<fuse_bufvec *>(std::malloc(sizeof(fuse_bufvec)));
    void *memory = std::malloc(size == 0 ? 1 : size);
    if (vec == nullptr || memory == nullptr) {
        std::free(vec);
        std::free(memory);
        return -ENOMEM;
    }
    const int n = read(path, static_cast<char *>(memory), size, offset, fi);
    if (n < 0) {
        std::free(vec);
        std::free(memory);
        return n;
    }
    *vec = FUSE_BUFVEC_INIT(static_cast<size_t>(n));
    vec->buf[0].mem = memory;
    *out = vec;
    return 0;
}

int Mount::checkVersion(Handle &handle, const Header &header) {
    if (!handle.version.empty() && !header.etag.empty() && header.etag != handle.version) handle.replaced = true;
    if (!handle.replaced) return 0;
    return fail("read", handle.file->key,
                Failure{EIO, "replaced by another version since it was opened; its later reads fail, open it again"});
}

// Brings the whole file into memory, the state that writes and truncates work on. loaded is set
// last, and a failed or short read clears the buffer, so that a partial copy is never stored over
// the complete object.
int Mount::load(const char *op, OpenFile &file) {
    if (file.lost) return fail(op, file.key, kLost);
    if (file.loaded) return 0;
    if (file.unlinked) return fail(op, file.key, Failure{EIO, "removed while open, and its bytes were not kept"});
    const std::string &k = file.key;
    Header header;
    if (int r = headerOf(op, k, header); r != 0) return r;
    try {
        file.data.resize(static_cast<size_t>(header.length));
    } catch (const std::bad_alloc &) {
        return fail(op, k, Failure{ENOMEM, "not enough memory for " + std::to_string(header.length) + " bytes"});
    }
    size_t count = 0;
    if (Failure failure = content_.read(k, header, 0, file.data.size(), file.data.data(), count)) {
        file.data.clear();
        return fail(op, k, failure);
    }
    if (count != file.data.size()) {
        file.data.clear();
        return fail(op, k, Failure{EIO, "the file ended before its length"});
    }
    file.loaded = true;
    return 0;
}

int Mount::write(fuse_bufvec *source, off_t offset, fuse_file_info *fi) {
    if (opts_.readOnly) return -EROFS;
    Handle *handle = handleOf(fi);
    if (handle == nullptr || !handle->writes) return -EBADF;
    OpenFile &file = *handle->file;
    const size_t size = fuse_buf_size(source);
    if (offset < 0 || static_cast<int64_t>(offset) + static_cast<int64_t>(size) > kMaxFileSize)
        return fail("write", file.key, Failure{EFBIG, "a file holds at most " + std::to_string(kMaxFileSize) + " bytes"});
    // The file is stored whole, so writing anywhere into a stored file needs all of it.
    if (int r = load("write", file); r != 0) return r;
    const size_t end = static_cast<size_t>(offset) + size;
    try {
        file.data.prepareWrite(static_cast<size_t>(offset), end);
    } catch (const std::bad_alloc &) {
        return fail("write", file.key, Failure{ENOMEM, "not enough memory for " + std::to_string(end) + " bytes"});
    }
    // Straight from FUSE's buffer (or its pipe, when the kernel splices) into the file.
    fuse_bufvec into = FUSE_BUFVEC_INIT(size);
    into.buf[0].mem = file.data.data() + offset;
    const ssize_t copied = fuse_buf_copy(&into, source, static_cast<fuse_buf_copy_flags>(0));
    // An unlinked file takes writes as a file system does, and stores none of them.
    if (!file.unlinked) file.dirty = true;
    file.toldFailed = false;
    file.attributes.mtimeNs = nowNs();
    return static_cast<int>(copied);
}

int Mount::truncate(const char *path, off_t size, fuse_file_info *fi) {
    if (opts_.readOnly) return -EROFS;
    if (size < 0) return -EINVAL;
    Handle *handle = handleOf(fi);
    std::shared_ptr<OpenFile> file = handle != nullptr ? handle->file : openAt(key(path));
    const std::string k = file ? file->key : key(path);
    if (size > kMaxFileSize)
        return fail("truncate", k, Failure{EFBIG, "a file holds at most " + std::to_string(kMaxFileSize) + " bytes"});
    // truncate(2) of a file nobody writes: changed and stored at once.
    const bool standalone = !file || file->writers == 0;
    if (!file) {
        Node *node = nullptr;
        if (int r = lookup("truncate", path, node); r != 0) return r;
        if (node == nullptr) return -ENOENT;
        if (node->dir) return -EISDIR;
        file = newOpenFile(k);
    }
    if (size == 0) {
        file->data.clear();
        file->loaded = true;
    } else if (int r = load("truncate", *file); r != 0) {
        return r;
    }
    if (file->size() != size) {
        try {
            file->data.resize(static_cast<size_t>(size));
        } catch (const std::bad_alloc &) {
            return fail("truncate", k, Failure{ENOMEM, "not enough memory for " + std::to_string(size) + " bytes"});
        }
    }
    if (file->unlinked) return 0;
    file->dirty = true;
    file->toldFailed = false;
    return standalone ? store("truncate", *file) : 0;
}

int Mount::storeEmpty(const char *op, const std::string &k) {
    vrelResetError();
    if (int32_t status = vrelStoreEmptyFile(fs_, k.c_str()); status != 0) return failWithLastError(op, k, status);
    return 0;
}

int Mount::store(const char *op, OpenFile &file) {
    if (file.lost) return fail(op, file.key, kLost);
    if (!file.dirty || file.unlinked) return 0;
    const std::string &k = file.key;
    const auto length = static_cast<int64_t>(file.data.size());
    if (length == 0) {
        if (int r = storeEmpty(op, k); r != 0) return r;
    } else {
        const bool handOver = file.data.size() >= kHandOverSize;
        // Once pages are given back, a failure loses the file: it says so at every call.
        auto failed = [&](int error) {
            if (handOver) {
                file.lost = true;
                file.dirty = false;
                file.loaded = false;
                file.data.clear();
            }
            return error;
        };
        vrelResetError();
        OssFile *out = vrelOpenFileEx(fs_, k.c_str(), VREL_WRITE_FLAGS, 0);
        if (out == nullptr) return failWithLastError(op, k, 0);
        if (!attachStoredAttributes(out, file.attributes)) {
            std::string message = vrelGetLastError();
            vrelDiscardFile(out);
            return failed(fail(op, k, Failure{EIO, message}));
        }
        for (size_t at = 0; at < file.data.size();) {
            const auto piece = static_cast<uint32_t>(std::min<size_t>(kWritePiece, file.data.size() - at));
            if (vrelWrite(out, file.data.data() + at, piece) != static_cast<int32_t>(piece)) {
                std::string message = vrelGetLastError();
                // What the handle holds is not the file: it is stored nowhere.
                vrelDiscardFile(out);
                return failed(fail(op, k, Failure{ENOMEM, message}));
            }
            if (handOver) file.data.discard(at, piece);
            at += piece;
        }
        int32_t status = vrelCloseFile(out);
        // The library's words for a failure, before the next call replaces them.
        const std::string message = status != 0 ? vrelGetLastError() : "";
        if (status != 0) return failed(failWithMessage(op, k, status, message));
        if (handOver) {
            file.loaded = false;
            file.storedLength = length;
            file.data.clear();
        }
    }
    file.dirty = false;
    // A file stored with compression may have fallen back to the stored method; a read
    // whole at offset 0 decodes either.
    Header header;
    const bool stored = opts_.compressType == VREL_COMPRESS_NONE || length == 0;
    header.kind = stored ? Header::Kind::kStored : Header::Kind::kCompressed;
    header.kindKnown = stored;
    header.length = length;
    header.attributes = length == 0 ? StoredAttributes{} : file.attributes;
    content_.remember(k, header);
    // The mount knows what it has just stored: its size shows before the next listing.
    if (Node *node = tree_.add(pathOf(k), false); node != nullptr) {
        node->stored = stored ? length + VREL_CONTAINER_HEADER_SIZE : -1;
        node->mtime = std::time(nullptr);
    }
    return 0;
}

int Mount::flush(const char *path, fuse_file_info *fi) {
    (void)path;
    Handle *handle = handleOf(fi);
    if (handle == nullptr || !handle->writes) return 0;
    const int r = store("flush", *handle->file);
    handle->file->toldFailed = r != 0;
    return r;
}

int Mount::release(const char *path, fuse_file_info *fi) {
    (void)path;
    std::unique_ptr<Handle> handle(handleOf(fi));
    if (!handle) return 0;
    OpenFile &file = *handle->file;
    if (handle->writes) {
        --file.writers;
        // A program told that its close or fsync failed holds that nothing was stored:
        // the release, whose result nobody sees, does not store the same bytes after all.
        // Once its last writer is gone, the file is what the service holds.
        if (!file.toldFailed)
            store("release", file);
        else if (file.writers == 0)
            dropCopy(file);
    }
    if (--file.users == 0) {
        if (auto it = open_.find(file.key); it != open_.end() && it->second == handle->file) open_.erase(it);
        retire(file);
    }
    return 0;
}

int Mount::mkdir(const char *path) {
    if (opts_.readOnly) return -EROFS;
    Node *there = nullptr;
    if (int r = lookup("mkdir", path, there); r != 0) return r;
    if (there != nullptr) return -EEXIST;
    Node *parent = tree_.find(parentPath(path));
    if (parent == nullptr) return -ENOENT;
    if (!parent->dir) return -ENOTDIR;
    const std::string k = key(path);
    if (int r = nameError(k); r != 0) return r;
    vrelResetError();
    if (int32_t status = vrelCreateDirectory(fs_, k.c_str()); status != 0) return failWithLastError("mkdir", k, status);
    if (Node *node = tree_.add(path, true); node != nullptr) node->marker = true;
    return 0;
}

int Mount::unlink(const char *path) {
    if (opts_.readOnly) return -EROFS;
    const std::string k = key(path);
    Node *node = nullptr;
    if (int r = lookup("unlink", path, node); r != 0) return r;
    if (node == nullptr) return -ENOENT;
    if (node->dir) return -EISDIR;
    // A program that has the removed file open goes on with its own copy, never with a
    // file that takes the name later.
    keepBytesOfOpen("unlink", k);
    vrelResetError();
    int32_t status = vrelDelete(fs_, k.c_str(), 0);
    // A file created here and never stored has no object to delete.
    if (status != 0 && status != 404) return failWithLastError("unlink", k, status);
    detach(k);
    tree_.remove(path);
    content_.forget(k);
    keepParent(path);
    return 0;
}

// Object stores know a directory only by the keys below it, so one that loses its last entry would
// vanish at the next listing. Removing /a/b as the last entry of /a therefore stores a marker
// object for /a. A failure is only logged, because the removal itself has succeeded.
void Mount::keepParent(const char *path) {
    const std::string_view above = parentPath(path);
    Node *parent = tree_.find(above);
    if (above == "/" || parent == nullptr || !parent->dir || parent->marker || !parent->children.empty()) return;
    const std::string marker = key(std::string(above).c_str()) + "/";
    vrelResetError();
    // keepParent() looks at the children that are left, so its callers take the entry out of the
    // tree first.
    if (int32_t status = vrelCreateDirectory(fs_, marker.c_str()); status != 0) {
        failWithLastError("keep directory", marker, status);
        return;
    }
    parent->marker = true;
}

int Mount::rmdir(const char *path) {
    if (opts_.readOnly) return -EROFS;
    Node *node = nullptr;
    if (int r = lookup("rmdir", path, node, true); r != 0) return r;
    if (node == nullptr) return -ENOENT;
    if (!node->dir) return -ENOTDIR;
    if (!node->children.empty()) return -ENOTEMPTY;
    if (std::string_view(path) == "/") return -EBUSY;
    const std::string marker = key(path) + "/";
    vrelResetError();
    int32_t status = vrelDelete(fs_, marker.c_str(), 0);
    if (status != 0 && status != 404) return failWithLastError("rmdir", marker, status);
    tree_.remove(path);
    keepParent(path);
    return 0;
}

int Mount::rename(const char *from, const char *to, unsigned int flags) {
    if (opts_.readOnly) return -EROFS;
    if ((flags & RENAME_EXCHANGE) != 0) return -EINVAL;
    Node *node = nullptr, *target = nullptr;
    if (int r = lookup("rename", from, node); r != 0) return r;
    if (node == nullptr) return -ENOENT;
    if (node->dir) return renameDirectory(from, to, flags);
    if (int r = lookup("rename", to, target); r != 0) return r;
    // Listing the target's directory may have listed the source's again.
    node = tree_.find(from);
    if (node == nullptr) return -ENOENT;
    const std::string src = key(from), dst = key(to);
    if (src == dst) return 0;
    if (int r = nameError(dst); r != 0) return r;
    if (target != nullptr) {
        if (target->dir) return -EISDIR;
        if ((flags & RENAME_NOREPLACE) != 0) return -EEXIST;
    }
    Node *parent = tree_.find(parentPath(to));
    if (parent == nullptr) return -ENOENT;
    if (!parent->dir) return -ENOTDIR;
    int64_t stored = node->stored;
    std::shared_ptr<OpenFile> file = openAt(src);
    // Programs that have the file replaced open go on with its bytes. Until the service
    // has the new one, neither name changes: a rename that fails leaves both as they were.
    keepBytesOfOpen("rename", dst);
    if (file && file->dirty) {
        // The mount holds the newest bytes: they are stored under the new name, and the
        // old object, if there is one, goes.
        file->key = dst;
        const int r = store("rename", *file);
        file->key = src;
        if (r != 0) return r;
        moveOpen(src, dst);
        content_.forget(src);
        stored = tree_.find(to) != nullptr ? tree_.find(to)->stored : -1;
        vrelResetError();
        if (int32_t status = vrelDelete(fs_, src.c_str(), 0); status != 0 && status != 404)
            return failWithLastError("rename", src + " (stored as " + dst + ", not deleted)", status);
    } else {
        // What the mount knows of the source, if anything, moves to the copy below.
        vrelResetError();
        if (int32_t status = vrelFileCopy(fs_, src.c_str(), fs_, dst.c_str()); status != 0)
            return failWithLastError("rename", src + " -> " + dst, status);
        vrelResetError();
        if (int32_t status = vrelDelete(fs_, src.c_str(), 0); status != 0) {
            // Both names hold the source's bytes now.
            detach(dst);
            content_.forget(dst);
            return failWithLastError("rename", src + " (copied to " + dst + ", not deleted)", status);
        }
        moveKnown(src, dst);
    }
    tree_.remove(from);
    // The object under the new name is new (a copy, or just stored): its time is now.
    if (Node *moved = tree_.add(to, false); moved != nullptr) {
        moved->stored = stored;
        moved->mtime = std::time(nullptr);
    }
    keepParent(from);
    return 0;
}

int Mount::renameDirectory(const char *from, const char *to, unsigned int flags) {
    const std::string src = key(from) + "/", dst = key(to) + "/";
    if (std::string_view(from) == "/") return -EBUSY;
    if (dst.starts_with(src)) return -EINVAL;
    if (int r = nameError(dst); r != 0) return r;
    // An existing target must be empty: what it holds is listed.
    Node *target = nullptr;
    if (int r = lookup("rename", to, target, true); r != 0) return r;
    if (tree_.find(from) == nullptr) return -ENOENT;
    if (target != nullptr) {
        if ((flags & RENAME_NOREPLACE) != 0) return -EEXIST;
        if (!target->dir) return -ENOTDIR;
        if (!target->children.empty()) return -ENOTEMPTY;
    }
    Node *parent = tree_.find(parentPath(to));
    if (parent == nullptr) return -ENOENT;
    if (!parent->dir) return -ENOTDIR;
    // Files being written under it are stored first, so that the copy has them.
    for (auto &[k, file] : open_)
        if (k.starts_with(src))
            if (int r = store("rename", *file); r != 0) return r;
    vrelResetError();
    int32_t count = 0;
    VrelFileInfo *info = vrelListDirectory(fs_, src.c_str(), &count);
    if (info == nullptr && vrelGetLastError()[0] != '\0') return failWithLastError("rename", src, 0);
    std::vector<std::string> keys;
    for (int32_t i = 0; i < count; ++i)
        if (info[i].name != nullptr && std::string_view(info[i].name).starts_with(src)) keys.emplace_back(info[i].name);
    vrelFreeFileInfo(info, count);
    // Object by object: a copy inside the service of each, then the deletes. It is no
    // atomic step; a failure halfway leaves both names holding a part, and says so.
    for (const std::string &k : keys) {
        const std::string target = dst + k.substr(src.size());
        vrelResetError();
        if (int32_t status = vrelFileCopy(fs_, k.c_str(), fs_, target.c_str()); status != 0)
            return failWithLastError("rename", k + " -> " + target + " (the directory is partly copied)", status);
    }
    if (keys.empty()) {
        // A directory only the mount knows of (files not stored yet) still moves.
        vrelResetError();
        if (int32_t status = vrelCreateDirectory(fs_, dst.c_str()); status != 0)
            return failWithLastError("rename", dst, status);
    }
    for (const std::string &k : keys) {
        vrelResetError();
        if (int32_t status = vrelDelete(fs_, k.c_str(), 0); status != 0 && status != 404)
            return failWithLastError("rename", k + " (copied, not deleted: the directory is partly moved)", status);
    }
    std::set<std::string> moved(keys.begin(), keys.end());
    for (const auto &[k, file] : open_)
        if (k.starts_with(src)) moved.insert(k);
    for (const std::string &k : moved) moveKnown(k, dst + k.substr(src.size()));
    // Both places are listed anew when next looked into, with the open files under their
    // new names.
    tree_.remove(from);
    tree_.remove(to);
    for (std::string_view above : {parentPath(from), parentPath(to)})
        if (Node *dir = tree_.find(above); dir != nullptr) dir->listed = false;
    return 0;
}

// The log text names the kind of thing and not the path, so unpacking an archive full of links
// gives one line, not one for each link.
int Mount::unsupported(const char *what, const char *path) {
    (void)path;
    logOnce(std::string(what) + ": not supported by this mount (objects hold files and directories only)");
    return opts_.readOnly ? -EROFS : -EPERM;
}

// A bucket has no fixed size, so the figures are made up: 2^40 blocks of 4096 bytes, 4 PiB, all
// free. Programs that check for room before they write then go ahead.
int Mount::statfs(struct statvfs *st) {
    std::memset(st, 0, sizeof *st);
    st->f_bsize = st->f_frsize = 4096;
    st->f_blocks = st->f_bfree = st->f_bavail = uint64_t{1} << 40;
    st->f_files = st->f_ffree = uint64_t{1} << 32;
    st->f_namemax = 255;
    if (opts_.readOnly) st->f_flag |= ST_RDONLY;
    return 0;
}

int Mount::setAttributes(const char *path, fuse_file_info *fi, const StoredAttributes &wanted) {
    if (opts_.readOnly) return -EROFS;
    Handle *handle = handleOf(fi);
    std::shared_ptr<OpenFile> file = handle != nullptr ? handle->file : (path != nullptr ? openAt(key(path)) : nullptr);
    if (!file && path == nullptr) return -ENOENT;
    const std::string k = file ? file->key : key(path);
    if (!file) {
        Node *node = nullptr;
        if (int r = lookup("set attributes", path, node); r != 0) return r;
        if (node == nullptr) return -ENOENT;
        // A directory is no object of its own: it keeps no time or mode.
        if (node->dir) return 0;
        file = newOpenFile(k);
    }
    // The items go with the file's bytes: a stored file is stored again with them.
    if (int r = load("set attributes", *file); r != 0) return r;
    Header header;
    if (!file->pending() && !file->unlinked && headerOf("set attributes", k, header) == 0) {
        if (file->attributes.mtimeNs < 0) file->attributes.mtimeNs = header.attributes.mtimeNs;
        if (file->attributes.mode < 0) file->attributes.mode = header.attributes.mode;
    }
    if (wanted.mtimeNs >= 0) file->attributes.mtimeNs = wanted.mtimeNs;
    if (wanted.mode >= 0) file->attributes.mode = wanted.mode;
    if (file->unlinked) return 0;
    file->dirty = true;
    file->toldFailed = false;
    return file->writers == 0 ? store("set attributes", *file) : 0;
}

int Mount::readOnlyRefusal() const { return opts_.readOnly ? -EROFS : 0; }

int Mount::utimens(const char *path, const struct timespec tv[2], fuse_file_info *fi) {
    // Only the modification time is kept; UTIME_OMIT of it changes nothing.
    StoredAttributes wanted;
    if (tv == nullptr || tv[1].tv_nsec == UTIME_NOW)
        wanted.mtimeNs = nowNs();
    else if (tv[1].tv_nsec != UTIME_OMIT)
        wanted.mtimeNs = int64_t{tv[1].tv_sec} * 1000000000 + tv[1].tv_nsec;
    if (wanted.mtimeNs < 0 && !opts_.readOnly) return 0;
    return setAttributes(path, fi, wanted);
}

fuse_operations Mount::operations() {
    fuse_operations ops{};
    ops.getattr = [](const char *path, struct stat *st, fuse_file_info *fi) { return self()->getattr(path, st, fi); };
    ops.readdir = [](const char *path, void *buf, fuse_fill_dir_t filler, off_t, fuse_file_info *,
                     fuse_readdir_flags) { return self()->readdir(path, buf, filler); };
    ops.open = [](const char *path, fuse_file_info *fi) { return self()->open(path, fi); };
    ops.create = [](const char *path, mode_t mode, fuse_file_info *fi) { return self()->create(path, mode, fi); };
    ops.read_buf = [](const char *path, fuse_bufvec **out, size_t size, off_t offset, fuse_file_info *fi) {
        return self()->readBuf(path, out, size, offset, fi);
    };
    ops.write_buf = [](const char *, fuse_bufvec *buf, off_t offset, fuse_file_info *fi) {
        return self()->write(buf, offset, fi);
    };
    ops.truncate = [](const char *path, off_t size, fuse_file_info *fi) { return self()->truncate(path, size, fi); };
    ops.flush = [](const char *path, fuse_file_info *fi) { return self()->flush(path, fi); };
    ops.fsync = [](const char *path, int, fuse_file_info *fi) { return self()->flush(path, fi); };
    ops.release = [](const char *path, fuse_file_info *fi) { return self()->release(path, fi); };
    ops.mkdir = [](const char *path, mode_t) { return self()->mkdir(path); };
    ops.unlink = [](const char *path) { return self()->unlink(path); };
    ops.rmdir = [](const char *path) { return self()->rmdir(path); };
    ops.rename = [](const char *from, const char *to, unsigned int flags) { return self()->rename(from, to, flags); };
    ops.symlink = [](const char *, const char *path) { return self()->unsupported("symbolic link", path); };
    ops.link = [](const char *, const char *path) { return self()->unsupported("hard link", path); };
    ops.mknod = [](const char *path, mode_t, dev_t) { return self()->unsupported("special file", path); };
    ops.statfs = [](const char *, struct statvfs *st) { return self()->statfs(st); };
    ops.utimens = [](const char *path, const struct timespec tv[2], fuse_file_info *fi) {
        return self()->utimens(path, tv, fi);
    };
    ops.chmod = [](const char *path, mode_t mode, fuse_file_info *fi) {
        return self()->setAttributes(path, fi, StoredAttributes{-1, static_cast<int32_t>(mode & kKeptBits)});
    };
    // Owners are not kept: every file is the mounting user's.
    ops.chown = [](const char *, uid_t, gid_t, fuse_file_info *) { return self()->readOnlyRefusal(); };
    ops.init = [](fuse_conn_info *conn, fuse_config *cfg) -> void * {
        Mount *mount = self();
        const double ttl = mount->listTtlMs() / 1000.0;
        cfg->entry_timeout = ttl;
        cfg->attr_timeout = ttl;
        cfg->negative_timeout = 0;
        cfg->use_ino = 0;
        cfg->kernel_cache = 0;
        // A file removed or renamed over while open is the daemon's to keep: FUSE hides
        // none under another name, which would be stored as an object of its own.
        cfg->hard_remove = 1;
        conn->max_write = 1u << 20;
        conn->max_readahead = 1u << 20;
        conn->max_read = maxReadOf(mount->opts_.fuseOptions);
        // Let the kernel splice file data in and out of the loop's buffers where it
        // can: one copy fewer per write and per read answer.
        conn->want |= conn->capable & (FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
        return mount;
    };
    return ops;
}

}  // namespace vrel::mount
