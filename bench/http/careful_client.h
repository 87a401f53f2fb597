// The benchmark's baseline: the client a careful engineer would write on plain libcurl
// for the same work as libvrel, sending the same requests. One kept-alive handle set up
// once; bodies go straight between the network and the caller's memory with CRC-64
// computed as they move; listings are scanned once into records.
#ifndef VREL_BENCH_HTTP_CAREFUL_CLIENT_H
#define VREL_BENCH_HTTP_CAREFUL_CLIENT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vrel.h"

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace vrel::bench {

struct Credentials {
    std::string id;
    std::string secret;
};

// One listing entry, as the careful client keeps it (texts from malloc).
struct Record {
    char *name = nullptr;
    int32_t size = 0;
    char *owner = nullptr;
};
void freeRecords(std::vector<Record> &records);

class CarefulClient {
public:
    // endpoint is "http://HOST:PORT" (path-style addressing, as for a loopback host), or
    // "https://NAME:PORT", addressed virtual-hosted (BUCKET.NAME) as a real endpoint is,
    // the peer verified against the authority's PEM file.
    CarefulClient(std::string endpoint, std::string bucket, Credentials key, std::string authority = {});
    ~CarefulClient();
    CarefulClient(const CarefulClient &) = delete;
    CarefulClient &operator=(const CarefulClient &) = delete;

    // Stores the file as one container with method 0, 1 or 2 (level for Zstandard); the
    // stored form goes out as two pieces, header and the caller's bytes. False when the
    // service refuses or its CRC-64 differs from the bytes sent.
    bool flush(std::string_view key, const uint8_t *data, size_t size, int method, int level);

    // One read of up to capacity file bytes from the start of the object, decoded into
    // dest. Returns the count delivered, or -1.
    int64_t read(std::string_view key, uint8_t *dest, size_t capacity);

    // Reads the stored file's first `total` bytes in pieces of `piece` bytes, as
    // successive reads of one open file do: the first fetches the header too, the
    // others continue the object pinned to the first answer's ETag.
    bool readPieces(std::string_view key, uint8_t *dest, size_t total, size_t piece);

    int exists(std::string_view key);  // 1, 0, or -1 on failure
    bool createDirectory(std::string_view key);
    bool remove(std::string_view key);

    // Every object under the prefix, pages of 999, with name, size and owner.
    bool list(std::string_view prefix, std::vector<Record> &out);
    // The sum of the sizes under the prefix and their count.
    bool objectSize(std::string_view prefix, int64_t &total, int32_t &count);

    // An empty object, for populating listings.
    bool putEmpty(std::string_view key);

    // Where an upload's bytes come from and where an answer's go (careful_client.cpp).
    struct Upload;
    struct Download;
    struct Scratch;

private:
    long exchange(const char *method, std::string_view key, std::string_view query, const char *subResource,
                  std::vector<std::string> &headers, Upload *up, Download &down);
    bool listPage(std::string_view prefix, std::string_view marker, std::string &body);
    // Fetches a listing's pages in turn, handing each page's XML and the marker it began
    // after to onPage; false as soon as a page cannot be fetched, read or taken.
    bool eachPage(std::string_view prefix, const std::function<bool(std::string_view, const std::string &)> &onPage);

    std::string base_;  // the URL up to the key: scheme, host, and the bucket where it goes
    std::string bucket_;
    Credentials key_;
    void *curl_;
    std::string text_;  // listing pages, reused
    ZSTD_CCtx_s *zc_;
    ZSTD_DCtx_s *zd_;
    // Where compressed answers land, kept from one read to the next as a careful
    // engineer keeps it: a warm buffer costs no page faults.
    std::unique_ptr<Scratch> scratch_;
    std::unique_ptr<Scratch> packed_;  // where a compressed flush's container is built, kept the same way
};

}  // namespace vrel::bench

#endif
