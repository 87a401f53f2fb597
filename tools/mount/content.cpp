// Fetching and caching decoded files. A stored file is read through one library handle in
// order, chunk after chunk, as it is consumed; a compressed file decodes only whole, so it
// is fetched whole and cut into chunks. Chunks beyond the cache's size give way least
// recently used first, and a chunk fetched again must equal the first fetch.
#include "content.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>

#include "compression.h"
#include "errors.h"
#include "handles.h"
#include "read_ahead.h"

namespace vrel::mount {
namespace {

// Serves byte ranges of stored objects from a cache of chunks. read() and view() go through
// pieces(), which finds each chunk in the cache or has fetchChunk() bring it, from the read-ahead
// worker, the file's own reader or a whole decode. Fetched chunks enter through keep(), which
// checks them against an earlier fetch and evicts. files_ holds the state of each key, lru_ the
// chunks of all files in order of use, and streams_ the key behind each read-ahead stream;
// forget() takes a key out of all three.
std::string lastError() { return vrelGetLastError(); }

// Callers clear the library's error text before the call they report on, so the message cannot
// come from an earlier failure. A status of 0 is passed where the library call gave none.
Failure failureFromLibrary(int32_t status, std::string_view fallback) {
    std::string message = lastError();
    if (message.empty()) message = fallback;
    return Failure{errnoFor(status), message};
}

// A fingerprint of a chunk, to tell a second fetch from the first. Four independent
// lanes of 64-bit multiply-rotate keep it at memory speed; it guards against a replaced
// object, not against an adversary.
uint64_t hashOf(const uint8_t *data, size_t size) {
    constexpr uint64_t kPrime = 0x9E3779B185EBCA87ull;
    // The size seeds the first lane, so that length takes part in the fingerprint as well as
    // content.
    uint64_t lane[4] = {size, 0x243F6A8885A308D3ull, 0x13198A2E03707344ull, 0xA4093822299F31D0ull};
    size_t at = 0;
    // Whole blocks of 32 bytes go through the lanes, the rest byte by byte: 70 bytes make two
    // blocks and six single steps.
    for (; at + 32 <= size; at += 32) {
        for (int i = 0; i < 4; ++i) {
            uint64_t word;
            // Copied rather than read through a cast pointer, since data need not be aligned for
            // 64-bit words.
            std::memcpy(&word, data + at + 8 * i, 8);
            lane[i] = std::rotl((lane[i] ^ word) * kPrime, 31);
        }
    }
    uint64_t h = lane[0] ^ std::rotl(lane[1], 7) ^ std::rotl(lane[2], 13) ^ std::rotl(lane[3], 19);
    for (; at < size; ++at) h = (h ^ data[at]) * kPrime;
    h ^= h >> 29;
    // 0 marks a chunk without a fingerprint in FileState::hashes, so a real one must not be 0.
    return h == 0 ? 1 : h;
}

}  // namespace

Failure statHeader(OssFileSystem *fs, const std::string &key, Header &found) {
    VrelFileStatEx ex{};
    vrelResetError();
    const int32_t status = vrelStatFileEx(fs, key.c_str(), &ex);
    // Taken before the release below, as the items belong to ex. The zeroed start of ex means a
    // stat that fills in nothing shows no items here.
    found.attributes = storedAttributesOf(ex);
    vrelFreeFileStatEx(&ex);
    const VrelFileStat &st = ex.stat;
    if (status != 0) return failureFromLibrary(status, "cannot tell what the object is");
    if (st.exists == 0) return Failure{ENOENT, "the object is gone"};
    found.stored = static_cast<int64_t>(st.stored_size);
    found.mtime = st.mtime;
    found.etag = st.etag;
    if (vrel::tool::compressionMethod(st.method) == nullptr)
        found.kind = Header::Kind::kNotContainer;
    else
        found.kind = vrel::tool::compresses(st.method) ? Header::Kind::kCompressed : Header::Kind::kStored;
    // What is no container has no declared length, so its size on the service stands in.
    found.length = found.kind == Header::Kind::kNotContainer ? found.stored : static_cast<int64_t>(st.length);
    return {};
}

Failure readAt(OssFile *reader, int64_t at, uint8_t *into, uint32_t want, uint32_t &got) {
    got = 0;
    vrelResetError();
    if (int32_t status = vrelReadAt(reader, static_cast<uint64_t>(at), into, want, &got); status != 0)
        return failureFromLibrary(status, "the object could not be read");
    // A short read is a failure, not an end of file: callers ask only for bytes that the header
    // says exist.
    if (got == want) return {};
    return Failure{EIO, "the object holds fewer bytes than its header declares (cut or replaced)"};
}

Failure checkVersion(OssFile *reader, const std::string &expected) {
    if (expected.empty()) return {};
    char etag[VREL_ETAG_SIZE] = {};
    vrelResetError();
    if (int32_t status = vrelFileEtag(reader, etag, sizeof etag); status != 0)
        return failureFromLibrary(status, "cannot tell the version read");
    // The check needs both versions. When either side has no etag the read is accepted.
    if (etag[0] != '\0' && expected != etag)
        return Failure{EIO, "the object was replaced while it was read; open it again"};
    return {};
}

void Content::Release::operator()(uint8_t *p) const {
    // A chunk's memory is either a read-ahead slot, which goes back to its owner, or an array of
    // its own. Because cached chunks may sit in slots, the ReadAhead must outlive this Content.
    if (slots != nullptr)
        slots->giveSlot(p);
    else
        delete[] p;
}

Content::Content(OssFileSystem *fs, uint64_t cacheBytes, ReadAhead *ahead)
    : fs_(fs), limit_(cacheBytes), ahead_(ahead) {}

Content::~Content() {
    // Streams and readers are ended in place; forget() would erase from the map being walked. The
    // chunks go with the members.
    for (auto &[key, state] : files_) {
        endStream(state);
        closeReader(state);
    }
}

// stored is the object's size as the caller knows it, negative when it does not. A cached header
// is used unless both sizes are known and differ; otherwise the service is asked. out is written
// only on success.
Failure Content::header(const std::string &key, int64_t stored, Header &out) {
    FileState &state = files_[key];
    if (state.haveHeader && (stored < 0 || state.header.stored < 0 || state.header.stored == stored)) {
        if (state.header.stored < 0) state.header.stored = stored;
        out = state.header;
        return {};
    }
    if (state.haveHeader) forget(key);  // the object changed since

    Header found;
    if (Failure failure = statHeader(fs_, key, found)) return failure;
    // Looked up anew, since forget() may have erased the entry that state refers to.
    FileState &again = files_[key];
    again.haveHeader = true;
    again.header = found;
    out = found;
    return {};
}

Failure Content::classify(const std::string &key, Failure failure) {
    // A read gives no status: what the object is now tells an absent or refused one
    // from a failure of the service. The read's own message is the one kept.
    if (failure.error != EIO) return failure;
    Header now;
    // Example: a read fails with EIO because the object was deleted; the stat answers ENOENT,
    // which replaces the number. When the stat succeeds, EIO stays.
    if (Failure again = statHeader(fs_, key, now)) failure.error = again.error;
    return failure;
}

// Asks the service whether the cached version still stands. With changed and same both false,
// either nothing was known of the key or no difference was found but no etag could confirm it. A
// failed stat drops all that is cached for the key.
Failure Content::revalidate(const std::string &key, Clock::duration age, bool &changed, bool &same) {
    changed = false;
    same = false;
    auto it = files_.find(key);
    if (it == files_.end() || !it->second.haveHeader) return {};
    FileState &state = it->second;
    // A file held whole, fetched within age, reads as that one version.
    const auto whole = static_cast<size_t>((state.header.length + kChunk - 1) / kChunk);
    if (state.chunks.size() == whole && Clock::now() - state.fetched < age) {
        same = true;
        return {};
    }
    Header now;
    if (Failure failure = statHeader(fs_, key, now)) {
        forget(key);
        return failure;
    }
    const Header &known = state.header;
    // Each property is compared only as far as it was known before. While the kind is unknown,
    // only an object that is no container counts as a change.
    changed = now.length != known.length || (known.kindKnown ? now.kind != known.kind : now.kind == Header::Kind::kNotContainer) ||
              (known.stored >= 0 && now.stored != known.stored) ||
              (!known.etag.empty() && now.etag != known.etag);
    same = !changed && !known.etag.empty() && now.etag == known.etag;
    if (changed) {
        // This destroys the entry behind state and known, so neither may be used afterwards.
        remember(key, now);
    } else {
        // The chunks stay, and the header takes up what it lacked, such as the etag that later
        // fetches are checked against. The length was just found equal.
        state.header.kind = now.kind;
        state.header.kindKnown = true;
        state.header.etag = now.etag;
        state.header.stored = now.stored;
        state.header.mtime = now.mtime;
        state.header.attributes = now.attributes;
    }
    return {};
}

void Content::remember(const std::string &key, const Header &header) {
    // The old entry goes first, with its chunks, fingerprints, reader and stream, so nothing of
    // the former version mixes with the new. header must therefore not refer to that entry.
    forget(key);
    FileState &state = files_[key];
    state.haveHeader = true;
    state.header = header;
}

std::string Content::versionOf(const std::string &key) const {
    auto it = files_.find(key);
    return it != files_.end() && it->second.haveHeader ? it->second.header.etag : std::string();
}

// The test header() makes before it answers from the cache, but without a request and without
// creating an entry.
bool Content::knows(const std::string &key, int64_t stored) const {
    auto it = files_.find(key);
    if (it == files_.end() || !it->second.haveHeader) return false;
    const Header &header = it->second.header;
    return stored < 0 || header.stored < 0 || header.stored == stored;
}

// Takes in a file whose bytes the caller already holds, which spares the fetch. Only a file that
// fits in one chunk is accepted, as it is kept as chunk 0.
Failure Content::adopt(const std::string &key, const Header &header, std::string_view bytes) {
    if (header.kind == Header::Kind::kNotContainer || bytes.size() != static_cast<size_t>(header.length) ||
        bytes.size() > kChunk)
        return Failure{EIO, "the bytes fetched do not match the file's header"};
    remember(key, header);
    FileState &state = files_[key];
    state.fetched = Clock::now();
    // An empty file is complete with no chunks, which is also how revalidate() counts it.
    if (bytes.empty()) return {};
    Bytes piece = take(bytes.size());
    std::memcpy(piece.data.get(), bytes.data(), bytes.size());
    return keep(key, state, 0, std::move(piece));
}

Failure Content::read(const std::string &key, const Header &header, int64_t offset, size_t size,
                      uint8_t *out, size_t &count) {
    count = 0;
    // count grows with each piece, so after a failure it tells how many bytes were copied before
    // it.
    return pieces(key, header, offset, size, false, [&](const uint8_t *at, size_t n) {
        std::memcpy(out + count, at, n);
        count += n;
    });
}

Failure Content::view(const std::string &key, const Header &header, int64_t offset, size_t size,
                      const uint8_t *&at, size_t &count) {
    at = nullptr;
    count = 0;
    // Stops after one piece, so count may be less than size even before the end of the file. The
    // pointer leads into the cache itself and holds only until a later call drops or evicts that
    // chunk.
    return pieces(key, header, offset, size, true, [&](const uint8_t *piece, size_t n) {
        at = piece;
        count = n;
    });
}

Failure Content::pieces(const std::string &key, const Header &header, int64_t offset, size_t size, bool firstOnly,
                        const std::function<void(const uint8_t *, size_t)> &take) {
    // At or past the end nothing is delivered and no failure given, whatever the kind of the
    // object.
    if (offset >= header.length || size == 0) return {};
    if (header.kind == Header::Kind::kNotContainer)
        return Failure{EIO, "the library reads only the containers it writes (Invalid storage file by vrel)"};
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
                // forget() destroys the entry behind state, so the loop cannot go on from here. It
                // also closes a reader that may be bound to the wrong version.
                forget(key);
                return classify(key, failure);
            }
            found = state.chunks.find(index);
            if (found == state.chunks.end()) return Failure{EIO, "the cache lost a chunk it had just fetched"};
        }
        ChunkList::iterator chunk = found->second;
        // splice moves the list node without copying it, so the iterators held in the chunks maps
        // stay valid.
        lru_.splice(lru_.begin(), lru_, chunk);
        // For offset kChunk + 10 the index is 1 and within is 10.
        const int64_t within = offset - int64_t{index} * kChunk;
        const int64_t n = std::min<int64_t>(end - offset, static_cast<int64_t>(chunk->bytes.size) - within);
        if (n <= 0) return Failure{EIO, "a chunk is shorter than the file's length"};
        take(chunk->bytes.data.get() + within, static_cast<size_t>(n));
        offset += n;
        // The worker reads on while this reader is answered; the chunk just used, first
        // in line, is not the one that gives way for it.
        if (state.stream != 0) topUp(key, state, index);
        if (firstOnly) break;
    }
    return {};
}

