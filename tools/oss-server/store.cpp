// Memory and disk storage of objects. On disk every object is one file named by the
// SHA-256 of its key (so no key, "../../etc" included, can name a path of its own), holding
// a short text header (key and metadata, percent-encoded) and then the bytes. Files are
// written to a temp name, synced and renamed, so a crash never leaves half an object.
#include "store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

#include "wire/chars.h"
#include "wire/decimal.h"
#include "wire/digest.h"
#include "wire/text.h"

namespace vrel::server {
namespace {

// Looks up objects through a per-bucket map held in memory in both modes, so after load() a disk
// file is opened only to get its bytes. A write to disk passes from beginUpload() through write()
// to commit(), which hands the finished file to install(); a memory write goes straight into the
// map. Readers share the bucket's mutex and changes take it exclusively, so metadata and bytes are
// always seen as a matching pair. In disk mode load() has to come first, since it creates the
// directories and rebuilds the maps from the file headers.
constexpr std::string_view kMagic = "vrel-oss-object 1\n";

// The 32-byte digest gives 64 hex characters, a length load() relies on when it recognises object
// files.
std::string sha256Hex(std::string_view bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &size, EVP_sha256(), nullptr);
    return wire::hexLower({reinterpret_cast<const char *>(out), size});
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    // Hands the descriptor to the caller; the -1 left behind makes the destructor do nothing.
    int release() { int f = fd_; fd_ = -1; return f; }

private:
    int fd_;
};

// Fills all n bytes or fails: short reads are continued and interrupted ones retried. pread leaves
// the file position alone, so several holders of one OpenFile can read at the same time.
bool preadAll(int fd, char *p, size_t n, uint64_t offset) {
    while (n > 0) {
        ssize_t r = ::pread(fd, p, n, static_cast<off_t>(offset));
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // End of file before n bytes arrived means the file is shorter than its metadata says,
        // which counts as a failure.
        if (r == 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
        offset += static_cast<uint64_t>(r);
    }
    return true;
}

// A rename or unlink changes the directory, which syncing the file itself does not cover.
void syncDir(const std::string &dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

std::string enc(std::string_view s) { return wire::percentEncode(s, false); }

// Numbers are written 20 wide, so the header of an upload can be written before its body
// and rewritten in place once the body has decided them.
std::string fixedWidth(unsigned long long n) {
    char buf[24];
    // The largest 64-bit value, 18446744073709551615, has exactly 20 digits, so no value is ever
    // wider than the padding; 5 becomes nineteen zeros and a 5.
    std::snprintf(buf, sizeof buf, "%020llu", n);
    return buf;
}

std::string fixedWidth(long long n) {
    char buf[24];
    // The sign counts towards the 20 characters, so a negative time takes as much room as a
    // positive one.
    std::snprintf(buf, sizeof buf, "%020lld", n);
    return buf;
}

// The length depends only on the key, content type, user metadata and ETag length, which is what
// lets commit() overwrite the header in place. Percent-encoding keeps spaces and newlines out of
// the values, so readHeader() can split on them and take the first blank line as the end.
std::string headerText(const std::string &key, const ObjectMeta &m) {
    std::string h(kMagic);
    h += "key " + enc(key) + "\n";
    h += "content-type " + enc(m.contentType) + "\n";
    h += "etag " + enc(m.etag) + "\n";
    h += "crc " + fixedWidth(static_cast<unsigned long long>(m.crc)) + "\n";
    h += "size " + fixedWidth(static_cast<unsigned long long>(m.size)) + "\n";
    h += "mtime " + fixedWidth(static_cast<long long>(m.mtime)) + "\n";
    for (const auto &[name, value] : m.userMeta) h += "meta " + enc(name) + " " + enc(value) + "\n";
    h += "\n";
    return h;
}

template <class T>
bool parseNumber(std::string_view s, T &out) {
    return vrel::wire::parseDecimal(s, out);
}

// Reads the header of an object file: its key, metadata and where the bytes start.
bool readHeader(int fd, std::string &key, ObjectMeta &meta, uint64_t &dataOffset) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return false;
    std::string head;
    char buf[4096];
    uint64_t at = 0;
    size_t end = std::string::npos;
    while ((end = head.find("\n\n")) == std::string::npos) {
        // Stops a file without a blank line from being read whole into memory: past 1 MiB it is no
        // header.
        if (head.size() > (1u << 20)) return false;
        ssize_t r = ::pread(fd, buf, sizeof buf, static_cast<off_t>(at));
        if (r <= 0) return false;
        head.append(buf, static_cast<size_t>(r));
        at += static_cast<uint64_t>(r);
    }
    if (head.compare(0, kMagic.size(), kMagic) != 0) return false;
    // Keeps the first newline of the blank line, so every line in the text ends in one and the
    // search for it below cannot fail. With nothing after the magic line, end is 17 and the magic
    // 18 long, giving an empty text.
    std::string_view text(head.data() + kMagic.size(), end + 1 - kMagic.size());
    bool haveKey = false, haveSize = false;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        size_t sp = line.find(' ');
        if (sp == std::string_view::npos) return false;
        std::string_view field = line.substr(0, sp), value = line.substr(sp + 1);
        if (field == "meta") {
            size_t sp2 = value.find(' ');
            if (sp2 == std::string_view::npos) return false;
            auto n = wire::percentDecode(value.substr(0, sp2));
            auto v = wire::percentDecode(value.substr(sp2 + 1));
            if (!n || !v) return false;
            // Appended rather than looked up, so repeated names and their order survive a reload.
            meta.userMeta.emplace_back(*n, *v);
            continue;
        }
        if (field == "crc" || field == "size" || field == "mtime") {
            uint64_t n = 0;
            long long t = 0;
            if (field == "mtime" ? !parseNumber(value, t) : !parseNumber(value, n)) return false;
            if (field == "crc") meta.crc = n;
            if (field == "size") { meta.size = n; haveSize = true; }
            if (field == "mtime") meta.mtime = static_cast<std::time_t>(t);
            continue;
        }
        auto v = wire::percentDecode(value);
        if (!v) return false;
        if (field == "key") { key = *v; haveKey = true; }
        else if (field == "content-type") meta.contentType = *v;
        else if (field == "etag") meta.etag = *v;
    }
    dataOffset = end + 2;
    // The file length must match exactly: a 200-byte header with size 50 needs a 250-byte file, so
    // a truncated or overlong one is rejected.
    return haveKey && haveSize &&
           static_cast<uint64_t>(st.st_size) == dataOffset + meta.size;
}

}  // namespace

