// The FUSE operations of vrel-mount over the library's file system: the view from the
// listing, reads through the content cache, writes collected in memory and stored whole.
#include "mount.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "errors.h"
#include "log.h"

namespace vrel::mount {
namespace {

constexpr int32_t kWriteFlags = 0x201;          // O_WRONLY | O_TRUNC, the library's write mode
constexpr uint32_t kWritePiece = 1u << 30;      // bytes per vrelWrite call

Mount *self() { return static_cast<Mount *>(fuse_get_context()->private_data); }

Handle *handleOf(fuse_file_info *fi) { return fi == nullptr ? nullptr : reinterpret_cast<Handle *>(fi->fh); }

bool wantsWrite(int flags) { return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0; }

}  // namespace

Mount::Mount(OssFileSystem *fs, const MountOptions &opts)
    : fs_(fs), opts_(opts), content_(fs, opts.cacheBytes), uid_(getuid()), gid_(getgid()),
      mountedAt_(std::time(nullptr)) {}

Mount::~Mount() = default;

std::string Mount::pathOf(const std::string &k) const {
    std::string path = "/";
    path.append(k, opts_.prefix.size());
    return path;
}

std::shared_ptr<Pending> Mount::newPending() {
    auto pending = std::make_shared<Pending>();
    pending->data = std::move(spare_);
    pending->data.clear();
    spare_ = FileBytes();
    return pending;
}

void Mount::retire(Pending &pending) {
    if (pending.data.capacity() > spare_.capacity() && pending.data.capacity() <= opts_.cacheBytes)
        spare_ = std::move(pending.data);
}

int Mount::fail(const char *op, const std::string &key, const Failure &failure) {
    logOnce(std::string(op) + " " + key + ": " + failure.message);
    return -failure.error;
}

int Mount::failWithLastError(const char *op, const std::string &key, int32_t status) {
    std::string message = vrelGetLastError();
    if (message.empty()) message = "failed with status " + std::to_string(status);
    return fail(op, key, Failure{errnoFor(status, message), message});
}

int Mount::refresh(const char *op) {
    const auto ttl = std::chrono::milliseconds(opts_.listTtlMs);
    if (listed_ && Clock::now() - listedAt_ < ttl) return 0;
    vrelResetError();
    int32_t count = 0;
    VrelFileInfo *info = vrelListDirectory(fs_, opts_.prefix.c_str(), &count);
    if (info == nullptr && vrelGetLastError()[0] != '\0') return failWithLastError(op, opts_.prefix, 0);
    std::vector<std::pair<std::string, int64_t>> keys;
    keys.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        if (info[i].name == nullptr) continue;
        std::string_view name = info[i].name;
        if (!name.starts_with(opts_.prefix)) continue;
        keys.emplace_back(std::string(name.substr(opts_.prefix.size())), info[i].size);
    }
    vrelFreeFileInfo(info, count);
    std::vector<std::pair<std::string, std::string>> leftOut;
    tree_.rebuild(keys, leftOut);
    for (const auto &[relative, reason] : leftOut)
        logOnce("left out of the view: " + opts_.prefix + relative + ": " + reason);
    // Files being written are part of the view before they are stored.
    for (const auto &[k, pending] : writes_)
        if (!pending->unlinked) tree_.add(pathOf(k), false);
    listed_ = true;
    listedAt_ = Clock::now();
    return 0;
}

int Mount::headerOf(const char *op, const std::string &k, Header &out) {
    Node *node = tree_.find(pathOf(k));
    Failure failure = content_.header(k, node != nullptr ? node->stored : -1, out);
    if (failure) return fail(op, k, failure);
    if (out.kind == Header::Kind::kNotContainer && out.length > 0)
        logOnce(k + ": not a file written through libvrel; it shows with its stored size, and reads fail");
    return 0;
}

int Mount::getattr(const char *path, struct stat *st) {
    std::memset(st, 0, sizeof *st);
    st->st_uid = uid_;
    st->st_gid = gid_;
    st->st_atime = st->st_mtime = st->st_ctime = mountedAt_;
    st->st_blksize = static_cast<blksize_t>(Content::kChunk);
    const mode_t writable = opts_.readOnly ? 0 : 0200;
    const std::string k = key(path);
    if (auto it = writes_.find(k); it != writes_.end() && !it->second->unlinked) {
        st->st_mode = S_IFREG | 0444 | writable;
        st->st_nlink = 1;
        st->st_size = it->second->size();
        st->st_blocks = (st->st_size + 511) / 512;
        return 0;
    }
    if (int r = refresh("stat"); r != 0) return r;
    Node *node = tree_.find(path);
    if (node == nullptr) return -ENOENT;
    if (node->dir) {
        st->st_mode = S_IFDIR | 0555 | writable;
        st->st_nlink = 2;
        return 0;
    }
    Header header;
    if (int r = headerOf("stat", k, header); r != 0) return r;
    st->st_mode = S_IFREG | 0444 | writable;
    st->st_nlink = 1;
    st->st_size = header.length;
    st->st_blocks = (header.length + 511) / 512;
    return 0;
}

