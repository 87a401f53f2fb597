// The careful plain-libcurl client the HTTP benchmark measures libvrel against.
#include "careful_client.h"

#include <curl/curl.h>
#include <lz4.h>
#include <strings.h>
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "wire/crc64.h"
#include "wire/signature.h"
#include "wire/text.h"

namespace vrel::bench {
namespace {

// Signs object-storage requests and runs them over one reused libcurl handle, packing and
// unpacking file bodies in a small container of an 8-byte header and a payload. Public operations
// fill an Upload and a Download and pass them to exchange, which performs the request while
// onSend, onBody and onHeader move bytes and collect answer headers in those two structs. The
// caller then judges the status and the Download. Listings run through eachPage, which refills one
// shared text buffer for each page. Since the handle, compression contexts and buffers belong to
// the client, one client can serve only one call at a time.
constexpr size_t kHeader = 8;
constexpr long kSmallReceiveBuffer = 16 * 1024;   // libcurl's default
constexpr long kLargeReceiveBuffer = 256 * 1024;
constexpr long kSmallSendBuffer = 64 * 1024;      // libcurl's default
constexpr long kLargeSendBuffer = 512 * 1024;
constexpr size_t kLargeBody = 1024 * 1024;
constexpr const char *kUserAgent = "User-Agent: libvrel/1.1.0";

// Lets unique_ptr own memory that came from malloc, which must go back through free and not
// delete.
struct FreeDeleter {
    void operator()(uint8_t *p) const { std::free(p); }
};
using Bytes = std::unique_ptr<uint8_t, FreeDeleter>;

// The length goes out lowest byte first, whatever the machine's byte order: 0x00012345 becomes 45
// 23 01 00. It is the size of the uncompressed file, also when the payload is compressed.
void writeHeader(uint8_t *out, int method, uint32_t length) {
    out[0] = 0xD0;
    out[1] = 0xCF;
    out[2] = 1;
    out[3] = static_cast<uint8_t>(method);
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(length >> (8 * i));
}

// Method and length of a container header, or false when it is none.
bool readHeader(const uint8_t *h, int &method, uint32_t &length) {
    // Needs kHeader readable bytes. A method above 2 is refused here, so callers can treat a
    // nonzero method other than 2 as LZ4.
    if (h[0] != 0xD0 || h[1] != 0xCF || h[2] != 1 || h[3] > 2) return false;
    method = h[3];
    length = static_cast<uint32_t>(h[4]) | static_cast<uint32_t>(h[5]) << 8 | static_cast<uint32_t>(h[6]) << 16 |
             static_cast<uint32_t>(h[7]) << 24;
    return true;
}

// Accepts bare digits only, with no sign or space. On false, out may hold a partial value.
bool parseDecimal(std::string_view s, uint64_t &out) {
    // The largest 19-digit number, 9999999999999999999, still fits in 64 bits, so the loop below
    // cannot overflow.
    if (s.empty() || s.size() > 19) return false;
    out = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

// "bytes F-L/T".
bool parseContentRange(std::string_view v, uint64_t &first, uint64_t &last, uint64_t &total) {
    if (v.substr(0, 6) != "bytes ") return false;
    v.remove_prefix(6);
    size_t dash = v.find('-'), slash = v.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
    // For "bytes 0-47/108" the dash is at 1 and the slash at 4, giving first 0, last 47 and total
    // 108. Both ends are inclusive, so last must stay below total. An unknown total written as "*"
    // fails the digit check.
    return parseDecimal(v.substr(0, dash), first) && parseDecimal(v.substr(dash + 1, slash - dash - 1), last) &&
           parseDecimal(v.substr(slash + 1), total) && first <= last && last < total;
}

// The text between open and close after from; moves from past it.
bool element(std::string_view xml, size_t &from, std::string_view open, std::string_view close,
             std::string_view &out) {
    // A plain text search with no nesting: successive calls sharing one position must ask for
    // elements in document order. On false, from and out are left as they were. The result is a
    // view into xml and lives no longer than that text.
    size_t a = xml.find(open, from);
    if (a == std::string_view::npos) return false;
    a += open.size();
    size_t b = xml.find(close, a);
    if (b == std::string_view::npos) return false;
    out = xml.substr(a, b - a);
    from = b + close.size();
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Percent-decodes into a new NUL-terminated text from malloc, or null when malformed.
char *decodeKey(std::string_view s) {
    // Decoding never lengthens the text, so the input size plus the terminator is enough. The
    // caller frees the result.
    char *out = static_cast<char *>(std::malloc(s.size() + 1));
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out[n++] = s[i];
            continue;
        }
        // Both digits must lie inside the text before either is read, and the second is looked at
        // only if the first is valid. "%2F" gives 2 and 15, hence 47, a slash. "%00" is refused
        // because a NUL would cut the resulting C string short.
        int hi = i + 2 < s.size() ? hexValue(s[i + 1]) : -1, lo = hi >= 0 ? hexValue(s[i + 2]) : -1;
        if (lo < 0 || (hi == 0 && lo == 0)) {
            std::free(out);
            return nullptr;
        }
        out[n++] = static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    out[n] = '\0';
    return out;
}

char *copyText(std::string_view s) {
    char *out = static_cast<char *>(std::malloc(s.size() + 1));
    std::memcpy(out, s.data(), s.size());
    out[s.size()] = '\0';
    return out;
}

}  // namespace

// A malloc buffer and its capacity, not the number of bytes in use. Size is 0 whenever the
// allocation failed, so the next user tries again.
struct CarefulClient::Scratch {
    Bytes bytes;
    size_t size = 0;
};

// A request body sent from up to two separate memory areas without joining them first. It does not
// own the areas, which must stay valid until exchange returns. The cursor is never rewound, so
// every request needs a new Upload.
struct CarefulClient::Upload {
    struct Piece {
        const uint8_t *data;
        size_t size;
    };
    Piece pieces[2];
    int count = 0;
    // The cursor: the piece being sent and, in offset, how much of it has gone out.
    int at = 0;
    size_t offset = 0;
    // Running CRC-64 of the bytes handed to libcurl, complete only once the transfer is over.
    uint64_t crc = 0;
    // Becomes the announced body length, so it must equal what onSend will deliver. With no pieces
    // it is 0 and the uninitialized array is not touched.
    size_t total() const {
        size_t t = 0;
        for (int i = 0; i < count; ++i) t += pieces[i].size;
        return t;
    }
};

// Where one answer goes and what was learned from it. The callbacks hold a pointer to it during
// the transfer, and its counters start at zero, so each request takes a fresh one.
struct CarefulClient::Download {
    // Set by exchange, so that route can ask for the Content-Length while the body is still
    // arriving.
    CURL *handle = nullptr;
    // The first headWant bytes go to head; then, once the container header tells the
    // method, a stored payload goes to dest and a compressed one to the client's scratch
    // buffer, grown to Content-Length when it is smaller and kept warm for the next read.
    // text takes a whole answer instead; with neither, the body is dropped.
    uint8_t head[kHeader];
    size_t headWant = 0;
    size_t headGot = 0;
    uint8_t *dest = nullptr;
    // Room at dest for payload alone; the header bytes kept in head do not count. The invariant
    // got <= cap keeps the subtraction in onBody from wrapping.
    size_t cap = 0;
    size_t got = 0;
    bool decideByHeader = false;
    Scratch *scratch = nullptr;
    std::string *text = nullptr;
    bool tooLong = false;
    // When set, crcValue runs over the whole body as received, container header included.
    bool crc = false;
    uint64_t crcValue = 0;
    // Answer headers the client needs.
    bool haveCrcHeader = false;
    uint64_t crcHeader = 0;
    std::string contentRange;
    std::string etag;