Bucket::Bucket(std::string name, std::string dir) : name_(std::move(name)), dir_(std::move(dir)) {}

std::string Bucket::fileFor(const std::string &key) const {
    return dir_ + "/" + sha256Hex(key) + ".obj";
}

std::vector<std::string> Bucket::load() {
    std::vector<std::string> problems;
    if (dir_.empty()) return problems;
    // Creates only the last directory of the path, so its parent must already exist.
    if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST)
        throw StoreError("cannot create the bucket directory " + dir_ + ": " + std::strerror(errno));
    // Closed however the scan ends: a key or path that cannot be allocated throws.
    std::unique_ptr<DIR, int (*)(DIR *)> d(::opendir(dir_.c_str()), ::closedir);
    if (!d) throw StoreError("cannot read the bucket directory " + dir_ + ": " + std::strerror(errno));
    std::unique_lock lock(mutex_);
    while (dirent *e = ::readdir(d.get())) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir_ + "/" + name;
        // Every temp file goes, whoever made it, so load() must not run while an upload to this
        // directory is in progress.
        if (name.rfind(".tmp-", 0) == 0) {   // an interrupted write
            ::unlink(path.c_str());
            continue;
        }
        // 64 hex digits plus ".obj" make 68 characters; files with other names are passed over
        // without being reported.
        if (name.size() != 68 || name.compare(64, 4, ".obj") != 0) continue;
        Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        Entry entry;
        std::string key;
        // Besides a readable header, the key inside must hash back to this file name; otherwise a
        // renamed or copied file could stand in for another object, and later writes of that key
        // would go to a different path.
        if (fd.get() < 0 || !readHeader(fd.get(), key, entry.meta, entry.dataOffset) ||
            fileFor(key) != path) {
            problems.push_back("skipped unreadable object file " + path);
            continue;
        }
        entry.file = path;
        objects_[key] = std::move(entry);
    }
    return problems;
}

