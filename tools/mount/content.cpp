// Fetching and caching decoded files. A stored file is read through one library handle in
// order, chunk after chunk, as it is consumed; a compressed file decodes only whole, so it
// is fetched whole and cut into chunks. Chunks beyond the cache's size give way least
// recently used first, and a chunk fetched again must equal the first fetch.
#include "content.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>

#include "errors.h"

namespace vrel::mount {
namespace {

constexpr int32_t kHeaderSize = 8;

std::string lastError() { return vrelGetLastError(); }

Failure failureFromLibrary(int32_t status, std::string_view fallback) {
    std::string message = lastError();
    if (message.empty()) message = fallback;
    return Failure{errnoFor(status, message), message};
}

uint64_t hashOf(const std::vector<uint8_t> &bytes) {
    uint64_t h = std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
    return h == 0 ? 1 : h;
}

// A read-mode handle, closed on every path.
class ReadHandle {
public:
    explicit ReadHandle(OssFile *file) : file_(file) {}
    ~ReadHandle() {
        if (file_ != nullptr) vrelCloseFile(file_);
    }
    ReadHandle(const ReadHandle &) = delete;
    ReadHandle &operator=(const ReadHandle &) = delete;
    OssFile *get() const { return file_; }
    OssFile *release() {
        OssFile *f = file_;
        file_ = nullptr;
        return f;
    }

private:
    OssFile *file_;
};

}  // namespace

Content::Content(OssFileSystem *fs, uint64_t cacheBytes) : fs_(fs), limit_(cacheBytes) {}

Content::~Content() {
    for (auto &[key, state] : files_) closeReader(state);
}

Failure Content::header(const std::string &key, int64_t stored, Header &out) {
    FileState &state = files_[key];
    if (state.haveHeader && (stored < 0 || state.header.stored < 0 || state.header.stored == stored)) {
        if (state.header.stored < 0) state.header.stored = stored;
        out = state.header;
        return {};
    }
    if (state.haveHeader) forget(key);  // the object changed since

    Header found;
    found.stored = stored;
    if (stored == 0) {
        // An empty object is no container; it reads as what it is, an empty file.
        found.kind = Header::Kind::kNotContainer;
        found.length = 0;
    } else {
        // One byte is enough to learn the method: a stored container delivers it, a
        // compressed one refuses the small room and names its decoded length, anything
        // else is refused as no container. The fetch is the header and one byte.
        vrelResetError();
        ReadHandle file(vrelOpenFileEx(fs_, key.c_str(), 0, 0));
        if (file.get() == nullptr) return failureFromLibrary(0, "cannot open the object");
        uint8_t one = 0;
        int32_t n = vrelRead(file.get(), &one, 1);
        std::string message = lastError();
        int origin = 0, shown = 0;
        if (n < 0) return failureFromLibrary(0, "the object could not be read");
        if (n == 1) {
            found.kind = Header::Kind::kStored;
            found.length = stored >= kHeaderSize ? stored - kHeaderSize : 0;
        } else if (std::sscanf(message.c_str(), "Input buffer is too short (%d). Origin size is %d", &shown,
                               &origin) == 2 && origin > 0) {
            found.kind = Header::Kind::kCompressed;
            found.length = origin;
        } else if (message.empty() && stored == kHeaderSize) {
            found.kind = Header::Kind::kStored;  // a stored container of an empty file
            found.length = 0;
        } else {
            found.kind = Header::Kind::kNotContainer;
            found.length = stored > 0 ? stored : 0;
        }
    }
    FileState &again = files_[key];
    again.haveHeader = true;
    again.header = found;
    out = found;
    return {};
}

void Content::remember(const std::string &key, const Header &header) {
    forget(key);
    FileState &state = files_[key];
    state.haveHeader = true;
    state.header = header;
}

Failure Content::read(const std::string &key, const Header &header, int64_t offset, size_t size,
                      uint8_t *out, size_t &count) {
    count = 0;
    if (offset >= header.length || size == 0) return {};
    if (header.kind == Header::Kind::kNotContainer)
        return Failure{EIO, "not a file written through libvrel (Invalid storage file by vrel); the library cannot read it"};
    FileState &state = files_[key];
    if (!state.haveHeader) {
        state.haveHeader = true;
        state.header = header;
    }
    const int64_t end = std::min<int64_t>(header.length, offset + static_cast<int64_t>(size));
    while (offset < end) {
        const auto index = static_cast<uint32_t>(offset / kChunk);
        auto found = state.chunks.find(index);
        if (found == state.chunks.end()) {
            if (Failure failure = fetchChunk(key, state, index)) {
                forget(key);
                return failure;
            }
            found = state.chunks.find(index);
            if (found == state.chunks.end()) return Failure{EIO, "the cache lost a chunk it had just fetched"};
        }
        ChunkList::iterator chunk = found->second;
        lru_.splice(lru_.begin(), lru_, chunk);
        const int64_t within = offset - int64_t{index} * kChunk;
        const int64_t take = std::min<int64_t>(end - offset, static_cast<int64_t>(chunk->bytes.size()) - within);
        if (take <= 0) return Failure{EIO, "a chunk is shorter than the file's length"};
        std::memcpy(out + count, chunk->bytes.data() + within, static_cast<size_t>(take));
        count += static_cast<size_t>(take);
        offset += take;
    }
    return {};
}

Failure Content::fetchChunk(const std::string &key, FileState &state, uint32_t index) {
    if (state.chunks.empty()) state.fetched = Clock::now();
    return state.header.kind == Header::Kind::kCompressed ? fetchCompressed(key, state, index)
                                                          : fetchStored(key, state, index);
}

Failure Content::fetchStored(const std::string &key, FileState &state, uint32_t index) {
    const int64_t length = state.header.length;
    const int64_t start = int64_t{index} * kChunk;
    if (state.reader == nullptr || state.readerAt > start) {
        closeReader(state);
        vrelResetError();
        state.reader = vrelOpenFileEx(fs_, key.c_str(), 0, 0);
        if (state.reader == nullptr) return failureFromLibrary(0, "cannot open the object");
        state.readerAt = 0;
    }
    while (state.readerAt <= start) {
        const int64_t at = state.readerAt;
        const auto want = static_cast<uint32_t>(std::min<int64_t>(kChunk, length - at));
        // The last piece asks for one byte more than the file holds, so that a library
        // that knows the declared length can tell when the object ends too early or
        // declares more than the listing shows.
        const bool last = at + want == length;
        std::vector<uint8_t> bytes(want + (last ? 1 : 0));
        uint32_t got = 0;
        while (got < bytes.size()) {
            vrelResetError();
            int32_t n = vrelRead(state.reader, bytes.data() + got, static_cast<uint32_t>(bytes.size()) - got);
            if (n < 0) return failureFromLibrary(0, "the object could not be read");
            if (n == 0) break;
            got += static_cast<uint32_t>(n);
            // At offset 0 one read delivers what the header declares, up to the room
            // given, or refuses an object shorter than that: its count is the answer.
            if (at == 0) break;
        }
        if (got != want) {
            std::string message = lastError();
            if (message.empty())
                message = "the object holds " + std::string(got > want ? "more" : "fewer") +
                          " bytes than its stored size shows (cut or replaced)";
            return Failure{EIO, message};
        }
        bytes.resize(want);
        state.readerAt += want;
        if (Failure failure = keep(key, state, static_cast<uint32_t>(at / kChunk), std::move(bytes)))
            return failure;
        if (last) {
            closeReader(state);
            break;
        }
    }
    return {};
}

Failure Content::fetchCompressed(const std::string &key, FileState &state, uint32_t index) {
    const int64_t length = state.header.length;
    std::vector<uint8_t> whole;
    try {
        whole.resize(static_cast<size_t>(length));
    } catch (const std::bad_alloc &) {
        return Failure{ENOMEM, "not enough memory to decode " + std::to_string(length) + " bytes"};
    }
    vrelResetError();
    ReadHandle file(vrelOpenFileEx(fs_, key.c_str(), 0, 0));
    if (file.get() == nullptr) return failureFromLibrary(0, "cannot open the object");
    int32_t n = vrelRead(file.get(), whole.data(), static_cast<uint32_t>(length));
    if (n < 0) return failureFromLibrary(0, "the object could not be read");
    if (n != length)
        return failureFromLibrary(0, "the object decoded to " + std::to_string(n) + " bytes, not " +
                                         std::to_string(length) + " (cut or replaced)");
    // Cached so that the wanted chunk and those after it are the most recently used, and
    // the ones before it the first to give way.
    const auto count = static_cast<uint32_t>((length + kChunk - 1) / kChunk);
    auto slice = [&](uint32_t i) {
        const size_t from = size_t{i} * kChunk;
        const size_t to = std::min<size_t>(from + kChunk, whole.size());
        return std::vector<uint8_t>(whole.begin() + static_cast<std::ptrdiff_t>(from),
                                    whole.begin() + static_cast<std::ptrdiff_t>(to));
    };
    for (uint32_t i = 0; i < index; ++i)
        if (Failure failure = keep(key, state, i, slice(i))) return failure;
    for (uint32_t i = count; i-- > index;)
        if (Failure failure = keep(key, state, i, slice(i))) return failure;
    return {};
}

Failure Content::keep(const std::string &key, FileState &state, uint32_t index, std::vector<uint8_t> bytes) {
    const uint64_t hash = hashOf(bytes);
    if (state.hashes.size() <= index) state.hashes.resize(index + 1, 0);
    if (state.hashes[index] != 0 && state.hashes[index] != hash)
        return Failure{EIO, "the object changed on the service while it was read; open it again"};
    state.hashes[index] = hash;
    if (auto old = state.chunks.find(index); old != state.chunks.end()) {
        cached_ -= old->second->bytes.size();
        lru_.erase(old->second);
        state.chunks.erase(old);
    }
    cached_ += bytes.size();
    lru_.push_front(Chunk{key, index, std::move(bytes)});
    state.chunks[index] = lru_.begin();
    evict();
    return {};
}

void Content::evict() {
    while (cached_ > limit_ && lru_.size() > 1) {
        Chunk &victim = lru_.back();
        auto file = files_.find(victim.key);
        if (file != files_.end()) file->second.chunks.erase(victim.index);
        cached_ -= victim.bytes.size();
        lru_.pop_back();
    }
}

void Content::dropChunks(FileState &state) {
    for (auto &[index, chunk] : state.chunks) {
        cached_ -= chunk->bytes.size();
        lru_.erase(chunk);
    }
    state.chunks.clear();
    state.hashes.clear();
}

void Content::closeReader(FileState &state) {
    if (state.reader != nullptr) vrelCloseFile(state.reader);
    state.reader = nullptr;
    state.readerAt = 0;
}

void Content::forget(const std::string &key) {
    auto it = files_.find(key);
    if (it == files_.end()) return;
    dropChunks(it->second);
    closeReader(it->second);
    files_.erase(it);
}

void Content::forgetOlderThan(const std::string &key, Clock::duration age) {
    auto it = files_.find(key);
    if (it == files_.end() || (it->second.chunks.empty() && it->second.hashes.empty())) return;
    if (Clock::now() - it->second.fetched < age) return;
    dropChunks(it->second);
    closeReader(it->second);
}

}  // namespace vrel::mount