Failure Content::fetchChunk(const std::string &key, FileState &state, uint32_t index) {
    // Set before the first chunk is fetched, so revalidate() never takes the chunks for younger
    // than they are.
    if (state.chunks.empty()) state.fetched = Clock::now();
    return state.header.kind == Header::Kind::kCompressed ? fetchCompressed(key, state, index)
                                                          : fetchStored(key, state, index);
}

Failure Content::fetchStored(const std::string &key, FileState &state, uint32_t index) {
    bool served = false;
    // served decides, not the failure: when it is false the read-ahead did not deal with the
    // chunk, and the file's own reader takes over.
    if (Failure failure = fetchAhead(key, state, index, served); served) return failure;
    // One handle per file reads each chunk where it lies, nothing before it, all of the
    // version the handle's first request met.
    const bool fresh = state.reader == nullptr;
    if (fresh) {
        vrelResetError();
        state.reader = vrelOpenFileEx(fs_, key.c_str(), 0, 0);
        if (state.reader == nullptr) return failureFromLibrary(0, "cannot open the object");
    }
    const int64_t at = int64_t{index} * kChunk;
    // The last chunk ends with the file and may be shorter than kChunk.
    const auto want = static_cast<uint32_t>(std::min<int64_t>(kChunk, state.header.length - at));
    Bytes bytes = take(want);
    uint32_t got = 0;
    if (Failure failure = readAt(state.reader, at, bytes.data.get(), want, got)) return failure;
    // Once per handle is enough, and only after a read, because the first request is what fixes
    // the version. On a mismatch pieces() forgets the key, which closes the handle.
    if (fresh)
        if (Failure failure = checkVersion(state.reader, state.header.etag)) return failure;
    return keep(key, state, index, std::move(bytes));
}