int Mount::readdir(const char *path, void *buf, fuse_fill_dir_t filler) {
    if (int r = refresh("list"); r != 0) return r;
    Node *node = tree_.find(path);
    if (node == nullptr) return -ENOENT;
    if (!node->dir) return -ENOTDIR;
    filler(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    filler(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const auto &[name, child] : node->children)
        if (filler(buf, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
    return 0;
}

int Mount::open(const char *path, fuse_file_info *fi) {
    const bool writing = wantsWrite(fi->flags);
    if (writing && opts_.readOnly) return -EROFS;
    const std::string k = key(path);
    auto pendingIt = writes_.find(k);
    std::shared_ptr<Pending> pending = pendingIt != writes_.end() ? pendingIt->second : nullptr;
    if (!pending) {
        if (int r = refresh("open"); r != 0) return r;
        Node *node = tree_.find(path);
        if (node == nullptr) return -ENOENT;
        if (node->dir) return -EISDIR;
        // Nobody has it open: drop bytes older than the listing's lifetime, so that an
        // open sees the object as the service holds it now.
        if (openCount_[k] == 0) content_.forgetOlderThan(k, std::chrono::milliseconds(opts_.listTtlMs));
    }
    auto handle = std::make_unique<Handle>();
    handle->key = k;
    if (writing) {
        if (!pending) {
            Header header;
            if ((fi->flags & O_TRUNC) == 0)
                if (int r = headerOf("open", k, header); r != 0) return r;
            pending = newPending();
            pending->storedLength = header.length;
            writes_[k] = pending;
        }
        if ((fi->flags & O_TRUNC) != 0) {
            pending->data.clear();
            pending->loaded = true;
            pending->dirty = true;
        }
        ++pending->users;
        handle->write = pending;
    }
    ++openCount_[k];
    fi->keep_cache = 0;
    // A program that asks for direct I/O gets every read answered by the mount itself,
    // not by the kernel's cache or read-ahead.
    if ((fi->flags & O_DIRECT) != 0) fi->direct_io = 1;
    fi->fh = reinterpret_cast<uint64_t>(handle.release());
    return 0;
}

int Mount::create(const char *path, fuse_file_info *fi) {
    if (opts_.readOnly) return -EROFS;
    if (int r = refresh("create"); r != 0) return r;
    const std::string k = key(path);
    Node *parent = tree_.find(parentPath(path));
    if (parent == nullptr) return -ENOENT;
    if (!parent->dir) return -ENOTDIR;
    std::string reason = whyNotAName(k.substr(opts_.prefix.size()));
    if (!reason.empty()) return -EINVAL;
    auto pending = newPending();
    pending->loaded = true;
    pending->dirty = true;
    pending->users = 1;
    writes_[k] = pending;
    tree_.add(path, false);
    auto handle = std::make_unique<Handle>();
    handle->key = k;
    handle->write = pending;
    ++openCount_[k];
    fi->fh = reinterpret_cast<uint64_t>(handle.release());
    return 0;
}

int Mount::read(const char *path, char *buf, size_t size, off_t offset, fuse_file_info *fi) {
    Handle *handle = handleOf(fi);
    const std::string k = handle != nullptr ? handle->key : key(path);
    std::shared_ptr<Pending> pending = handle != nullptr ? handle->write : nullptr;
    if (!pending)
        if (auto it = writes_.find(k); it != writes_.end()) pending = it->second;
    if (pending && pending->loaded) {
        const auto length = static_cast<off_t>(pending->data.size());
        if (offset >= length) return 0;
        const size_t count = std::min<size_t>(size, static_cast<size_t>(length - offset));
        std::memcpy(buf, pending->data.data() + offset, count);
        return static_cast<int>(count);
    }
    Header header;
    if (int r = headerOf("read", k, header); r != 0) return r;
    size_t count = 0;
    if (Failure failure = content_.read(k, header, offset, size, reinterpret_cast<uint8_t *>(buf), count))
        return fail("read", k, failure);
    return static_cast<int>(count);
}

int Mount::load(const char *op, const std::string &k, Pending &pending) {
    if (pending.loaded) return 0;
    Header header;
    if (int r = headerOf(op, k, header); r != 0) return r;
    try {
        pending.data.resize(static_cast<size_t>(header.length));
    } catch (const std::bad_alloc &) {
        return fail(op, k, Failure{ENOMEM, "not enough memory for " + std::to_string(header.length) + " bytes"});
    }
    size_t count = 0;
    if (Failure failure = content_.read(k, header, 0, pending.data.size(), pending.data.data(), count)) {
        pending.data.clear();
        return fail(op, k, failure);
    }
    if (count != pending.data.size()) {
        pending.data.clear();
        return fail(op, k, Failure{EIO, "the file ended before its length"});
    }
    pending.loaded = true;
    return 0;
}

int Mount::write(fuse_bufvec *source, off_t offset, fuse_file_info *fi) {
    if (opts_.readOnly) return -EROFS;
    Handle *handle = handleOf(fi);
    if (handle == nullptr || !handle->write) return -EBADF;
    Pending &pending = *handle->write;
    const size_t size = fuse_buf_size(source);
    if (offset < 0 || static_cast<int64_t>(offset) + static_cast<int64_t>(size) > kMaxFileSize)
        return fail("write", handle->key,
                    Failure{EFBIG, "a file holds at most " + std::to_string(kMaxFileSize) + " bytes"});
    // The file is stored whole, so writing anywhere into a stored file needs all of it.
    if (int r = load("write", handle->key, pending); r != 0) return r;
    const size_t end = static_cast<size_t>(offset) + size;
    try {
        pending.data.prepareWrite(static_cast<size_t>(offset), end);
    } catch (const std::bad_alloc &) {
        return fail("write", handle->key, Failure{ENOMEM, "not enough memory for " + std::to_string(end) + " bytes"});
    }
    // Straight from FUSE's buffer (or its pipe, when the kernel splices) into the file.
    fuse_bufvec into = FUSE_BUFVEC_INIT(size);
    into.buf[0].mem = pending.data.data() + offset;
    const ssize_t copied = fuse_buf_copy(&into, source, static_cast<fuse_buf_copy_flags>(0));
    pending.dirty = true;
    return static_cast<int>(copied);
}

int Mount::truncate(const char *path, off_t size, fuse_file_info *fi) {
    if (opts_.readOnly) return -EROFS;
    const std::string k = key(path);
    if (size < 0) return -EINVAL;
    if (size > kMaxFileSize)
        return fail("truncate", k, Failure{EFBIG, "a file holds at most " + std::to_string(kMaxFileSize) + " bytes"});
    Handle *handle = handleOf(fi);
    std::shared_ptr<Pending> pending = handle != nullptr ? handle->write : nullptr;
    if (!pending)
        if (auto it = writes_.find(k); it != writes_.end()) pending = it->second;
    const bool standalone = !pending;
    if (standalone) {
        // truncate(2) on a file nobody has open: changed and stored at once.
        if (int r = refresh("truncate"); r != 0) return r;
        Node *node = tree_.find(path);
        if (node == nullptr) return -ENOENT;
        if (node->dir) return -EISDIR;
        pending = newPending();
        Header header;
        if (int r = headerOf("truncate", k, header); r != 0) return r;
        pending->storedLength = header.length;
    }
    if (size == 0) {
        pending->data.clear();
        pending->loaded = true;
    } else if (int r = load("truncate", k, *pending); r != 0) {
        return r;
    }
    if (pending->size() == size && !standalone) return 0;
    try {
        pending->data.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc &) {
        return fail("truncate", k, Failure{ENOMEM, "not enough memory for " + std::to_string(size) + " bytes"});
    }
    pending->dirty = true;
    return standalone ? store("truncate", k, *pending, true) : 0;
}

int Mount::store(const char *op, const std::string &k, Pending &pending, bool last) {
    if (!pending.dirty || pending.unlinked) return 0;
    if (pending.data.empty()) {
        // The library stores no empty file: every close says so. A flush is not the end
        // (a shell closes a duplicate before it writes), so only the last release logs
        // it and drops the file from the view.
        if (!last) return -ENOTSUP;
        pending.dirty = false;
        Node *node = tree_.find(pathOf(k));
        if (node != nullptr && node->stored < 0 && !node->dir) tree_.remove(pathOf(k));
        return fail(op, k, Failure{ENOTSUP, "not stored: the library stores no empty file"});
    }
    vrelResetError();
    OssFile *file = vrelOpenFileEx(fs_, k.c_str(), kWriteFlags, 0);
    if (file == nullptr) return failWithLastError(op, k, 0);
    for (size_t at = 0; at < pending.data.size();) {
        const auto piece = static_cast<uint32_t>(std::min<size_t>(kWritePiece, pending.data.size() - at));
        if (vrelWrite(file, pending.data.data() + at, piece) != static_cast<int32_t>(piece)) {
            std::string message = vrelGetLastError();
            // Closing stores what the handle holds; with no attempts it stores nothing.
            int32_t attempts = vrelSetRetryTimes(0);
            vrelCloseFile(file);
            vrelSetRetryTimes(attempts);
            return fail(op, k, Failure{errnoFor(0, message), message});
        }
        at += piece;
    }
    vrelSetCompressType(fs_, opts_.compressType, opts_.compressLevel);
    int32_t status = vrelCloseFile(file);
    // Reads need the stored setting: a file system that compresses refuses continued reads.
    vrelSetCompressType(fs_, VREL_COMPRESS_NONE, 0);
    if (status != 0) return failWithLastError(op, k, status);
    pending.dirty = false;
    // A file stored with compression may have fallen back to the stored method; a read
    // whole at offset 0 decodes either.
    Header header;
    header.kind = opts_.compressType == VREL_COMPRESS_NONE ? Header::Kind::kStored : Header::Kind::kCompressed;
    header.length = static_cast<int64_t>(pending.data.size());
    content_.remember(k, header);
    if (Node *node = tree_.add(pathOf(k), false); node != nullptr) node->stored = -1;
    return 0;
}

int Mount::flush(const char *path, fuse_file_info *fi) {
    Handle *handle = handleOf(fi);
    if (handle == nullptr || !handle->write) return 0;
    (void)path;
    return store("flush", handle->key, *handle->write, false);
}

int Mount::release(const char *path, fuse_file_info *fi) {
    std::unique_ptr<Handle> handle(handleOf(fi));
    (void)path;
    if (!handle) return 0;
    if (handle->write) {
        const bool last = --handle->write->users == 0;
        store("release", handle->key, *handle->write, last);
        if (last) {
            auto it = writes_.find(handle->key);
            if (it != writes_.end() && it->second == handle->write) writes_.erase(it);
            retire(*handle->write);
        }
    }
    if (--openCount_[handle->key] <= 0) openCount_.erase(handle->key);
    return 0;
}

int Mount::mkdir(const char *path) {
    if (opts_.readOnly) return -EROFS;
    if (int r = refresh("mkdir"); r != 0) return r;
    if (tree_.find(path) != nullptr) return -EEXIST;
    Node *parent = tree_.find(parentPath(path));
    if (parent == nullptr) return -ENOENT;
    if (!parent->dir) return -ENOTDIR;
    const std::string k = key(path);
    if (!whyNotAName(k.substr(opts_.prefix.size())).empty()) return -EINVAL;
    vrelResetError();
    if (int32_t status = vrelCreateDirectory(fs_, k.c_str()); status != 0) return failWithLastError("mkdir", k, status);
    if (Node *node = tree_.add(path, true); node != nullptr) node->marker = true;
    return 0;
}

int Mount::unlink(const char *path) {
    if (opts_.readOnly) return -EROFS;
    const std::string k = key(path);
    bool onlyPending = false;
    if (auto it = writes_.find(k); it != writes_.end()) {
        it->second->unlinked = true;
        it->second->dirty = false;
        Node *node = tree_.find(path);
        onlyPending = node == nullptr || node->stored < 0;
        writes_.erase(it);
    }
    if (int r = refresh("unlink"); r != 0) return r;
    Node *node = tree_.find(path);
    if (node == nullptr && !onlyPending) return -ENOENT;
    if (node != nullptr && node->dir) return -EISDIR;
    vrelResetError();
    int32_t status = vrelDelete(fs_, k.c_str(), 0);
    // A file created here and never stored has no object to delete.
    if (status != 0 && !(status == 404 && onlyPending)) return failWithLastError("unlink", k, status);
    tree_.remove(path);
    content_.forget(k);
    return 0;
}

int Mount::rmdir(const char *path) {
    if (opts_.readOnly) return -EROFS;
    if (int r = refresh("rmdir"); r != 0) return r;
    Node *node = tree_.find(path);
    if (node == nullptr) return -ENOENT;
    if (!node->dir) return -ENOTDIR;
    if (!node->children.empty()) return -ENOTEMPTY;
    if (std::string_view(path) == "/") return -EBUSY;
    const std::string marker = key(path) + "/";
    vrelResetError();
    int32_t status = vrelDelete(fs_, marker.c_str(), 0);
    if (status != 0 && status != 404) return failWithLastError("rmdir", marker, status);
    tree_.remove(path);
    return 0;
}

int Mount::rename(const char *from, const char *to, unsigned int flags) {
    if (opts_.readOnly) return -EROFS;
    if ((flags & RENAME_EXCHANGE) != 0) return -EINVAL;
    const std::string src = key(from), dst = key(to);
    // A file not stored yet is stored first, so the copy has something to copy.
    if (auto it = writes_.find(src); it != writes_.end())
        if (int r = store("rename", src, *it->second, false); r != 0) return r;
    if (int r = refresh("rename"); r != 0) return r;
    Node *node = tree_.find(from);
    if (node == nullptr) return -ENOENT;
    // Directories hold no object of their own to copy: EXDEV makes mv copy and delete.
    if (node->dir) return -EXDEV;
    if (!whyNotAName(dst.substr(opts_.prefix.size())).empty()) return -EINVAL;
    if (Node *target = tree_.find(to); target != nullptr) {
        if (target->dir) return -EISDIR;
        if ((flags & RENAME_NOREPLACE) != 0) return -EEXIST;
    }
    Node *parent = tree_.find(parentPath(to));
    if (parent == nullptr) return -ENOENT;
    if (!parent->dir) return -ENOTDIR;
    const int64_t stored = node->stored;
    vrelResetError();
    if (int32_t status = vrelFileCopy(fs_, src.c_str(), fs_, dst.c_str()); status != 0)
        return failWithLastError("rename", src + " -> " + dst, status);
    vrelResetError();
    if (int32_t status = vrelDelete(fs_, src.c_str(), 0); status != 0)
        return failWithLastError("rename", src + " (copied to " + dst + ", not deleted)", status);
    content_.forget(src);
    content_.forget(dst);
    tree_.remove(from);
    if (Node *moved = tree_.add(to, false); moved != nullptr) moved->stored = stored;
    return 0;
}

int Mount::statfs(struct statvfs *st) {
    std::memset(st, 0, sizeof *st);
    st->f_bsize = st->f_frsize = 4096;
    st->f_blocks = st->f_bfree = st->f_bavail = uint64_t{1} << 40;
    st->f_files = st->f_ffree = uint64_t{1} << 32;
    st->f_namemax = 255;
    if (opts_.readOnly) st->f_flag |= ST_RDONLY;
    return 0;
}

int Mount::attributes() const { return opts_.readOnly ? -EROFS : 0; }

fuse_operations Mount::operations() {
    fuse_operations ops{};
    ops.getattr = [](const char *path, struct stat *st, fuse_file_info *) { return self()->getattr(path, st); };
    ops.readdir = [](const char *path, void *buf, fuse_fill_dir_t filler, off_t, fuse_file_info *,
                     fuse_readdir_flags) { return self()->readdir(path, buf, filler); };
    ops.open = [](const char *path, fuse_file_info *fi) { return self()->open(path, fi); };
    ops.create = [](const char *path, mode_t, fuse_file_info *fi) { return self()->create(path, fi); };
    ops.read = [](const char *path, char *buf, size_t size, off_t offset, fuse_file_info *fi) {
        return self()->read(path, buf, size, offset, fi);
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
    ops.statfs = [](const char *, struct statvfs *st) { return self()->statfs(st); };
    ops.utimens = [](const char *, const struct timespec *, fuse_file_info *) { return self()->attributes(); };
    ops.chmod = [](const char *, mode_t, fuse_file_info *) { return self()->attributes(); };
    ops.chown = [](const char *, uid_t, gid_t, fuse_file_info *) { return self()->attributes(); };
    ops.init = [](fuse_conn_info *conn, fuse_config *cfg) -> void * {
        Mount *mount = self();
        const double ttl = mount->listTtlMs() / 1000.0;
        cfg->entry_timeout = ttl;
        cfg->attr_timeout = ttl;
        cfg->negative_timeout = 0;
        cfg->use_ino = 0;
        cfg->kernel_cache = 0;
        conn->max_write = 1u << 20;
        conn->max_readahead = 1u << 20;
        // Let the kernel splice file data in and out of the loop's buffers where it
        // can: one copy fewer per write and per read answer.
        conn->want |= conn->capable & (FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
        return mount;
    };
    return ops;
}

}  // namespace vrel::mount