    // Called once, when the header is complete and before any payload byte is stored, so dest and
    // cap can still be switched. False makes onBody abort the transfer.
    bool route() {
        int method = 0;
        uint32_t length = 0;
        if (!readHeader(head, method, length)) return false;
        if (method == 0) return true;
        // Stays -1 when the answer carries no length, which the check below turns into a failure.
        curl_off_t size = -1;
        curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size);
        if (size < static_cast<curl_off_t>(kHeader)) return false;
        // Limits the scratch room to what will really arrive. With a capacity of 1000 and a
        // Content-Length of 308, cap becomes 300. Adding the header size before the minimum and
        // taking it off after keeps the unsigned result from going below zero.
        cap = std::min(cap + kHeader, static_cast<size_t>(size)) - kHeader;
        if (scratch->size < cap || !scratch->bytes) {
            // Old contents are dropped, not copied, as nothing of this answer is in them yet. At
            // least one byte is requested because malloc(0) may return null, which would look like
            // a failure.
            scratch->bytes.reset(static_cast<uint8_t *>(std::malloc(cap ? cap : 1)));
            scratch->size = scratch->bytes ? cap : 0;
        }
        dest = scratch->bytes.get();
        return dest != nullptr;
    }
};

namespace {

// libcurl's body callback, called with chunks of arbitrary size. Returning anything other than len
// makes libcurl abort, and exchange then reports -1.
size_t onBody(char *p, size_t s, size_t n, void *user) {
    auto *d = static_cast<CarefulClient::Download *>(user);
    size_t len = s * n;
    // Must come before the routing below, so that the sum covers the header bytes as well as the
    // payload.
    if (d->crc) d->crcValue = wire::crc64(d->crcValue, p, len);
    if (d->text) {
        d->text->append(p, len);
        return len;
    }
    size_t at = 0;
    if (d->headGot < d->headWant) {
        // The header may be split over several chunks. If 5 bytes came first and 100 come now, 3
        // complete the header and the other 97 are payload starting at p + 3.
        at = std::min(len, d->headWant - d->headGot);
        std::memcpy(d->head + d->headGot, p, at);
        d->headGot += at;
        if (d->headGot == d->headWant && d->decideByHeader && !d->route()) return 0;
    }
    if (at == len || !d->dest) return len;
    // More payload than the caller has room for ends the transfer instead of being cut off
    // silently.
    if (len - at > d->cap - d->got) {
        d->tooLong = true;
        return 0;
    }
    std::memcpy(d->dest + d->got, p + at, len - at);
    d->got += len - at;
    return len;
}

size_t onHeader(char *p, size_t s, size_t n, void *user) {
    auto *d = static_cast<CarefulClient::Download *>(user);
    size_t len = s * n;
    // The line is not NUL-terminated and is valid only during this call, so comparisons are
    // bounded by length and values are copied into the Download.
    std::string_view line(p, len);
    auto value = [&line](size_t nameLength) {
        std::string_view v = line.substr(nameLength);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
        return v;
    };
    // Header names are compared without regard to case. The size passed must be the exact length
    // of the name with its colon, since value() skips that many characters.
    auto is = [&line](const char *name, size_t size) { return line.size() > size && strncasecmp(line.data(), name, size) == 0; };
    if (is("x-oss-hash-crc64ecma:", 21)) {
        d->haveCrcHeader = parseDecimal(value(21), d->crcHeader);
    } else if (is("content-range:", 14)) {
        d->contentRange = value(14);
    } else if (is("etag:", 5)) {
        d->etag = value(5);
    }
    return len;
}

// libcurl's request for body bytes. It fills the buffer across piece boundaries, so the container
// header and the start of the file can leave together. Returning 0 means the end of the body.
size_t onSend(char *dest, size_t s, size_t n, void *user) {
    auto *u = static_cast<CarefulClient::Upload *>(user);
    size_t room = s * n, done = 0;
    while (done < room && u->at < u->count) {
        const auto &piece = u->pieces[u->at];
        size_t take = std::min(piece.size - u->offset, room - done);
        std::memcpy(dest + done, piece.data + u->offset, take);
        done += take;
        u->offset += take;
        // An empty piece is passed over here at once with nothing copied, so an empty file sends
        // its header alone.
        if (u->offset == piece.size) {
            ++u->at;
            u->offset = 0;
        }
    }
    u->crc = wire::crc64(u->crc, dest, done);
    return done;
}

}  // namespace

// Record has no destructor and copies share their pointers, so exactly one vector should be
// released this way.
void freeRecords(std::vector<Record> &records) {
    for (Record &r : records) {
        std::free(r.name);
        std::free(r.owner);
    }
    records.clear();
}

CarefulClient::CarefulClient(std::string endpoint, std::string bucket, Credentials key, std::string authority)
    : bucket_(std::move(bucket)), key_(std::move(key)), curl_(curl_easy_init()), zc_(ZSTD_createCCtx()),
      zd_(ZSTD_createDCtx()), scratch_(std::make_unique<Scratch>()), packed_(std::make_unique<Scratch>()) {
    if (!curl_ || !zc_ || !zd_) throw std::runtime_error("careful client: out of memory");
    const std::string tls = "https://";
    base_ = endpoint.rfind(tls, 0) == 0 ? tls + bucket_ + "." + endpoint.substr(tls.size()) + "/"
                                        : endpoint + "/" + bucket_ + "/";
    CURL *h = curl_;
    if (!authority.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, authority.c_str());
    // Keeps libcurl from using signals for timeouts, which is needed in programs with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Without this libcurl would squeeze out "/../" and "/./" in a key, and the path sent would no
    // longer match the one signed.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    // An empty string turns proxies off, including those named in environment variables.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, onSend);
}

// Defined here because Scratch is an incomplete type in the header, and the unique_ptr members
// need its full definition to delete it.
CarefulClient::~CarefulClient() {
    curl_easy_cleanup(curl_);
    ZSTD_freeCCtx(zc_);
    ZSTD_freeDCtx(zd_);
}

// Signs and performs one request, returning the HTTP status, or -1 when the transfer itself
// failed. It appends Date and Authorization to lines, so callers pass a new vector for each
// request.
long CarefulClient::exchange(const char *method, std::string_view key, std::string_view query,
                             const char *subResource, std::vector<std::string> &lines, Upload *up, Download &down) {
    // The signed headers are the ones in lines (name: value); Date and Authorization
    // are added here.
    wire::HeaderList signedHeaders;
    for (const std::string &l : lines) {
        size_t colon = l.find(':');
        // Relies on exactly one space after the colon: the signed value starts two characters past
        // it.
        signedHeaders.emplace_back(l.substr(0, colon), l.substr(colon + 2));
    }
    // Made once and used for both the signature and the header sent; two separate clock readings
    // could differ and void the signature.
    std::string date = wire::httpDate(std::time(nullptr));
    signedHeaders.emplace_back("Date", date);
    wire::HeaderList subs;
    if (subResource) subs.emplace_back(subResource, "");
    std::string toSign = wire::stringToSign(method, signedHeaders, wire::canonicalResource(bucket_, key, subs));
    lines.push_back("Date: " + date);
    lines.push_back("Authorization: " + wire::authorization(key_.id, key_.secret, toSign));
    curl_slist *list = nullptr;
    for (const std::string &l : lines) list = curl_slist_append(list, l.c_str());
    for (const char *l : {kUserAgent, "Expect:", "Accept:"}) list = curl_slist_append(list, l);

    std::string url = base_ + wire::percentEncode(key, true);
    // A subresource is part of the signed resource, while an ordinary query is not. If both are
    // given, only the subresource is sent.
    if (subResource) {
        url += "?";
        url += subResource;
    } else if (!query.empty()) {
        url += "?";
        url.append(query);
    }
    CURL *h = curl_;
    down.handle = h;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &down);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &down);
    // Options persist on the reused handle, so the size is set on every request; otherwise one
    // large read would leave its buffer size to later small ones.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, down.cap >= kLargeBody ? kLargeReceiveBuffer : kSmallReceiveBuffer);
    std::string_view m = method;
    if (up) {
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_READDATA, up);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(up->total()));
        curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, up->total() >= kLargeBody ? kLargeSendBuffer : kSmallSendBuffer);
        // Clears a method name left by an earlier DELETE, so that the upload goes out as PUT.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    } else {
        // Also switches off the upload mode a previous PUT left on the handle. A DELETE is then
        // this same bodiless request under another name.
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m == "GET" ? nullptr : method);
    }
    CURLcode rc = curl_easy_perform(h);
    // The handle outlives the list, so its pointer is cleared before the list is freed.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    long status = -1;
    if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// Starts out as a stored container and replaces it with a compressed one only if that worked and