Failure Content::fetchCompressed(const std::string &key, FileState &state, uint32_t index) {
    const int64_t length = state.header.length;
    std::unique_ptr<Bytes> whole;
    try {
        whole = std::make_unique<Bytes>(static_cast<size_t>(length));
    } catch (const std::bad_alloc &) {
        // A file too large to decode in memory becomes an error of this one read instead of an
        // exception leaving the cache.
        return Failure{ENOMEM, "not enough memory to decode " + std::to_string(length) + " bytes"};
    }
    vrelResetError();
    vrel::tool::ReadFile file(vrelOpenFileEx(fs_, key.c_str(), 0, 0));
    if (file.get() == nullptr) return failureFromLibrary(0, "cannot open the object");
    int32_t n = vrelRead(file.get(), whole->data.get(), static_cast<uint32_t>(length));
    if (n < 0) return failureFromLibrary(0, "the object could not be read");
    // Before the length is compared, so that a replaced object is reported as replaced and not as
    // cut.
    if (Failure failure = checkVersion(file.get(), state.header.etag)) return failure;
    if (n != length)
        return failureFromLibrary(0, "the object decoded to " + std::to_string(n) + " bytes, not " +
                                         std::to_string(length) + " (cut or replaced)");
    // Cached so that the wanted chunk and those after it are the most recently used, and
    // the ones before it the first to give way.
    const auto count = static_cast<uint32_t>((length + kChunk - 1) / kChunk);
    auto slice = [&](uint32_t i) {
        const size_t from = size_t{i} * kChunk;
        Bytes piece = take(std::min<size_t>(kChunk, whole->size - from));
        std::memcpy(piece.data.get(), whole->data.get() + from, piece.size);
        return piece;
    };
    for (uint32_t i = 0; i < index; ++i)
        if (Failure failure = keep(key, state, i, slice(i))) return failure;
    // With five chunks and index 2 the order of keeping is 0, 1, 4, 3, 2, which leaves 2 the most
    // recent, then 3 and 4. The wanted chunk comes last and so survives when the file is larger
    // than the cache. The test before the decrement lets the unsigned i reach 0 without wrapping.
    for (uint32_t i = count; i-- > index;)
        if (Failure failure = keep(key, state, i, slice(i))) return failure;
    return {};
}

