// One file between the local disk and the bucket: put, get and cat, and what the start
// of an object says about it (stat).
#include "transfer.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "compression.h"
#include "interrupt.h"
#include "output.h"
#include "stored_meta.h"
#include "progress.h"
#include "tree.h"
#include "wire/chars.h"
#include "wire/crc64.h"

namespace vrel::tool {
namespace {

constexpr uint32_t kChunk = 4u << 20;       // bytes per read or write call
constexpr int64_t kLargeFile = 4ll << 20;   // from here on put and get draw a bar
constexpr int64_t kMaxFile = VREL_MAX_FILE_SIZE;   // the library's file limit, 2^31 - 9 bytes
constexpr int64_t kHeaderSize = VREL_CONTAINER_HEADER_SIZE;   // before the payload

std::string lastError() { return vrelGetLastError(); }

// A write-mode file: an abandoned one is discarded, storing nothing.
class WriteFile {
public:
    explicit WriteFile(OssFile *file) : file_(file) {}
    ~WriteFile() { discard(); }
    WriteFile(const WriteFile &) = delete;
    WriteFile &operator=(const WriteFile &) = delete;
    OssFile *get() const { return file_; }
    void discard() {
        if (!file_) return;
        vrelDiscardFile(file_);
        file_ = nullptr;
    }
    // After a successful flush nothing is left to store; closing only releases.
    void close() {
        vrelCloseFile(file_);
        file_ = nullptr;
    }

private:
    OssFile *file_;
};

// Closes a local descriptor other than standard input.
struct FdGuard {
    int fd;
    ~FdGuard() {
        if (fd > STDIN_FILENO) ::close(fd);
    }
};

bool writeAll(int fd, const uint8_t *data, size_t count) { return vrel::wire::writeAll(fd, data, count); }

const char *methodName(const TransferOptions &how) {
    if (!how.compression) return "as the file system is set";
    const CompressionMethod *row = compressionMethod(how.compression->type);
    return row != nullptr && row->compresses ? row->option : "stored";
}

// The most bytes one byte of an LZ4 payload decodes to is 255 (a run of length bytes,
// each adding 255 to a match); a header declaring more than its payload can hold lies.
constexpr int64_t kLz4MostPerByte = 255;
constexpr int64_t kLz4Slack = 64;   // one sequence's token, offset and shortest match

// A read's room, allocated but never written here: its pages are committed only as the
// library decodes into them, so a header that declares far more than the payload
// delivers costs only what was decoded.
struct Room {
    std::unique_ptr<uint8_t[]> data;
    uint32_t size = 0;
    bool make(uint32_t bytes) {
        data.reset(new (std::nothrow) uint8_t[bytes]);
        size = data ? bytes : 0;
        return data != nullptr;
    }
};

// What the header of a container (learnt from vrelStatFile) says that it cannot hold, or
// empty when it may be what it says: a stored file longer than the object, an LZ4 file
// longer than its payload can decode to, a file past the library's limit.
std::string implausibleHeader(const VrelFileStat &stat) {
    const int64_t payload = static_cast<int64_t>(stat.stored_size) - kHeaderSize;
    const int64_t declared = static_cast<int64_t>(stat.length);
    if (declared > kMaxFile) return "its header declares more than the file limit";
    if (stat.method == VREL_COMPRESS_NONE && declared > payload)
        return "Stored object ends early: its header declares " + std::to_string(declared) + " bytes, it holds " +
               std::to_string(payload);
    if (stat.method == VREL_COMPRESS_LZ4 && declared > payload * kLz4MostPerByte + kLz4Slack)
        return "its header declares " + std::to_string(declared) + " bytes, more than its " + std::to_string(payload) +
               "-byte LZ4 payload can hold";
    return {};
}

// Whether a stat says the object can be fetched: kOk when it exists, is a container and
// its header is plausible; else the failure, reported.
int checkForFetch(OssFileSystem *fs, const std::string &key, const std::string &context, const VrelFileStat &stat) {
    if (!stat.exists) return failAbsent(fs, key, context);
    if (stat.method == VREL_METHOD_NOT_CONTAINER && stat.stored_size == 0)
        return fail(kService, context, "an empty object, such as a directory marker: no file (get -r fetches a tree)");
    if (stat.method == VREL_METHOD_NOT_CONTAINER)
        return fail(kService, context, "not a container written by libvrel (vrel stat shows what it is)");
    if (std::string lie = implausibleHeader(stat); !lie.empty()) return fail(kService, context, lie);
    return kOk;
}

// The stat of a fetch with its metadata: the caller's, or one made here into own.
int statForFetch(OssFileSystem *fs, const std::string &key, const std::string &context, const TransferOptions &how,
                 StatEx &own, const VrelFileStatEx *&stat) {
    stat = how.known;
    if (!stat) {
        if (int status = statObjectEx(fs, key, context, own.record); status != kOk) return status;
        stat = &own.record;
    }
    return checkForFetch(fs, key, context, stat->stat);
}

// What a fetch knows before its first read: the object's stored size, the length a
// compressed object decodes to (-1 for a stored one), and the room of each read.
struct FetchSize {
    int64_t stored = 0;
    int64_t compressedLength = -1;
    uint32_t capacity = kChunk;
};

// Sizes the fetch from the stat (the caller's, or one ranged request made here) that
// tells whether it exists, its size, its method and length, and what was stored with
// it. A stored object is read in pieces of up to kChunk bytes, or in one of its
// payload's size.
int sizeFetch(OssFileSystem *fs, const std::string &key, const std::string &context, const TransferOptions &how,
              FetchSize &size, StoredMeta &meta) {
    StatEx own;
    const VrelFileStatEx *stat = nullptr;
    if (int status = statForFetch(fs, key, context, how, own, stat); status != kOk) return status;
    size.stored = static_cast<int64_t>(stat->stat.stored_size);
    if (compresses(stat->stat.method)) size.compressedLength = static_cast<int64_t>(stat->stat.length);
    meta = storedMetaOf(*stat);
    if (size.stored - kHeaderSize < static_cast<int64_t>(kChunk))
        size.capacity = size.stored > kHeaderSize ? static_cast<uint32_t>(size.stored - kHeaderSize) : 1;
    return kOk;
}

// The first read of an object the stat found stored, into a room of the fetch's
// capacity: n is what it delivered. Nothing from an object with a payload means it was
// replaced since the stat: by a compressed container too large for the room, or by
// something that is no container. A second stat tells which, and a compressed one is
// opened again to be read whole. (A container of a method no decoder has fails the read
// itself.)
int readFirstPiece(OssFileSystem *fs, const std::string &key, const std::string &context, FetchSize &size,
                   ReadFile &file, Room &room, ProgressBar &bar, int32_t &n) {
    if (!room.make(size.capacity))
        return fail(kLocal, context, "not enough memory for " + std::to_string(size.capacity) + " bytes");
    if (size.stored - kHeaderSize > static_cast<int64_t>(size.capacity))
        bar.update(0);
    else
        bar.phase("fetching");
    note("read " + escapeKey(key) + ": up to " + std::to_string(size.capacity) + " bytes");
    n = vrelRead(file.get(), room.data.get(), size.capacity);
    noteRetries("read " + escapeKey(key), n >= 0);
    if (n < 0) return failWithLastError(kService, context);
    if (n > 0 || size.stored <= kHeaderSize) return kOk;
    const std::string readFailure = lastError();
    VrelFileStat stat;
    if (int status = statObject(fs, key, context, stat); status != kOk) return status;
    if (int status = checkForFetch(fs, key, context, stat); status != kOk) return status;
    if (compresses(stat.method)) {
        size.compressedLength = static_cast<int64_t>(stat.length);
        file.reset(vrelOpenFileEx(fs, key.c_str(), 0, 0));
        if (!file.get()) return failWithLastError(kService, context);
    } else if (!readFailure.empty()) {
        return fail(kService, context, readFailure);
    }
    return kOk;
}

// Reads a compressed object whole, in one read whose room is the length it decodes to.
int readWhole(const std::string &key, const std::string &context, FetchSize &size, ReadFile &file, Room &room,
              ProgressBar &bar, int32_t &n) {
    size.capacity = static_cast<uint32_t>(size.compressedLength > 0 ? size.compressedLength : 1);
    if (!room.make(size.capacity))
        return fail(kLocal, context, "not enough memory for " + std::to_string(size.capacity) + " bytes");
    bar.setTotal(size.compressedLength);
    bar.phase("decoding");
    note("read " + escapeKey(key) + ": compressed, all " + std::to_string(size.capacity) + " bytes at once");
    n = vrelRead(file.get(), room.data.get(), size.capacity);
    noteRetries("read " + escapeKey(key), n > 0);
    if (n <= 0) return failWithLastError(kService, context, "the object could not be decoded");
    return kOk;
}

// Writes the n bytes in the room to fd and, unless the file came whole, reads on until a
// read returns 0 (which, past the declared length, sends nothing).
int copyOut(const std::string &key, const std::string &context, int fd, ReadFile &file, const Room &room, int32_t n,
            bool whole, ProgressBar &bar, int64_t &bytes) {
    bytes = 0;
    while (n > 0) {
        if (!writeAll(fd, room.data.get(), static_cast<size_t>(n)))
            return fail(kLocal, context, std::string("cannot write the output: ") + std::strerror(errno));
        bytes += n;
        bar.update(bytes);
        reportItemProgress(bytes);
        if (whole) break;
        note("read " + escapeKey(key) + ": next " + std::to_string(room.size) + " bytes");
        n = vrelRead(file.get(), room.data.get(), room.size);
        noteRetries("read " + escapeKey(key), n >= 0);
    }
    if (n < 0) return failWithLastError(kService, context);
    bar.finish();
    return kOk;
}

// Reads the whole object into fd. A stored object is read in pieces of up to kChunk
// bytes until a read returns 0, so an object shorter than its header declares fails the
// read that finds it out. A compressed object decodes only whole, so the length its
// header declares sizes one read, once the header is found plausible.
int fetchInto(OssFileSystem *fs, const std::string &key, int fd, const std::string &context,
              const TransferOptions &how, int64_t &bytes, StoredMeta &meta) {
    FetchSize size;
    if (int status = sizeFetch(fs, key, context, how, size, meta); status != kOk) return status;
    // The stat or the listing has said that it exists: the open asks nothing more.
    note("open " + escapeKey(key));
    ReadFile file(vrelOpenFileEx(fs, key.c_str(), 0, 0));
    if (!file.get()) return failWithLastError(kService, context);

    const int64_t expected = size.compressedLength >= 0 ? size.compressedLength : size.stored - kHeaderSize;
    ProgressBar bar("get " + escapeKey(key), expected, ProgressBar::Unit::kBytes, how.bar && size.stored >= kLargeFile);
    Room room;
    int32_t n = 0;
    if (size.compressedLength < 0) {
        if (int status = readFirstPiece(fs, key, context, size, file, room, bar, n); status != kOk) return status;
    }
    const bool whole = size.compressedLength >= 0;
    if (whole) {
        if (int status = readWhole(key, context, size, file, room, bar, n); status != kOk) return status;
    }
    return copyOut(key, context, fd, file, room, n, whole, bar, bytes);
}

// DIR/.vrel-PID-N.part beside target: short whatever the target's name, unique within
// this process, and hidden from a listing.
std::string temporaryName(const std::string &target) {
    static unsigned serial = 0;
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    return dir + ".vrel-" + std::to_string(getpid()) + "-" + std::to_string(++serial) + ".part";
}

// The process id in a temporary file's name (.vrel-PID-N.part), or 0 for another name.
pid_t partOwner(std::string_view name) {
    constexpr std::string_view kStart = ".vrel-", kEnd = ".part";
    if (!name.starts_with(kStart) || !name.ends_with(kEnd)) return 0;
    name = name.substr(kStart.size(), name.size() - kStart.size() - kEnd.size());
    const size_t dash = name.find('-');
    if (dash == std::string_view::npos) return 0;
    const std::string_view serial = name.substr(dash + 1);
    if (serial.empty() || serial.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    pid_t pid = 0;
    const char *end = name.data() + dash;
    const auto [at, problem] = std::from_chars(name.data(), end, pid);
    return problem == std::errc() && at == end && pid > 0 ? pid : 0;
}

}  // namespace

void removeStaleParts(const std::string &dir) {
    DIR *folder = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!folder) return;
    std::vector<std::string> stale;
    while (const dirent *entry = ::readdir(folder)) {
        const pid_t owner = partOwner(entry->d_name);
        if (owner > 0 && owner != ::getpid() && ::kill(owner, 0) != 0 && errno == ESRCH) stale.push_back(entry->d_name);
    }
    ::closedir(folder);
    for (const std::string &name : stale) {
        const std::string path = asDirectoryPrefix(dir) + name;
        if (::unlink(path.c_str()) == 0) note("removed " + path + ", left by a fetch that was killed");
    }
}

int openFs(const Options &opts, const std::string &bucket, FsHandle &out) {
    if (std::string missing = missingSetting(opts.connection, bucket); !missing.empty()) {
        emitLine("vrel: " + missing + " (see vrel --help)");
        return kUsage;
    }
    const std::string &name = bucket.empty() ? opts.connection.bucket : bucket;
    OssFileSystem *fs = openFileSystem(opts.connection, name);
    if (!fs) return failWithLastError(kService, "cannot open bucket " + name, "the file system was refused");
    out.reset(fs);
    return kOk;
}

int lookUp(OssFileSystem *fs, const std::string &key, const std::string &context, int64_t &size,
           std::string *owner) {
    note("list " + escapeKey(key) + " (one entry: size and owner)");
    int32_t count = 1;
    VrelFileInfo *info = vrelListDirectory(fs, key.c_str(), &count);
    if (info == nullptr && !lastError().empty()) return failWithLastError(kService, context);
    size = -1;
    for (int32_t i = 0; info && i < count; ++i) {
        if (info[i].name && key == info[i].name) {
            size = info[i].size;
            if (owner) *owner = info[i].owner ? info[i].owner : "";
        }
    }
    vrelFreeFileInfo(info, count);
    return kOk;
}

int failAbsent(OssFileSystem *fs, const std::string &key, const std::string &context) {
    const std::string below = asDirectoryPrefix(key);
    if (below != key) {
        note("list " + escapeKey(below) + " (one key: is it a prefix?)");
        int32_t count = 1;
        VrelFileInfo *info = vrelListDirectory(fs, below.c_str(), &count);
        const bool prefix = info != nullptr && count > 0;
        vrelFreeFileInfo(info, count);
        if (prefix)
            return fail(kAbsent, context, "no such object; objects lie under " + escapeKey(below) + " (-r takes the tree)");
    }
    return fail(kAbsent, context, "no such object");
}

int statObjectEx(OssFileSystem *fs, const std::string &key, const std::string &context, VrelFileStatEx &stat) {
    note("stat " + escapeKey(key) + " (one ranged read of its header and what was stored with it)");
    const int32_t result = vrelStatFileEx(fs, key.c_str(), &stat);
    noteRetries("stat " + escapeKey(key), result == 0);
    if (result != 0) return failWithResult(kService, context, result);
    return kOk;
}

int statObject(OssFileSystem *fs, const std::string &key, const std::string &context, VrelFileStat &stat) {
    StatEx full;
    const int status = statObjectEx(fs, key, context, full.record);
    stat = full.record.stat;
    return status;
}

int storeFile(OssFileSystem *fs, const std::string &source, const std::string &key, const TransferOptions &how,
              int64_t &bytes) {
    const std::string context = "put " + escapeKey(key);
    bytes = 0;
    int fd = STDIN_FILENO;
    if (source != "-") {
        fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fail(kLocal, context, "cannot open " + source + ": " + std::strerror(errno));
    }
    FdGuard guard{fd};

    int64_t expected = 0;
    struct stat st {};
    const bool known = fstat(fd, &st) == 0;
    const bool regular = known && S_ISREG(st.st_mode);
    if (known) {
        if (S_ISDIR(st.st_mode)) return fail(kLocal, context, source + " is a directory (put -r stores a tree)");
        if (S_ISREG(st.st_mode)) {
            expected = st.st_size;
        }
    }
    if (expected > kMaxFile) return fail(kLocal, context, source + " is larger than the library's file limit of 2^31 - 9 bytes");

    if (how.compression) vrelSetCompressType(fs, how.compression->type, how.compression->level);
    WriteFile file(vrelOpenFileEx(fs, key.c_str(), VREL_WRITE_FLAGS, 0));
    if (!file.get()) return failWithLastError(kService, context);

    ProgressBar bar("put " + escapeKey(key), expected, ProgressBar::Unit::kBytes, how.bar && expected >= kLargeFile);
    bar.update(0);
    std::vector<uint8_t> buffer(kChunk);
    uint64_t crc = 0;   // of the file's bytes, stored with them
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(kLocal, context, "cannot read " + source + ": " + std::strerror(errno));
        }
        if (n == 0) break;
        if (bytes + n > kMaxFile) return fail(kLocal, context, source + " is larger than the library's file limit of 2^31 - 9 bytes");
        if (vrelWrite(file.get(), buffer.data(), static_cast<uint32_t>(n)) != n)
            return failWithLastError(kService, context, "the bytes could not be kept");
        crc = vrel::wire::crc64(crc, buffer.data(), static_cast<size_t>(n));
        bytes += n;
        bar.update(bytes);
        reportItemProgress(bytes);
    }
    if (bytes == 0) {
        // A flush of nothing sends nothing: an empty file has a call of its own.
        file.discard();
        note("store " + escapeKey(key) + ": an empty file");
        const int32_t result = vrelStoreEmptyFile(fs, key.c_str());
        noteRetries("store " + escapeKey(key), result == 0);
        if (result != 0) return failWithResult(statusFor(result), context, result);
        bar.finish();
        return kOk;
    }
    // The source's time and mode go with the bytes (standard input has neither).
    if (!attachStoredMeta(file.get(), regular ? &st : nullptr, bytes, crc))
        return failWithLastError(kService, context, "what is stored with the file was refused");
    // A compressing flush encodes the whole file before it sends anything.
    const bool compressing = how.compression && compresses(how.compression->type);
    bar.phase(compressing ? "compressing" : "storing");
    note("store " + escapeKey(key) + ": " + std::to_string(bytes) + " bytes, " + methodName(how));
    int32_t result = vrelFlush(file.get());
    noteRetries("store " + escapeKey(key), result == 0);
    if (result != 0) return failWithResult(statusFor(result), context, result);
    bar.finish();
    file.close();
    return kOk;
}