// is no larger than the file.
bool CarefulClient::flush(std::string_view key, const uint8_t *data, size_t size, int method, int level) {
    Upload up;
    uint8_t header[kHeader];
    up.pieces[0] = {header, kHeader};
    up.pieces[1] = {data, size};
    up.count = 2;
    writeHeader(header, 0, static_cast<uint32_t>(size));
    if (method != 0) {
        // The worst-case compressed size, so the compressor cannot run out of room.
        size_t bound = method == 2 ? ZSTD_compressBound(size) : static_cast<size_t>(LZ4_compressBound(static_cast<int>(size)));
        // The container's room is kept warm from one flush to the next, as the read scratch.
        Scratch &out = *packed_;
        if (out.size < kHeader + bound || !out.bytes) {
            out.bytes.reset(static_cast<uint8_t *>(std::malloc(kHeader + bound)));
            out.size = out.bytes ? kHeader + bound : 0;
            if (!out.bytes) return false;
        }
        uint8_t *container = out.bytes.get();
        size_t packed = 0;
        if (method == 2) {
            size_t r = ZSTD_compressCCtx(zc_, container + kHeader, bound, data, size, level);
            // LZ4 reports failure as 0, so a Zstandard error is mapped to 0 too, and either falls
            // back to the stored form.
            packed = ZSTD_isError(r) ? 0 : r;
        } else {
            packed = static_cast<size_t>(LZ4_compress_default(reinterpret_cast<const char *>(data),
                                                              reinterpret_cast<char *>(container + kHeader),
                                                              static_cast<int>(size), static_cast<int>(bound)));
        }
        // A payload that does not shrink is stored as it is.
        if (packed != 0 && packed <= size) {
            writeHeader(container, method, static_cast<uint32_t>(size));
            // Header and payload now lie next to each other in one buffer, so a single piece
            // replaces the two set above.
            up.pieces[0] = {container, kHeader + packed};
            up.count = 1;
        }
    }
    std::vector<std::string> lines = {"Content-Type: application/octet-stream", "x-oss-meta-author: oss"};
    Download down;
    long status = exchange("PUT", key, {}, nullptr, lines, &up, down);
    return status == 200 && (!down.haveCrcHeader || down.crcHeader == up.crc);
}

