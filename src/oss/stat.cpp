// Telling what a stored object is from one ranged get of its header: whether it exists,
// its size in the service, the container's method and declared length, its time and its
// entity tag. The answer's facts (the whole size, the tag, the time) come from the same
// request, so the record describes one version of the object.
#include <apr_tables.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "codec/container.h"
#include "codec/methods.h"
#include "oss/backend.h"
#include "oss/body_pieces.h"
#include "oss/retry.h"
#include "runtime/messages.h"
#include "vrel.h"
#include "wire/text.h"

namespace {

constexpr uint32_t kHeaderSize = vrel::codec::kHeaderSize;

std::string_view view(const aos_string_t &s) noexcept {
    if (s.data == nullptr || s.len <= 0) return {};
    return {s.data, static_cast<size_t>(s.len)};
}

// The tag and the time of the answer; a tag too long for the room is left out whole.
void readFacts(const oss_object_facts_t &facts, VrelFileStat &stat) noexcept {
    const std::string_view etag = view(facts.etag);
    if (etag.size() < sizeof stat.etag) {
        if (!etag.empty()) std::memcpy(stat.etag, etag.data(), etag.size());
        stat.etag[etag.size()] = '\0';
    }
    const std::optional<std::time_t> when = vrel::wire::parseHttpDate(view(facts.last_modified));
    stat.mtime = when ? static_cast<int64_t>(*when) : 0;
}

// With extended, the answer's CRC-64 and metadata go there too (stat is its record).
int32_t statAttempt(OssFileSystem *fs, const char *key, VrelFileStat *stat, VrelFileStatEx *extended,
                    int32_t &status) noexcept {
    if (stat != nullptr) *stat = VrelFileStat{};
    if (fs == nullptr || key == nullptr || stat == nullptr) return vrel::invalidArgument();
    vrel::RequestScope scope(fs);
    aos_table_t *headers = scope.headers(1);
    if (!scope.ready() || headers == nullptr) return vrel::outOfMemory();
    char range[32];
    std::snprintf(range, sizeof range, "bytes=0-%u", static_cast<unsigned>(kHeaderSize - 1));
    apr_table_set(headers, "Range", range);
    aos_list_t body;
    aos_list_init(&body);
    uint8_t header[kHeaderSize];
    aos_buf_t headerPiece;
    vrel::supplyPiece(&body, headerPiece, header, kHeaderSize);
    oss_object_facts_t facts;
    aos_status_t *answer = oss_get_object_facts_to_buffer(scope.options(), scope.bucket(), scope.object(key), headers, &body, &facts);
    status = vrel::statusCode(answer);

    if (status == vrel::http::kNotFound) return vrel::result::kOk;  // absent is an answer, as for vrelExists
    // A range that starts at the object's end: the object is empty, a directory marker
    // most likely.
    const bool empty = status == vrel::http::kRangeNotSatisfiable;
    if (!empty && !vrel_is_success(status)) {
        vrel::recordStatusError(answer);
        return status;
    }
    if (!empty && facts.total_size < 0) {
        status = VREL_HTTP_MALFORMED_ANSWER;
        vrelSetError(vrel::msg::kErrorCode, static_cast<int>(status), vrel::msg::kNoObjectSize);
        return status;
    }
    if (extended != nullptr) {
        extended->has_crc64 = facts.has_crc64;
        extended->crc64 = facts.has_crc64 != 0 ? facts.crc64 : 0;
        if (!vrel::copyMetadata(facts.user_metadata, *extended)) {
            *extended = VrelFileStatEx{};
            return vrel::outOfMemory();
        }
    }
    stat->exists = 1;
    stat->stored_size = empty ? 0 : static_cast<uint64_t>(facts.total_size);
    readFacts(facts, *stat);
    vrel::BodyPieces pieces(&body, kHeaderSize);
    uint8_t first[kHeaderSize];
    const vrel::ContainerHeader parsed =
        vrel::readContainerHeader(first, empty ? 0 : vrel::codec::copyFetched(pieces, 0, first, kHeaderSize));
    stat->method = parsed.method;
    stat->length = parsed.length;
    return vrel::result::kOk;
}

}  // namespace

namespace vrel {

ContainerHeader readContainerHeader(const uint8_t *header, uint32_t got) noexcept {
    ContainerHeader out;
    if (got < kHeaderSize) return out;
    codec::Parsed parsed;
    if (!codec::parse(VrelBuffer{kHeaderSize, kHeaderSize, const_cast<uint8_t *>(header)}, parsed)) return out;
    if (parsed.magic != VREL_MAGIC || parsed.uncompressed > VREL_MAX_FILE_SIZE) return out;
    for (const codec::Method &method : codec::kMethods) {
        if (parsed.method_word != codec::methodWord(method.id)) continue;
        out.method = method.id;
        out.length = parsed.uncompressed;
    }
    return out;
}

}  // namespace vrel

extern "C" {

int32_t ossStatFile(OssFileSystem *fs, const char *key, VrelFileStat *stat) noexcept {
    if (stat != nullptr) *stat = VrelFileStat{};
    int32_t status = 0;
    return vrel::attemptLoop<int32_t>(0, status, [&](int32_t &code) {
        code = 0;
        return statAttempt(fs, key, stat, nullptr, code);
    });
}

int32_t ossStatFileEx(OssFileSystem *fs, const char *key, VrelFileStatEx *stat) noexcept {
    if (stat != nullptr) *stat = VrelFileStatEx{};
    int32_t status = 0;
    return vrel::attemptLoop<int32_t>(0, status, [&](int32_t &code) {
        code = 0;
        return statAttempt(fs, key, stat != nullptr ? &stat->stat : nullptr, stat, code);
    });
}

}  // extern "C"
