// Object storage of the local server: one sorted map of keys per bucket, kept in memory
// or, with a data directory, also written to disk one file per object (atomically).
#ifndef VREL_OSS_SERVER_STORE_H
#define VREL_OSS_SERVER_STORE_H

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vrel::server {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct ObjectMeta {
    std::string contentType;
    Pairs userMeta;            // x-oss-meta-* names lower-cased, values as sent
    std::string etag;          // "\"" + upper-case hex MD5 + "\""
    uint64_t crc = 0;          // CRC-64/ECMA of the whole object
    uint64_t size = 0;
    std::time_t mtime = 0;
};

// An object file opened for reading; closed with the last holder.
struct OpenFile {
    explicit OpenFile(int fd) : fd(fd) {}
    ~OpenFile();
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;
    const int fd;
};

// A piece of an object's data: shared with the store in memory mode, an open file in
// disk mode, so large answers are neither copied nor held in memory.
struct ObjectData {
    std::shared_ptr<const std::string> bytes;   // memory mode
    std::shared_ptr<const OpenFile> file;        // disk mode
    uint64_t offset = 0;                         // in bytes, or in the file
    uint64_t length = 0;
};

// Hands the bytes [from, to) of the piece to `take` in slices of at most 1 MiB, until
// it returns false (then false). Throws StoreError when the file cannot be read.
bool forEachSlice(const ObjectData &data, uint64_t from, uint64_t to,
                  const std::function<bool(const char *, size_t)> &take);

class Bucket;

// A PUT being written to disk: a temp file that becomes the object at commit(), or is
// removed when the upload is dropped. The metadata known from the request head is
// written first; what the body decides (ETag, CRC, size) is filled in at commit.
class Upload {
public:
    ~Upload();
    Upload(const Upload &) = delete;
    Upload &operator=(const Upload &) = delete;
    void write(const char *p, size_t n);         // throws StoreError
    void commit(ObjectMeta meta);                // throws StoreError; the old object then stays

private:
    friend class Bucket;
    Upload(Bucket &bucket, std::string key, std::string temp, int fd, size_t headerSize);
    Bucket &bucket_;
    std::string key_, temp_;
    int fd_;
    size_t headerSize_;
    bool done_ = false;
};

struct ListedObject {
    std::string key;
    ObjectMeta meta;
};

struct StoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Bucket {
public:
    Bucket(std::string name, std::string dir);   // dir empty: memory only
    const std::string &name() const { return name_; }

    // Loads what the directory holds; leftovers of interrupted writes are removed.
    // Returns a line per file that could not be read (the file is left alone).
    std::vector<std::string> load();

    std::optional<ObjectMeta> head(const std::string &key) const;
    // Metadata and the bytes [first, first + length) (clipped to the object).
    std::optional<std::pair<ObjectMeta, ObjectData>> read(const std::string &key, uint64_t first,
                                                          uint64_t length) const;
    // Throws StoreError when the disk write fails; the old object then stays.
    void put(const std::string &key, ObjectMeta meta, std::shared_ptr<const std::string> data);
    // Disk mode: an upload of key with the content type and user metadata of `head`;
    // nullptr in memory mode. Throws StoreError.
    std::unique_ptr<Upload> beginUpload(const std::string &key, const ObjectMeta &head);
    bool onDisk() const { return !dir_.empty(); }
    bool remove(const std::string &key);
    // Keys > marker starting with prefix, in byte order, calling visit until it says stop.
    template <class Visit>
    void scan(const std::string &prefix, const std::string &marker, Visit visit) const {
        std::shared_lock lock(mutex_);
        auto it = marker < prefix ? objects_.lower_bound(prefix) : objects_.upper_bound(marker);
        for (; it != objects_.end(); ++it) {
            if (it->first.compare(0, prefix.size(), prefix) != 0) break;
            if (!visit(it->first, it->second.meta)) break;
        }
    }

private:
    friend class Upload;
    void install(const std::string &key, ObjectMeta meta, const std::string &temp, uint64_t dataOffset);
    struct Entry {
        ObjectMeta meta;
        std::shared_ptr<const std::string> data;   // memory mode
        std::string file;                          // disk mode
        uint64_t dataOffset = 0;                   // where the bytes start in the file
    };
    std::string fileFor(const std::string &key) const;
    std::string name_;
    std::string dir_;
    mutable std::shared_mutex mutex_;
    std::map<std::string, Entry> objects_;
};

class Store {
public:
    // Buckets live under dataDir/NAME when dataDir is set.
    Store(const std::vector<std::string> &buckets, const std::string &dataDir);
    std::vector<std::string> load();
    Bucket *find(const std::string &name);

private:
    std::map<std::string, std::unique_ptr<Bucket>> buckets_;
};

}  // namespace vrel::server

#endif