int64_t CarefulClient::read(std::string_view key, uint8_t *dest, size_t capacity) {
    Download down;
    down.headWant = kHeader;
    down.dest = dest;
    down.cap = capacity;
    down.decideByHeader = true;
    down.scratch = scratch_.get();
    down.crc = true;
    // Range ends are inclusive: a capacity of 100 asks for bytes 0-107, the 8 header bytes and 100
    // of payload. That is enough for any compressed container flush makes of a file that fits, as
    // its payload is never larger than the file.
    std::vector<std::string> lines = {"Range: bytes=0-" + std::to_string(capacity + kHeader - 1),
                                      "x-oss-range-behavior: standard"};
    long status = exchange("GET", key, {}, nullptr, lines, nullptr, down);
    if (status != 206 && status != 200) return -1;
    uint64_t first = 0, last = 0, total = 0;
    if (status == 206 && !parseContentRange(down.contentRange, first, last, total)) return -1;
    // The service's checksum describes the entire object, so it can be compared only when the
    // answer reached the last byte.
    bool whole = status == 200 || last + 1 == total;
    if (whole && down.haveCrcHeader && down.crcHeader != down.crcValue) return -1;
    int method = 0;
    uint32_t length = 0;
    // The count is tested first because head is uninitialized until the bytes arrive.
    if (down.headGot < kHeader || !readHeader(down.head, method, length)) return -1;
    if (method == 0) {
        // A stored file may be longer than dest: with capacity 100 and length 250 the first 100
        // bytes are delivered. A file of 60 yields 60, and fewer bytes received than promised is a
        // failure.
        size_t count = std::min<size_t>(capacity, length);
        return down.got >= count ? static_cast<int64_t>(count) : -1;
    }
    // Compressed data is decoded in one go, so the whole file has to fit.
    if (length > capacity) return -1;
    if (method == 2) {
        // For compressed answers route has pointed down.dest at the scratch buffer, so source and
        // target are different memory.
        size_t r = ZSTD_decompressDCtx(zd_, dest, capacity, down.dest, down.got);
        return !ZSTD_isError(r) && r == length ? static_cast<int64_t>(length) : -1;
    }
    int r = LZ4_decompress_safe(reinterpret_cast<const char *>(down.dest), reinterpret_cast<char *>(dest),
                                static_cast<int>(down.got), static_cast<int>(capacity));
    return r >= 0 && static_cast<uint32_t>(r) == length ? static_cast<int64_t>(length) : -1;
}