Failure Content::keep(const std::string &key, FileState &state, uint32_t index, Bytes bytes) {
    // A chunk fetched a second time must be the one fetched first: compared with the
    // cached bytes while they are here, else with the fingerprint taken when they left.
    bool same = true;
    if (auto old = state.chunks.find(index); old != state.chunks.end()) {
        const Bytes &before = old->second->bytes;
        same = before.size == bytes.size && std::memcmp(before.data.get(), bytes.data.get(), bytes.size) == 0;
        // cached_ is the sum of the sizes in lru_ and is lowered before giveBack(), which uses it
        // to decide whether the buffer still fits in the budget.
        cached_ -= before.size;
        giveBack(old->second->bytes);
        lru_.erase(old->second);
        state.chunks.erase(old);
    } else if (index < state.hashes.size() && state.hashes[index] != 0) {
        same = state.hashes[index] == hashOf(bytes.data.get(), bytes.size);
    }
    if (!same) return Failure{EIO, "the object changed on the service while it was read; open it again"};
    cached_ += bytes.size;
    lru_.push_front(Chunk{key, index, std::move(bytes)});
    state.chunks[index] = lru_.begin();
    // The new chunk is at the front and evict() leaves at least one, so it is still cached on
    // return; pieces() looks it up right after.
    evict();
    return {};
}

