// Reading files of the bucket for the mount: what an object holds (its container header,
// learnt from one ranged request) and the decoded bytes, kept in a bounded cache of chunks
// that gives way least recently used first.
#ifndef VREL_MOUNT_CONTENT_H
#define VREL_MOUNT_CONTENT_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vrel.h"

namespace vrel::mount {

// What an object holds, as its first bytes tell.
// The time and mode a file was stored with as user metadata, by the mount or the vrel
// tool (the same items, the same texts); -1 where it holds none.
struct StoredAttributes {
    int64_t mtimeNs = -1;
    int32_t mode = -1;  // permission bits only
};

// Reads them from a stat's metadata.
StoredAttributes storedAttributesOf(const VrelFileStatEx &stat);

// Gives a write-mode file the items to store: false with the library's text when one is
// refused.
bool attachStoredAttributes(OssFile *file, const StoredAttributes &attributes);

struct Header {
    enum class Kind { kStored, kCompressed, kNotContainer };
    Kind kind = Kind::kStored;
    // False for a file the mount stored with compression: the library may have stored it
    // as it is (bytes that do not compress), and a read whole at offset 0 decodes either.
    bool kindKnown = true;
    int64_t length = 0;   // decoded length; the stored size of an object that is no container
    int64_t stored = -1;  // the stored size this was learnt for; -1 when not known
    int64_t mtime = 0;    // last-modified time the service gave; 0 when not known
    std::string etag;     // the service's tag of the version; empty when not known
    StoredAttributes attributes;  // the time and mode stored with it, where there are any
};

// A failure of a call, as an errno and the text to log (the library's message).
struct Failure {
    int error = 0;
    std::string message;
    explicit operator bool() const { return error != 0; }
};

// What the object key is, from one vrelStatFile on fs: its header, or the failure (the
// library's message; ENOENT for an absent object).
Failure statHeader(OssFileSystem *fs, const std::string &key, Header &found);

// Reads the piece [at, at + want) of a stored file through reader, one ranged request of
// the version the handle keeps to, into into; got receives the count. A piece that comes
// short (the object is cut) fails with EIO.
Failure readAt(OssFile *reader, int64_t at, uint8_t *into, uint32_t want, uint32_t &got);

// Whether the library handle reader, which has read already, keeps to the version
// expected (an ETag; empty: any): a handle opened after the object was replaced reads the
// new version, whose bytes must not join those of the old one.
Failure checkVersion(OssFile *reader, const std::string &expected);

class ReadAhead;

class Content {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr uint32_t kChunk = 4u << 20;

    // ahead (may be nullptr) reads stored files ahead of their reader.
    Content(OssFileSystem *fs, uint64_t cacheBytes, ReadAhead *ahead);
    ~Content();
    Content(const Content &) = delete;
    Content &operator=(const Content &) = delete;

    // The header of key, from the cache while the stored size the listing shows is the
    // one it was learnt for, else from the service.
    Failure header(const std::string &key, int64_t stored, Header &out);
    // Asks the service again about a file, unless it is held whole in the cache since
    // less than age; when the object is another version than the one known, everything
    // cached of it is forgotten and changed is set. same is set when the object is known
    // to be the version read before: held whole within age, or of the tag known.
    Failure revalidate(const std::string &key, Clock::duration age, bool &changed, bool &same);
    // Records the header of a file the mount has just stored.
    void remember(const std::string &key, const Header &header);
    // The version (ETag) of key whose bytes the cache holds; empty when not known.
    std::string versionOf(const std::string &key) const;
    // Whether the header of key is known for an object of the stored size the listing
    // shows (-1: any), so that header() asks nothing.
    bool knows(const std::string &key, int64_t stored) const;
    // Records the header of key and its whole decoded bytes, fetched just now elsewhere
    // (files of at most one chunk): an open within the listing's lifetime then reads
    // them without a request.
    Failure adopt(const std::string &key, const Header &header, std::string_view bytes);

    // Copies the bytes [offset, offset + size) of the decoded file, cut at its end, into
    // out; count receives how many.
    Failure read(const std::string &key, const Header &header, int64_t offset, size_t size,
                 uint8_t *out, size_t &count);
    // The cached bytes from offset to at most size, within the one chunk offset is in:
    // at and count. They stay put until the next call of this cache.
    Failure view(const std::string &key, const Header &header, int64_t offset, size_t size, const uint8_t *&at,
                 size_t &count);