bool CarefulClient::readPieces(std::string_view key, uint8_t *dest, size_t total, size_t piece) {
    std::string etag;
    size_t done = 0;
    uint64_t at = 0;  // object offset of the next byte
    while (done < total) {
        size_t want = std::min(piece, total - done);
        Download down;
        down.dest = dest + done;
        down.cap = want;
        std::vector<std::string> lines;
        uint64_t last = at + want - 1;
        if (done == 0) {
            down.headWant = kHeader;
            // With total 100 and piece 40 the ranges are 0-47, 48-87 and 88-107. Only the first is
            // longer by the header, which goes to head and leaves want as the payload count.
            last += kHeader;
        } else if (!etag.empty()) {
            lines.push_back("If-Match: " + etag);
        }
        lines.push_back("Range: bytes=" + std::to_string(at) + "-" + std::to_string(last));
        lines.push_back("x-oss-range-behavior: standard");
        long status = exchange("GET", key, {}, nullptr, lines, nullptr, down);
        // A 200 would carry the object from its beginning, not the requested part, so only 206
        // will do. A changed object fails the If-Match condition and ends here as well.
        if (status != 206 || down.got != want) return false;
        if (done == 0) {
            int method = 0;
            uint32_t length = 0;
            // Compressed containers cannot be read by offset, so only stored ones pass. The first
            // piece is already in dest by now, so dest may be modified even when the result is
            // false.
            if (!readHeader(down.head, method, length) || method != 0 || length < total) return false;
            etag = down.etag;
        }
        at = last + 1;
        done += want;
    }
    return true;
}