void Content::evict() {
    while (cached_ > limit_ && lru_.size() > 1) evictLast();
}

void Content::evictLast() {
    {
        Chunk &victim = lru_.back();
        auto file = files_.find(victim.key);
        if (file != files_.end()) {
            FileState &state = file->second;
            state.chunks.erase(victim.index);
            if (state.hashes.size() <= victim.index) state.hashes.resize(victim.index + 1, 0);
            // The fingerprint outlives the bytes, so that keep() can still recognise a changed
            // object when the chunk is fetched again. Callers make sure that lru_ is not empty.
            state.hashes[victim.index] = hashOf(victim.bytes.data.get(), victim.bytes.size);
        }
        cached_ -= victim.bytes.size;
        giveBack(victim.bytes);
        lru_.pop_back();
    }
}

void Content::dropChunks(FileState &state) {
    for (auto &[index, chunk] : state.chunks) {
        cached_ -= chunk->bytes.size;
        giveBack(chunk->bytes);
        lru_.erase(chunk);
    }
    state.chunks.clear();
    // Fingerprints go too: the next fetch may rightly bring another version.
    state.hashes.clear();
}

Content::Bytes Content::take(size_t n) {
    // Only sizes above half of kChunkRoom get a full buffer that can be reused; smaller pieces get
    // their exact size, so small files do not hold mostly empty buffers. A spare still holds old
    // bytes, and the caller must fill all n.
    if (n > kChunkRoom / 2 && n <= kChunkRoom) {
        if (!spare_.empty()) {
            Memory memory = std::move(spare_.back());
            spare_.pop_back();
            return Bytes(std::move(memory), n, kChunkRoom);
        }
        return Bytes(Memory(new uint8_t[kChunkRoom], Release{}), n, kChunkRoom);
    }
    return Bytes(n);
}