    // What is known of from (its header) becomes what is known of to, as after a copy
    // inside the service; to's own is forgotten.
    void rename(const std::string &from, const std::string &to);
    // Forgets everything about key: header, cached bytes, open reader.
    void forget(const std::string &key);

    uint64_t cachedBytes() const { return cached_; }

private:
    // Chunk memory is the process's own, or a slot shared with the read-ahead worker,
    // which goes back to it.
    struct Release {
        ReadAhead *slots = nullptr;
        void operator()(uint8_t *p) const;
    };
    using Memory = std::unique_ptr<uint8_t[], Release>;
    // Bytes left uninitialised until fetched into: a chunk is written whole right away.
    struct Bytes {
        Memory data;
        size_t size = 0;
        size_t capacity = 0;
        explicit Bytes(size_t n) : data(new uint8_t[n], Release{}), size(n), capacity(n) {}
        Bytes(Memory memory, size_t n, size_t room) : data(std::move(memory)), size(n), capacity(room) {}
    };
    // Room for a whole chunk, which every chunk memory has.
    static constexpr size_t kChunkRoom = kChunk + 1;
    struct Chunk {
        std::string key;
        uint32_t index;
        Bytes bytes;
    };
    using ChunkList = std::list<Chunk>;
    struct FileState {
        bool haveHeader = false;
        Header header;
        std::map<uint32_t, ChunkList::iterator> chunks;
        std::vector<uint64_t> hashes;  // fingerprints of chunks that left the cache; 0: none
        OssFile *reader = nullptr;     // a stored file read in order
        Clock::time_point fetched{};   // when the first cached chunk was fetched
        uint64_t stream = 0;           // the read-ahead's stream of this file; 0: none
        int64_t streamAt = 0;          // where the stream's next piece starts
        bool streamNamed = false;      // the worker was told the stream's key
        std::vector<uint32_t> inFlight;  // chunks asked of the stream, not answered yet
        Failure ahead;                 // a chunk read ahead failed: the reader gets this
        uint32_t aheadFailedAt = 0;    // at this chunk and after
    };

    // Gives take the decoded bytes of [offset, offset + size), cut at the file's end, a
    // piece per chunk, fetching what is not cached; only the first piece when firstOnly.
    Failure pieces(const std::string &key, const Header &header, int64_t offset, size_t size, bool firstOnly,
                   const std::function<void(const uint8_t *, size_t)> &take);
    // The errno of a failed read, told by asking what the object is now.
    Failure classify(const std::string &key, Failure failure);
    Failure fetchChunk(const std::string &key, FileState &state, uint32_t index);
    Failure fetchStored(const std::string &key, FileState &state, uint32_t index);
    Failure fetchCompressed(const std::string &key, FileState &state, uint32_t index);
    // Checks the chunk against the one fetched before (an object replaced between two
    // fetches must not be spliced) and caches it.
    Failure keep(const std::string &key, FileState &state, uint32_t index, Bytes bytes);
    void dropChunks(FileState &state);
    // Memory for n bytes: whole-chunk memory comes from the spares when there are any,
    // since fresh memory costs a page fault per page on first touch.
    Bytes take(size_t n);
    void giveBack(Bytes &bytes);
    void closeReader(FileState &state);
    // The chunk through the read-ahead worker; false in served when it is not running.
    Failure fetchAhead(const std::string &key, FileState &state, uint32_t index, bool &served);
    // Asks the stream for the chunks up to kAhead beyond index, as slots allow.
    void topUp(const std::string &key, FileState &state, uint32_t index);
    // Takes the oldest answer of the worker in; false when the worker is gone.
    bool pump();
    void endStream(FileState &state);
    // The worker is gone or late: no stream goes on.
    void lostWorker();
    void evict();
    void evictLast();

    OssFileSystem *fs_;
    uint64_t limit_;
    uint64_t cached_ = 0;
    ChunkList lru_;  // most recently used first
    std::vector<Memory> spare_;  // whole-chunk memory, kept for reuse
    ReadAhead *ahead_;
    uint64_t lastStream_ = 0;
    std::map<uint64_t, std::string> streams_;  // the key each open stream reads
    std::map<std::string, FileState, std::less<>> files_;
};

}  // namespace vrel::mount

#endif