int CarefulClient::exists(std::string_view key) {
    Download down;
    std::vector<std::string> lines;
    // Asks for the object's ACL so that its contents are not transferred; the answer's body is
    // dropped.
    long status = exchange("GET", key, {}, "acl", lines, nullptr, down);
    return status == 200 ? 1 : status == 404 ? 0 : -1;
}

bool CarefulClient::createDirectory(std::string_view key) {
    std::string marker(key);
    // The emptiness test must come first, as back() on an empty string is undefined.
    if (marker.empty() || marker.back() != '/') marker += '/';
    return putEmpty(marker);
}

bool CarefulClient::putEmpty(std::string_view key) {
    // No pieces are set, so the request announces and sends a body of length 0.
    Upload up;
    Download down;
    std::vector<std::string> lines = {"Content-Type: application/octet-stream"};
    return exchange("PUT", key, {}, nullptr, lines, &up, down) == 200;
}

bool CarefulClient::remove(std::string_view key) {
    Download down;
    std::vector<std::string> lines;
    long status = exchange("DELETE", key, {}, nullptr, lines, nullptr, down);
    return status >= 200 && status <= 299;
}

bool CarefulClient::listPage(std::string_view prefix, std::string_view marker, std::string &body) {
    // The service returns keys percent-encoded because of encoding-type=url, which decodeKey
    // undoes. The marker is held decoded and encoded again here.
    std::string query = "prefix=" + wire::percentEncode(prefix, false) + "&marker=" +
                        wire::percentEncode(marker, false) + "&max-keys=999&encoding-type=url";
    body.clear();
    Download down;
    down.text = &body;
    std::vector<std::string> lines;
    return exchange("GET", {}, query, nullptr, lines, nullptr, down) == 200;
}