// Example with a limit of four rooms: with one spare and two rooms cached, this buffer makes four
// and is kept; with two spares it would make five, and it is left to be freed with its chunk.
void Content::giveBack(Bytes &bytes) {
    // A slot goes back to the read-ahead as its chunk is dropped.
    if (bytes.data.get_deleter().slots != nullptr) return;
    // Spares and cached chunks together stay within the cache's size.
    if (bytes.capacity == kChunkRoom && (spare_.size() + 1) * kChunkRoom + cached_ <= limit_)
        spare_.push_back(std::move(bytes.data));
}

void Content::closeReader(FileState &state) {
    if (state.reader != nullptr) vrelCloseFile(state.reader);
    state.reader = nullptr;
}

void Content::rename(const std::string &from, const std::string &to) {
    forget(to);
    auto it = files_.find(from);
    if (it == files_.end()) return;
    const bool known = it->second.haveHeader;
    // Copied, because forget() below destroys the entry. Only the header moves to the new key;
    // chunks, reader and stream are tied to the old one and are dropped.
    const Header header = it->second.header;
    forget(from);
    if (known) remember(to, header);
}

// Any FileState reference for key is dead after this. The chunks are dropped first because lru_
// can only be cleaned through the iterators the entry holds.
void Content::forget(const std::string &key) {
    auto it = files_.find(key);
    if (it == files_.end()) return;
    dropChunks(it->second);
    endStream(it->second);
    closeReader(it->second);
    files_.erase(it);
}

Failure Content::fetchAhead(const std::string &key, FileState &state, uint32_t index, bool &served) {
    served = false;
    if (ahead_ == nullptr || !ahead_->usable()) return {};
    auto asked = [&] { return std::find(state.inFlight.begin(), state.inFlight.end(), index) != state.inFlight.end(); };
    // A failure met ahead of the reader waits in state.ahead until the reader gets to that chunk,
    // so the good chunks before it are still delivered.
    auto failedHere = [&] { return state.ahead && index >= state.aheadFailedAt; };
    if (failedHere()) {
        served = true;
        // Handed out once and cleared, so that a later read tries again.
        return std::exchange(state.ahead, Failure{});
    }
    // A stream reads on in order from where it started: a chunk behind it, or beyond
    // what it reads ahead, starts a new one there.
    const int64_t start = int64_t{index} * kChunk;
    if (!asked() &&
        (state.stream == 0 || state.streamAt > start || start > state.streamAt + int64_t{ReadAhead::kAhead} * kChunk)) {
        endStream(state);
        state.ahead = Failure{};
        // A new number for each stream lets pump() drop late answers to an ended one. Counting up
        // first keeps 0 free to mean no stream.
        state.stream = ++lastStream_;
        state.streamAt = start;
        state.streamNamed = false;
        streams_[state.stream] = key;
    }
    topUp(key, state, index);
    if (!asked()) {
        // No slot to be had, or the worker went: the chunk is read here.
        endStream(state);
        return {};
    }
    served = true;
    // An answer may be for an earlier chunk or another file. Each one is cached as it comes, until
    // the wanted chunk is there.
    while (state.chunks.find(index) == state.chunks.end()) {
        if (failedHere()) return std::exchange(state.ahead, Failure{});
        if (!pump()) {
            // The worker is gone, so the caller reads the chunk through its own handle instead of
            // failing.
            served = false;
            return {};
        }
    }
    return {};
}