int fetchFile(OssFileSystem *fs, const std::string &key, const std::string &target, const std::string &context,
              const TransferOptions &how, int64_t &bytes) {
    bytes = 0;
    StoredMeta meta;
    if (target == "-") return fetchInto(fs, key, STDOUT_FILENO, context, how, bytes, meta);
    // A device or a pipe is written to as it is: renaming a file onto it would replace the
    // node itself (a get into /dev/null would leave a regular file there).
    struct stat existing;
    if (::stat(target.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode) && !S_ISDIR(existing.st_mode)) {
        int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return fail(kLocal, context, "cannot open " + target + ": " + std::strerror(errno));
        int status = fetchInto(fs, key, fd, context, how, bytes, meta);
        if (::close(fd) != 0 && status == kOk)
            status = fail(kLocal, context, "cannot write " + target + ": " + std::strerror(errno));
        return status;
    }
    // Written under a temporary name next to the target, so a failed or interrupted get
    // never leaves a half file where the whole one is expected. The name does not grow
    // with the target's, so every name the file system takes can be fetched.
    const std::string temp = temporaryName(target);
    setTemporaryFile(temp);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        clearTemporaryFile();
        return fail(kLocal, context, "cannot create " + temp + ": " + std::strerror(errno));
    }
    int status = fetchInto(fs, key, fd, context, how, bytes, meta);
    // The stored mode, without the set-id and sticky bits an object must not grant.
    if (status == kOk && meta.mode >= 0 && ::fchmod(fd, static_cast<mode_t>(meta.mode) & 0777) != 0)
        status = fail(kLocal, context, "cannot set the mode of " + temp + ": " + std::strerror(errno));
    if (::close(fd) != 0 && status == kOk)
        status = fail(kLocal, context, "cannot write " + temp + ": " + std::strerror(errno));
    // The source's time as stored, to the nanosecond; else the object's.
    if (status == kOk && (meta.mtimeNs >= 0 || how.mtime > 0)) {
        const struct timespec when = meta.mtimeNs >= 0
                                         ? timespec{static_cast<time_t>(meta.mtimeNs / 1000000000), static_cast<long>(meta.mtimeNs % 1000000000)}
                                         : timespec{static_cast<time_t>(how.mtime), 0};
        const struct timespec times[2] = {when, when};
        if (::utimensat(AT_FDCWD, temp.c_str(), times, 0) != 0)
            status = fail(kLocal, context, "cannot set the time of " + temp + ": " + std::strerror(errno));
    }
    if (status == kOk && std::rename(temp.c_str(), target.c_str()) != 0)
        status = fail(kLocal, context, "cannot rename " + temp + " to " + target + ": " + std::strerror(errno));
    if (status != kOk) ::unlink(temp.c_str());
    clearTemporaryFile();
    return status;
}

}  // namespace vrel::tool
