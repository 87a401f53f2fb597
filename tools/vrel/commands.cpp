// The commands of the vrel tool, each a short walk over the public API.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "progress.h"

namespace vrel::tool {
namespace {

constexpr uint32_t kChunk = 4u << 20;       // bytes per read or write call
constexpr int64_t kLargeFile = 4ll << 20;   // from here on put and get draw a bar
constexpr int32_t kWriteFlags = 0x201;      // O_WRONLY | O_TRUNC
constexpr int64_t kMaxFile = INT32_MAX;     // the library's file limit, 2^31 - 1 bytes

std::string lastError() { return vrelGetLastError(); }

// Closes a file system on every path out of a command.
class FsHandle {
public:
    FsHandle() = default;
    ~FsHandle() {
        if (fs_) vrelCloseFS(fs_);
    }
    FsHandle(const FsHandle &) = delete;
    FsHandle &operator=(const FsHandle &) = delete;
    void reset(OssFileSystem *fs) { fs_ = fs; }
    OssFileSystem *get() const { return fs_; }

private:
    OssFileSystem *fs_ = nullptr;
};

// A read-mode file, closed on every path.
class ReadFile {
public:
    explicit ReadFile(OssFile *file) : file_(file) {}
    ~ReadFile() { close(); }
    ReadFile(const ReadFile &) = delete;
    ReadFile &operator=(const ReadFile &) = delete;
    OssFile *get() const { return file_; }
    void close() {
        if (file_) vrelCloseFile(file_);
        file_ = nullptr;
    }
    void reset(OssFile *file) {
        close();
        file_ = file;
    }

private:
    OssFile *file_;
};

// A write-mode file. Closing a file stores what it holds, and the library has no call
// that drops the bytes, so an abandoned file is closed with the attempt count at 0: the
// close then stores nothing and releases the handle.
class WriteFile {
public:
    explicit WriteFile(OssFile *file) : file_(file) {}
    ~WriteFile() { discard(); }
    WriteFile(const WriteFile &) = delete;
    WriteFile &operator=(const WriteFile &) = delete;
    OssFile *get() const { return file_; }
    void discard() {
        if (!file_) return;
        int32_t attempts = vrelSetRetryTimes(0);
        vrelCloseFile(file_);
        vrelSetRetryTimes(attempts);
        file_ = nullptr;
    }
    // After a successful flush nothing is left to store; closing only releases.
    int32_t close() {
        int32_t result = vrelCloseFile(file_);
        file_ = nullptr;
        return result;
    }

private:
    OssFile *file_;
};

int openFs(const Options &opts, const std::string &bucket, FsHandle &out) {
    Connection conn = opts;
    conn.bucket = bucket;
    if (std::string missing = missingSetting(conn); !missing.empty()) {
        std::cerr << "vrel: " << missing << " (see vrel --help)\n";
        return kUsage;
    }
    OssFileSystem *fs = vrelCreateTokenOSSFS(opts.endpoint.c_str(), opts.key_id.c_str(),
                                             opts.key_secret.c_str(),
                                             opts.token.empty() ? nullptr : opts.token.c_str(),
                                             bucket.c_str());
    if (!fs) return failWithLastError(kService, "cannot open bucket " + bucket, "the file system was refused");
    out.reset(fs);
    return kOk;
}

// Sends fetched bytes somewhere: a local file or standard output.
class Sink {
public:
    explicit Sink(int fd) : fd_(fd) {}
    bool write(const uint8_t *data, size_t count) {
        while (count > 0) {
            ssize_t n = ::write(fd_, data, count);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            data += n;
            count -= static_cast<size_t>(n);
        }
        return true;
    }

private:
    int fd_;
};

// The stored size of key from a listing that starts at it, or -1 when the listing does
// not show it. Keys come in byte order, so an existing key is the first entry.
int64_t storedSize(OssFileSystem *fs, const std::string &key, bool &failed) {
    int32_t count = 1;
    VrelFileInfo *info = vrelListDirectory(fs, key.c_str(), &count);
    failed = info == nullptr && !lastError().empty();
    int64_t size = -1;
    for (int32_t i = 0; info && i < count; ++i)
        if (info[i].name && key == info[i].name) size = info[i].size;
    vrelFreeFileInfo(info, count);
    return size;
}

// Reads the whole object into sink. A stored object is read in pieces of up to kChunk
// bytes until a read delivers less than it asked for (or 0). A compressed object decodes
// only whole, and nothing but the first read's "too short" message tells its length, so
// that length sizes a second read on a fresh handle.
int fetch(OssFileSystem *fs, const std::string &key, Sink &sink, const std::string &context) {
    bool list_failed = false;
    int64_t stored = storedSize(fs, key, list_failed);
    if (list_failed) return failWithLastError(kService, context);

    ReadFile file(vrelOpenFileEx(fs, key.c_str(), 0, 1));
    if (!file.get()) {
        if (lastError().empty()) return fail(kAbsent, context, "no such object");
        return failWithLastError(kService, context);
    }

    uint32_t capacity = kChunk;
    if (stored >= 0 && stored < static_cast<int64_t>(kChunk)) capacity = stored > 0 ? static_cast<uint32_t>(stored) : 1;
    const uint32_t first_capacity = capacity;
    std::vector<uint8_t> buffer(capacity);

    ProgressBar bar("get " + key, stored >= kLargeFile ? stored - 8 : 0, ProgressBar::Unit::kBytes);
    int32_t n = vrelRead(file.get(), buffer.data(), capacity);
    if (n < 0) return failWithLastError(kService, context);
    if (n == 0) {
        std::string reason = lastError();
        if (reason.empty()) return kOk;  // an empty file
        int shown = 0, origin = 0;
        if (std::sscanf(reason.c_str(), "Input buffer is too short (%d). Origin size is %d", &shown,
                        &origin) != 2 ||
            origin <= 0 || static_cast<uint32_t>(origin) <= capacity)
            return fail(kService, context, reason);
        capacity = static_cast<uint32_t>(origin);
        try {
            buffer.assign(capacity, 0);
        } catch (const std::bad_alloc &) {
            return fail(kLocal, context, "not enough memory for " + std::to_string(capacity) + " bytes");
        }
        file.reset(vrelOpenFileEx(fs, key.c_str(), 0, 0));
        if (!file.get()) return failWithLastError(kService, context);
        n = vrelRead(file.get(), buffer.data(), capacity);
        if (n <= 0) return failWithLastError(kService, context, "the object could not be decoded");
    }
    // A read that fills less than its capacity has reached the end, and a compressed
    // file comes whole; only a full piece of a stored file may have more behind it.
    bool whole = capacity != first_capacity;
    int64_t done = 0;
    while (n > 0) {
        if (!sink.write(buffer.data(), static_cast<size_t>(n)))
            return fail(kLocal, context, std::string("cannot write the output: ") + std::strerror(errno));
        done += n;
        bar.update(done);
        if (whole || static_cast<uint32_t>(n) < capacity) break;
        n = vrelRead(file.get(), buffer.data(), capacity);
    }
    if (n < 0) return failWithLastError(kService, context);
    bar.finish();
    return kOk;
}

int doGet(OssFileSystem *fs, const Options &opts, bool to_stdout) {
    const std::string &key = opts.args[0];
    const std::string context = (to_stdout && opts.command == "cat" ? "cat " : "get ") + key;
    std::string target = to_stdout ? "-" : opts.args[1];
    if (target == "-") {
        Sink sink(STDOUT_FILENO);
        return fetch(fs, key, sink, context);
    }
    // Written under a temporary name next to the target, so a failed get never leaves a
    // half file where the whole one is expected.
    std::string temp = target + ".vrel-partial." + std::to_string(getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(kLocal, context, "cannot create " + temp + ": " + std::strerror(errno));
    Sink sink(fd);
    int status = fetch(fs, key, sink, context);
    if (::close(fd) != 0 && status == kOk)
        status = fail(kLocal, context, "cannot write " + temp + ": " + std::strerror(errno));
    if (status == kOk && std::rename(temp.c_str(), target.c_str()) != 0)
        status = fail(kLocal, context, "cannot rename " + temp + " to " + target + ": " + std::strerror(errno));
    if (status != kOk) ::unlink(temp.c_str());
    return status;
}

int doPut(OssFileSystem *fs, const Options &opts) {
    const std::string &source = opts.args[0];
    const std::string &key = opts.args[1];
    const std::string context = "put " + key;
    int fd = STDIN_FILENO;
    if (source != "-") {
        fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fail(kLocal, context, "cannot open " + source + ": " + std::strerror(errno));
    }
    struct FdGuard {
        int fd;
        ~FdGuard() {
            if (fd != STDIN_FILENO) ::close(fd);
        }
    } guard{fd};

    int64_t expected = 0;
    struct stat st {};
    if (fstat(fd, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return fail(kLocal, context, source + " is a directory");
        if (S_ISREG(st.st_mode)) expected = st.st_size;
    }
    if (expected > kMaxFile) return fail(kUsage, context, source + " is larger than the 2 GiB - 1 byte file limit");

    if (opts.compress_set) vrelSetCompressType(fs, opts.compress_type, opts.compress_level);
    WriteFile file(vrelOpenFileEx(fs, key.c_str(), kWriteFlags, 0));
    if (!file.get()) return failWithLastError(kService, context);

    ProgressBar bar("put " + key, expected >= kLargeFile ? expected : 0, ProgressBar::Unit::kBytes);
    std::vector<uint8_t> buffer(kChunk);
    int64_t total = 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(kLocal, context, "cannot read " + source + ": " + std::strerror(errno));
        }
        if (n == 0) break;
        if (total + n > kMaxFile) return fail(kUsage, context, source + " is larger than the 2 GiB - 1 byte file limit");
        if (vrelWrite(file.get(), buffer.data(), static_cast<uint32_t>(n)) != n)
            return failWithLastError(kService, context, "the bytes could not be kept");
        total += n;
        bar.update(total);
    }
    if (total == 0) return fail(kUsage, context, "an empty file cannot be stored");
    bar.note(" storing");
    int32_t result = vrelFlush(file.get());
    if (result != 0) return failWithLastError(statusFor(result), context, "status " + std::to_string(result));
    bar.finish();
    file.close();
    return kOk;
}

int doList(OssFileSystem *fs, const Options &opts) {
    std::string prefix = opts.args.empty() ? "" : opts.args[0];
    int32_t count = 0;
    VrelFileInfo *info = vrelListDirectory(fs, prefix.c_str(), &count);
    if (!info) return lastError().empty() ? kOk : failWithLastError(kService, prefix.empty() ? "ls" : "ls " + prefix);
    std::string out;
    for (int32_t i = 0; i < count; ++i) {
        const char *name = info[i].name ? info[i].name : "";
        if (opts.long_list) {
            char size[32];
            if (info[i].size == INT32_MAX)
                std::snprintf(size, sizeof size, "%12s", "2GiB+");
            else
                std::snprintf(size, sizeof size, "%12d", info[i].size);
            out += size;
            out += "  ";
            out += info[i].owner && *info[i].owner ? info[i].owner : "-";
            out += "  ";
        }
        out += name;
        out += '\n';
    }
    vrelFreeFileInfo(info, count);
    std::cout << out << std::flush;
    return kOk;
}

int doDu(OssFileSystem *fs, const Options &opts) {
    std::string prefix = opts.args.empty() ? "" : opts.args[0];
    int32_t count = 0;
    int64_t total = vrelObjectSize(fs, prefix.c_str(), &count);
    // A total of 0 over no objects is either an empty prefix or a failed listing; the
    // last-error text tells them apart.
    if (total == 0 && count == 0 && !lastError().empty()) return failWithLastError(kService, prefix.empty() ? "du" : "du " + prefix);
    std::cout << total << '\t' << count << '\t' << prefix << '\n' << std::flush;
    return kOk;
}

int doMkdir(OssFileSystem *fs, const Options &opts) {
    int32_t result = vrelCreateDirectory(fs, opts.args[0].c_str());
    return result == 0 ? kOk : failWithLastError(kService, "mkdir " + opts.args[0]);
}

int doExists(OssFileSystem *fs, const Options &opts) {
    int32_t result = vrelExists(fs, opts.args[0].c_str());
    if (result == 1) return kOk;
    if (result == 0) return kAbsent;
    return failWithLastError(kService, "exists " + opts.args[0], "status " + std::to_string(result));
}

int doRemove(OssFileSystem *fs, const Options &opts) {
    const std::string &key = opts.args[0];
    const std::string context = (opts.recursive ? "rm -r " : "rm ") + key;
    if (opts.recursive) {
        if (key.empty()) return fail(kUsage, context, "refusing to delete the whole bucket (empty prefix)");
        int32_t count = 0;
        vrelObjectSize(fs, key.c_str(), &count);
        if (count == 0) {
            if (!lastError().empty()) return failWithLastError(kService, context);
            return fail(kAbsent, context, "no objects under this prefix");
        }
    } else {
        int32_t exists = vrelExists(fs, key.c_str());
        if (exists == 0) return fail(kAbsent, context, "no such object");
        if (exists != 1) return failWithLastError(kService, context, "status " + std::to_string(exists));
    }
    int32_t result = vrelDelete(fs, key.c_str(), opts.recursive ? 1 : 0);
    return result == 0 ? kOk : failWithLastError(statusFor(result), context, "status " + std::to_string(result));
}

// The copy callback carries no user pointer, so the bar it drives lives here.
struct CopyProgress {
    std::optional<ProgressBar> bar;
    std::string label;
    int32_t copied = 0;
};
CopyProgress g_copy;

void onCopyProgress(int32_t /*percent*/, int32_t total) {
    ++g_copy.copied;
    if (!g_copy.bar) g_copy.bar.emplace(g_copy.label, total, ProgressBar::Unit::kObjects);
    g_copy.bar->update(g_copy.copied);
}

int doCopy(OssFileSystem *fs, OssFileSystem *dst, const Options &opts) {
    const std::string &from = opts.args[0];
    const std::string &to = opts.args[1];
    if (!opts.recursive) {
        const std::string context = "cp " + from;
        int32_t result = vrelFileCopy(fs, from.c_str(), dst, to.c_str());
        return result == 0 ? kOk : failWithLastError(statusFor(result), context, "status " + std::to_string(result));
    }
    const std::string context = "cp -r " + from;
    g_copy.label = "cp " + from;
    int32_t result = vrelCopy(fs, from.c_str(), dst, to.c_str(), onCopyProgress);
    if (g_copy.bar) {
        if (result == 0) g_copy.bar->finish();
        g_copy.bar.reset();
    }
    if (result != 0)
        return failWithLastError(kService, context + " (after " + std::to_string(g_copy.copied) + " objects)",
                                 "status " + std::to_string(result));
    if (g_copy.copied == 0) {
        // Nothing copied and a result of 0: either nothing was there or the listing failed.
        if (!lastError().empty()) return failWithLastError(kService, context);
        return fail(kAbsent, context, "no objects under this prefix");
    }
    return kOk;
}

struct CommandRule {
    const char *name;
    size_t min_args, max_args;
    bool recursive, long_list, compress, dst_bucket;
};

constexpr CommandRule kRules[] = {
    {"put", 2, 2, false, false, true, false},   {"get", 2, 2, false, false, false, false},
    {"cat", 1, 1, false, false, false, false},  {"ls", 0, 1, false, true, false, false},
    {"du", 0, 1, false, false, false, false},   {"mkdir", 1, 1, false, false, false, false},
    {"exists", 1, 1, false, false, false, false}, {"rm", 1, 1, true, false, false, false},
    {"cp", 2, 2, true, false, false, true},
};

}  // namespace

int statusFor(int32_t code) { return code == 404 ? kAbsent : kService; }

int fail(int status, std::string_view context, std::string_view text) {
    ProgressBar::breakLine();
    std::cerr << "vrel: " << redact(context) << ": " << redact(text) << "\n";
    return status;
}

int failWithLastError(int status, std::string_view context, std::string_view fallback) {
    std::string text = lastError();
    if (text.empty()) text = fallback.empty() ? "failed" : std::string(fallback);
    return fail(status, context, text);
}

int runCommand(const Options &opts) {
    const CommandRule *rule = nullptr;
    for (const CommandRule &r : kRules)
        if (opts.command == r.name) rule = &r;
    if (!rule) {
        std::cerr << "vrel: unknown command '" << redact(opts.command) << "' (see vrel --help)\n";
        return kUsage;
    }
    auto misuse = [&](const std::string &text) {
        std::cerr << "vrel " << rule->name << ": " << redact(text) << " (see vrel " << rule->name << " --help)\n";
        return kUsage;
    };
    if (opts.args.size() < rule->min_args || opts.args.size() > rule->max_args)
        return misuse(opts.args.size() < rule->min_args ? "missing arguments" : "too many arguments");
    if (opts.recursive && !rule->recursive) return misuse("-r does not apply here");
    if (opts.long_list && !rule->long_list) return misuse("-l does not apply here");
    if (opts.compress_set && !rule->compress) return misuse("--compress applies to put only");
    if (opts.have_dst_bucket && !rule->dst_bucket) return misuse("--dst-bucket applies to cp only");
    bool keyed = opts.command != "ls" && opts.command != "du" && !(opts.command == "rm" && opts.recursive) &&
                 !(opts.command == "cp" && opts.recursive);
    if (keyed) {
        size_t key_index = opts.command == "put" ? 1 : 0;
        if (opts.args[key_index].empty()) return misuse("the key must not be empty");
        if (opts.command == "cp" && opts.args[1].empty()) return misuse("the key must not be empty");
    }

    if (opts.retries_set) vrelSetRetryTimes(opts.retries);
    if (opts.interval_set) vrelSetRetryInterval(opts.retry_interval);

    FsHandle fs;
    if (int status = openFs(opts, opts.bucket, fs); status != kOk) return status;
    const std::string &cmd = opts.command;
    if (cmd == "put") return doPut(fs.get(), opts);
    if (cmd == "get") return doGet(fs.get(), opts, false);
    if (cmd == "cat") return doGet(fs.get(), opts, true);
    if (cmd == "ls") return doList(fs.get(), opts);
    if (cmd == "du") return doDu(fs.get(), opts);
    if (cmd == "mkdir") return doMkdir(fs.get(), opts);
    if (cmd == "exists") return doExists(fs.get(), opts);
    if (cmd == "rm") return doRemove(fs.get(), opts);
    // cp: the destination is the same file system unless another bucket is named.
    FsHandle dst;
    if (opts.have_dst_bucket) {
        if (int status = openFs(opts, opts.dst_bucket, dst); status != kOk) return status;
    }
    return doCopy(fs.get(), opts.have_dst_bucket ? dst.get() : fs.get(), opts);
}

}  // namespace vrel::tool