void Content::topUp(const std::string &key, FileState &state, uint32_t index) {
    const int64_t length = state.header.length;
    // No further ahead than the cache holds beside the chunk being read: a chunk fetched
    // ahead and evicted before it is read would be fetched again from the start.
    const int64_t room = static_cast<int64_t>(limit_ / kChunk) - 1;
    const int64_t ahead = std::clamp<int64_t>(room, 0, ReadAhead::kAhead);
    // With a cache of four chunks room is 3; if kAhead allows that many, a reader at chunk 10 has
    // chunks 10 to 13 asked for.
    const int64_t through = std::min<int64_t>(length, (int64_t{index} + 1 + ahead) * kChunk);
    while (state.stream != 0 && state.streamAt < through) {
        uint8_t *slot = ahead_->takeSlot();
        // Every slot not asked for holds a cached chunk: the least recently used gives way.
        while (slot == nullptr && lru_.size() > 1) {
            evictLast();
            slot = ahead_->takeSlot();
        }
        // No failure: fetchAhead() sees that its chunk was not asked for and has it read directly.
        if (slot == nullptr) return;
        const int64_t at = state.streamAt;
        const auto want = static_cast<uint32_t>(std::min<int64_t>(kChunk, length - at));
        if (!ahead_->ask(state.stream, key, state.header.etag, at, want, !state.streamNamed, slot)) {
            lostWorker();
            return;
        }
        state.streamNamed = true;
        state.inFlight.push_back(static_cast<uint32_t>(at / kChunk));
        // streamAt is the first byte not yet asked for, so each chunk is asked for once per
        // stream.
        state.streamAt += want;
    }
}

// Takes one answer from the worker and files it. true means an answer was handled, even if it was
// dropped or carried a failure; false means the worker is lost.
bool Content::pump() {
    ReadAhead::Answer answer;
    if (!ahead_->next(answer)) {
        lostWorker();
        return false;
    }
    // Owned from here on, so that each early return gives the slot back.
    Memory memory(answer.slot, Release{ahead_});
    auto stream = streams_.find(answer.stream);
    if (stream == streams_.end()) return true;
    // A copy, since endStream() erases the entry that holds the name.
    const std::string key = stream->second;
    auto file = files_.find(key);
    if (file == files_.end()) {
        streams_.erase(stream);
        return true;
    }
    FileState &state = file->second;
    const auto index = static_cast<uint32_t>(answer.offset / kChunk);
    std::erase(state.inFlight, index);
    const auto want = static_cast<size_t>(std::min<int64_t>(kChunk, state.header.length - answer.offset));
    Failure failure = answer.failure;
    if (!failure && answer.got != want) failure = Failure{EIO, "the read-ahead delivered a piece of the wrong size"};
    if (!failure) failure = keep(key, state, index, Bytes(std::move(memory), want, kChunkRoom));
    if (failure) {
        // Only the first failure is kept, with the chunk it belongs to.
        if (!state.ahead) {
            state.ahead = failure;
            state.aheadFailedAt = index;
        }
        endStream(state);
    } else if (answer.offset + static_cast<int64_t>(want) == state.header.length) {
        // The last piece of the file has come, so nothing remains to be asked of this stream.
        endStream(state);
    }
    return true;
}

// A recorded failure in state.ahead is left for the reader. ahead_ needs no null test, because
// only fetchAhead() starts a stream, and only with a read-ahead present.
void Content::endStream(FileState &state) {
    if (state.stream == 0) return;
    ahead_->close(state.stream);
    streams_.erase(state.stream);
    state.stream = 0;
    state.streamAt = 0;
    state.inFlight.clear();
}

// Resets the streams of all files, not just the one being read, so that no reader waits for an
// answer that will not come. Chunks already cached stay.
void Content::lostWorker() {
    for (const auto &[stream, key] : streams_) {
        // A worker that is only late closes the streams when it reads on.
        ahead_->close(stream);
        if (auto file = files_.find(key); file != files_.end()) {
            file->second.stream = 0;
            file->second.streamAt = 0;
            file->second.inFlight.clear();
        }
    }
    // Cleared after the loop; endStream() is not used above because it would erase from streams_
    // while it is walked.
    streams_.clear();
}

}  // namespace vrel::mount
