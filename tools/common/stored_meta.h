// What the tool and the mount store with each file beside its bytes, as user metadata: the source's
// time to the nanosecond, its mode bits, its length and the CRC-64 of its bytes; what a
// stat tells back of them; and the comparison sync makes with them, exactly, never with
// the service's clock.
#ifndef VREL_TOOL_STORED_META_H
#define VREL_TOOL_STORED_META_H

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "vrel.h"

namespace vrel::tool {

struct StoredMeta {
    int64_t mtimeNs = -1;   // -1: not stored
    int32_t mode = -1;
    int64_t length = -1;
    bool hasCrc = false;
    uint64_t crc = 0;       // CRC-64 (ECMA-182) of the file's bytes
};

// A stat with its metadata, released on destruction.
struct StatEx {
    VrelFileStatEx record{};
    StatEx() = default;
    StatEx(const StatEx &) = delete;
    StatEx &operator=(const StatEx &) = delete;
    ~StatEx() { vrelFreeFileStatEx(&record); }
};

int64_t mtimeNsOf(const struct stat &st);

// Gives a write-mode file the items to store: time and mode from st (nullptr for
// standard input, which has neither), length and CRC always. false with the library's
// text when one is refused.
bool attachStoredMeta(OssFile *file, const struct stat *st, int64_t length, uint64_t crc);

StoredMeta storedMetaOf(const VrelFileStatEx &stat);

// The CRC-64 of a local file's bytes; false when it cannot be read.
bool fileCrc64(const std::string &path, uint64_t &crc);

enum class Same { kYes, kNo, kUnknown };
// Whether a local file of size bytes and mtimeNs holds what was stored with meta: the
// same length and the same time to the nanosecond, or with checksumOf (the local path)
// the same CRC-64. kUnknown for an object stored without these items.
Same sameAsStored(const StoredMeta &meta, int64_t size, int64_t mtimeNs, const std::string *checksumOf);

}  // namespace vrel::tool

#endif
