// The tool's stored items: setting them on a store, reading them from a stat, comparing.
#include "stored_meta.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

#include "wire/crc64.h"

namespace vrel::tool {
namespace {

// Writes a file's time, mode, length and CRC-64 as decimal metadata and parses them back for a
// comparison. attachStoredMeta() and storedMetaOf() are the two directions and must agree on names
// and format; sameAsStored() works on the parsed result and reads the local file only when a
// checksum is asked for.
template <typename T>
bool number(const char *text, T &out) {
    const std::string_view s(text);
    const auto [end, problem] = std::from_chars(s.data(), s.data() + s.size(), out);
    return problem == std::errc() && end == s.data() + s.size();
}

}  // namespace

int64_t mtimeNsOf(const struct stat &st) {
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

bool attachStoredMeta(OssFile *file, const struct stat *st, int64_t length, uint64_t crc) {
    if (st && vrelSetFileMetadata(file, VREL_META_MTIME, std::to_string(mtimeNsOf(*st)).c_str()) != 0) return false;
    // The mask drops the file type bits; the rest is written in decimal, so 0644 is stored as
    // "420".
    if (st && vrelSetFileMetadata(file, VREL_META_MODE, std::to_string(st->st_mode & 07777).c_str()) != 0) return false;
    return vrelSetFileMetadata(file, VREL_META_LENGTH, std::to_string(length).c_str()) == 0 &&
           vrelSetFileMetadata(file, VREL_META_CRC64, std::to_string(crc).c_str()) == 0;
}

StoredMeta storedMetaOf(const VrelFileStatEx &stat) {
    StoredMeta meta;
    for (int32_t i = 0; i < stat.metadata_count; ++i) {
        const VrelMetadataItem &item = stat.metadata[i];
        if (!item.name || !item.value) continue;
        const std::string_view name(item.name);
        // number() has already written 12 when it refuses a text such as "12x", so the field is
        // put back to -1, not stored.
        if (name == VREL_META_MTIME && !number(item.value, meta.mtimeNs)) meta.mtimeNs = -1;
        if (name == VREL_META_MODE && !number(item.value, meta.mode)) meta.mode = -1;
        if (name == VREL_META_LENGTH && !number(item.value, meta.length)) meta.length = -1;
        if (name == VREL_META_CRC64) meta.hasCrc = number(item.value, meta.crc);
    }
    return meta;
}

bool fileCrc64(const std::string &path, uint64_t &crc) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<char> buffer(1u << 20);
    crc = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of the file and a success, a negative count an error. An empty file
        // leaves crc at 0.
        if (n <= 0) {
            ::close(fd);
            return n == 0;
        }
        crc = vrel::wire::crc64(crc, buffer.data(), static_cast<size_t>(n));
    }
}

Same sameAsStored(const StoredMeta &meta, int64_t size, int64_t mtimeNs, const std::string *checksumOf) {
    if (meta.length < 0 || (checksumOf ? !meta.hasCrc : meta.mtimeNs < 0)) return Same::kUnknown;
    // A different length settles the answer before any byte is read.
    if (meta.length != size) return Same::kNo;
    if (!checksumOf) return meta.mtimeNs == mtimeNs ? Same::kYes : Same::kNo;
    uint64_t crc = 0;
    // A local file that cannot be read counts as kNo, not as kUnknown.
    return fileCrc64(*checksumOf, crc) && crc == meta.crc ? Same::kYes : Same::kNo;
}

}  // namespace vrel::tool