namespace {

// The page's truncation flag and decoded next marker.
bool pageEnd(std::string_view xml, bool &truncated, std::string &marker) {
    size_t at = 0;
    std::string_view flag;
    if (!element(xml, at, "<IsTruncated>", "</IsTruncated>", flag)) return false;
    truncated = flag == "true";
    if (!truncated) return true;
    std::string_view next;
    size_t from = at;
    if (!element(xml, from, "<NextMarker>", "</NextMarker>", next)) return false;
    char *decoded = decodeKey(next);
    if (!decoded) return false;
    marker = decoded;
    std::free(decoded);
    // An empty marker would start the listing again from the first page, so it counts as a broken
    // answer.
    return !marker.empty();
}

}  // namespace

bool CarefulClient::eachPage(std::string_view prefix,
                             const std::function<bool(std::string_view, const std::string &)> &onPage) {
    std::string marker;
    for (;;) {
        if (!listPage(prefix, marker, text_)) return false;
        // A view into text_, which the next fetch overwrites. onPage must copy whatever it wants
        // to keep.
        std::string_view xml = text_;
        bool truncated = false;
        std::string next;
        if (!pageEnd(xml, truncated, next) || !onPage(xml, marker)) return false;
        if (!truncated) return true;
        marker = std::move(next);
    }
}

// Appends to out, which should start empty, because the order check compares with its last entry.
// On false the records gathered so far remain, and the caller still has to release them with
// freeRecords.
bool CarefulClient::list(std::string_view prefix, std::vector<Record> &out) {
    return eachPage(prefix, [&](std::string_view xml, const std::string &marker) {
        size_t at = 0;
        std::string_view key, size, owner;
        while ((at = xml.find("<Contents>", at)) != std::string_view::npos) {
            if (!element(xml, at, "<Key>", "</Key>", key) || !element(xml, at, "<Size>", "</Size>", size) ||
                !element(xml, at, "<DisplayName>", "</DisplayName>", owner))
                return false;
            Record r;
            uint64_t bytes = 0;
            r.name = decodeKey(key);
            if (!r.name || !parseDecimal(size, bytes)) {
                std::free(r.name);
                return false;
            }
            // Keys outside the prefix, or not after the one before, are a broken page.
            const char *before = out.empty() ? marker.c_str() : out.back().name;
            if (std::strncmp(r.name, prefix.data(), prefix.size()) != 0 || std::strcmp(r.name, before) <= 0) {
                std::free(r.name);
                return false;
            }
            // Sizes beyond the 32-bit field are held at its maximum instead of wrapping to a wrong
            // or negative number.
            r.size = static_cast<int32_t>(std::min<uint64_t>(bytes, INT32_MAX));
            r.owner = copyText(owner);
            out.push_back(r);
        }
        return true;
    });
}

// Adds up full 64-bit sizes, without the limit list puts on each record. On false, total and count
// hold the part summed so far.
bool CarefulClient::objectSize(std::string_view prefix, int64_t &total, int32_t &count) {
    total = 0;
    count = 0;
    return eachPage(prefix, [&](std::string_view xml, const std::string &) {
        size_t at = 0;
        std::string_view size;
        while (element(xml, at, "<Size>", "</Size>", size)) {
            uint64_t bytes = 0;
            if (!parseDecimal(size, bytes)) return false;
            total += static_cast<int64_t>(bytes);
            ++count;
        }
        return true;
    });
}

}  // namespace vrel::bench