std::optional<ObjectMeta> Bucket::head(const std::string &key) const {
    std::shared_lock lock(mutex_);
    auto it = objects_.find(key);
    if (it == objects_.end()) return std::nullopt;
    return it->second.meta;
}

std::optional<std::pair<ObjectMeta, ObjectData>> Bucket::read(const std::string &key, uint64_t first,
                                                              uint64_t length) const {
    ObjectMeta meta;
    ObjectData data;
    int raw = -1;
    uint64_t dataOffset = 0;
    {
        std::shared_lock lock(mutex_);
        auto it = objects_.find(key);
        if (it == objects_.end()) return std::nullopt;
        meta = it->second.meta;
        // Clamping first before the subtraction keeps it from wrapping. For a 10-byte object,
        // first 8 and length 5 become 8 and 2, while first 12 becomes 10 with length 0.
        first = std::min(first, meta.size);
        length = std::min(length, meta.size - first);
        if (it->second.data) {
            // The shared pointer keeps these bytes alive for the reader even if the object is
            // replaced or removed meanwhile.
            data.bytes = it->second.data;
            data.offset = first;
            data.length = length;
            return std::make_pair(std::move(meta), std::move(data));
        }
        // Opened under the lock: a rename replacing the file also waits for the lock, so
        // the descriptor holds exactly the bytes this metadata describes.
        raw = ::open(it->second.file.c_str(), O_RDONLY | O_CLOEXEC);
        dataOffset = it->second.dataOffset;
    }
    if (raw < 0) throw StoreError("cannot open an object file");
    data.file = std::make_shared<const OpenFile>(raw);
    // The caller's offset counts from the object's first byte, so the header is skipped here.
    data.offset = dataOffset + first;
    data.length = length;
    return std::make_pair(std::move(meta), std::move(data));
}

void Bucket::put(const std::string &key, ObjectMeta meta, std::shared_ptr<const std::string> data) {
    if (dir_.empty()) {
        Entry entry;
        entry.meta = std::move(meta);
        entry.data = std::move(data);
        // Taken only once the entry is built, so readers wait just for the map update.
        std::unique_lock lock(mutex_);
        objects_[key] = std::move(entry);
        return;
    }
    // The metadata is copied here because commit() still needs it. If a later step throws, the
    // upload's destructor removes the temp file.
    auto upload = beginUpload(key, meta);
    upload->write(data->data(), data->size());
    upload->commit(std::move(meta));
}

std::unique_ptr<Upload> Bucket::beginUpload(const std::string &key, const ObjectMeta &head) {
    if (dir_.empty()) return nullptr;
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    ObjectMeta placeholder;
    placeholder.contentType = head.contentType;
    placeholder.userMeta = head.userMeta;
    // Has the same 34 characters as a real ETag, quotes included, so the header keeps its length
    // when commit() fills in the true value.
    placeholder.etag = "\"" + std::string(32, '0') + "\"";
    std::string header = headerText(key, placeholder);
    std::string temp = dir_ + "/.tmp-" + std::to_string(rng());
    // O_EXCL makes a clash of random names fail instead of overwriting another upload's file.
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) throw StoreError("cannot create an object file");
    if (!wire::writeAll(fd.get(), header.data(), header.size())) {
        ::unlink(temp.c_str());
        throw StoreError("cannot write an object file");
    }
    return std::unique_ptr<Upload>(new Upload(*this, key, std::move(temp), fd.release(), header.size()));
}

// The rename and the map update share one exclusive lock, so read() cannot open the new file with
// the old metadata. The directory is synced after the lock is released, so readers do not wait for
// it.
void Bucket::install(const std::string &key, ObjectMeta meta, const std::string &temp, uint64_t dataOffset) {
    Entry entry;
    entry.meta = std::move(meta);
    entry.file = fileFor(key);
    entry.dataOffset = dataOffset;
    {
        std::unique_lock lock(mutex_);
        if (::rename(temp.c_str(), entry.file.c_str()) != 0) throw StoreError("cannot rename an object file");
        objects_[key] = std::move(entry);
    }
    syncDir(dir_);
}

Upload::Upload(Bucket &bucket, std::string key, std::string temp, int fd, size_t headerSize)
    : bucket_(bucket), key_(std::move(key)), temp_(std::move(temp)), fd_(fd), headerSize_(headerSize) {}

// Without a finished commit() the temp file is removed, whether the upload was abandoned or a step
// threw.
Upload::~Upload() {
    if (fd_ >= 0) ::close(fd_);
    if (!done_) ::unlink(temp_.c_str());
}

void Upload::write(const char *p, size_t n) {
    // Continues at the file position, which beginUpload() left just after the header.
    if (!wire::writeAll(fd_, p, n)) throw StoreError("cannot write an object file");
}

// The content type and user metadata must be those given to beginUpload(), or the header length
// differs and the commit fails. meta.size must equal the bytes written, or readHeader() rejects
// the file at the next load.
void Upload::commit(ObjectMeta meta) {
    std::string header = headerText(key_, meta);
    bool ok = header.size() == headerSize_ &&
              ::pwrite(fd_, header.data(), header.size(), 0) == static_cast<ssize_t>(header.size()) &&
              ::fsync(fd_) == 0;
    if (::close(fd_) != 0) ok = false;
    // Cleared even when close fails, so the destructor does not close the same number again.
    fd_ = -1;
    if (!ok) throw StoreError("cannot write an object file");
    bucket_.install(key_, std::move(meta), temp_, headerSize_);
    done_ = true;
}

OpenFile::~OpenFile() { ::close(fd); }

// Positions are relative to the piece, and `to` must not exceed data.length, as it is not clipped
// here. A range of 2.5 MiB gives slices of 1, 1 and 0.5 MiB. In disk mode one buffer is reused, so
// `take` must not keep the pointer after it returns.
bool forEachSlice(const ObjectData &data, uint64_t from, uint64_t to,
                  const std::function<bool(const char *, size_t)> &take) {
    constexpr uint64_t kSlice = 1u << 20;
    if (data.bytes) {
        for (uint64_t at = from; at < to; at += kSlice)
            if (!take(data.bytes->data() + data.offset + at, static_cast<size_t>(std::min(kSlice, to - at))))
                return false;
        return true;
    }
    if (!data.file || from >= to) return true;
    std::string buf(static_cast<size_t>(std::min(kSlice, to - from)), '\0');
    for (uint64_t at = from; at < to; at += kSlice) {
        size_t n = static_cast<size_t>(std::min(kSlice, to - at));
        if (!preadAll(data.file->fd, buf.data(), n, data.offset + at)) throw StoreError("cannot read an object file");
        if (!take(buf.data(), n)) return false;
    }
    return true;
}

bool Bucket::remove(const std::string &key) {
    std::unique_lock lock(mutex_);
    auto it = objects_.find(key);
    if (it == objects_.end()) return false;
    if (!it->second.file.empty()) {
        // Unlinking before the erase means a failure leaves the object listed and readable; a file
        // already gone counts as removed.
        if (::unlink(it->second.file.c_str()) != 0 && errno != ENOENT)
            throw StoreError("cannot remove an object file");
    }
    objects_.erase(it);
    lock.unlock();
    if (!dir_.empty()) syncDir(dir_);
    return true;
}

Store::Store(const std::vector<std::string> &buckets, const std::string &dataDir) {
    for (const auto &b : buckets)
        buckets_.emplace(b, std::make_unique<Bucket>(b, dataDir.empty() ? "" : dataDir + "/" + b));
}

std::vector<std::string> Store::load() {
    std::vector<std::string> problems;
    for (auto &[name, bucket] : buckets_) {
        auto p = bucket->load();
        problems.insert(problems.end(), p.begin(), p.end());
    }
    return problems;
}

// The map does not change after construction, so this needs no lock and the pointer stays valid as
// long as the Store.
Bucket *Store::find(const std::string &name) {
    auto it = buckets_.find(name);
    return it == buckets_.end() ? nullptr : it->second.get();
}

}  // namespace vrel::server
