// User metadata: the items a write file carries to every put as x-oss-meta-NAME headers,
// checked as the service bounds them (names of letters, digits and '-', lower-cased; all
// names and values within 8 KiB, the library's own "author" item counted), and the items
// of an answer handed to a caller as one block of memory.
#include <apr_tables.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "oss/backend.h"
#include "runtime/messages.h"
#include "vrel.h"

namespace {

constexpr std::string_view kAuthor = "author";
constexpr std::string_view kAuthorValue = "oss";
constexpr std::string_view kHeaderPrefix = "x-oss-meta-";

bool nameChar(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool validName(std::string_view name) noexcept {
    return !name.empty() && std::all_of(name.begin(), name.end(), nameChar);
}

bool sameName(std::string_view stored, std::string_view name) noexcept {
    return stored.size() == name.size() &&
           std::equal(stored.begin(), stored.end(), name.begin(), [](char a, char b) { return a == lower(b); });
}

// Printable ASCII without a space at either end: what a header carries unchanged.
bool validValue(std::string_view value) noexcept {
    if (value.front() == ' ' || value.back() == ' ') return false;
    return std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// Walks the "name\0value\0" items of a file.
template <typename Visit>
void eachItem(const OssFile &file, Visit &&visit) {
    const char *at = file.metadata;
    for (int32_t i = 0; i < file.metadataCount; ++i) {
        const std::string_view name(at);
        const std::string_view value(at + name.size() + 1);
        visit(name, value);
        at += name.size() + value.size() + 2;
    }
}

}  // namespace

namespace vrel {

bool addMetadataHeaders(const OssFile &file, apr_pool_t *pool, aos_table_t *headers) noexcept {
    bool ok = true;
    eachItem(file, [&](std::string_view name, std::string_view value) {
        char *header = static_cast<char *>(apr_palloc(pool, kHeaderPrefix.size() + name.size() + 1));
        if (header == nullptr) {
            ok = false;
            return;
        }
        std::memcpy(header, kHeaderPrefix.data(), kHeaderPrefix.size());
        std::memcpy(header + kHeaderPrefix.size(), name.data(), name.size() + 1);
        apr_table_setn(headers, header, value.data());
    });
    return ok;
}

void releaseMetadata(OssFile &file) noexcept {
    if (file.metadata != nullptr) VREL_FREE(file.metadata);
    file.metadata = nullptr;
    file.metadataCount = 0;
}

bool copyMetadata(const aos_table_t *table, VrelFileStatEx &stat) noexcept {
    const apr_array_header_t *items = table != nullptr ? apr_table_elts(table) : nullptr;
    if (items == nullptr || items->nelts <= 0) return true;
    const auto *entries = reinterpret_cast<const apr_table_entry_t *>(items->elts);
    const auto count = static_cast<size_t>(items->nelts);
    size_t texts = 0;
    for (size_t i = 0; i < count; ++i)
        texts += std::strlen(entries[i].key) + std::strlen(entries[i].val != nullptr ? entries[i].val : "") + 2;
    auto *block = static_cast<VrelMetadataItem *>(VREL_ALLOC(count * sizeof(VrelMetadataItem) + texts));
    if (block == nullptr) return false;
    char *at = reinterpret_cast<char *>(block + count);
    auto place = [&at](const char *text) {
        const size_t size = std::strlen(text) + 1;
        std::memcpy(at, text, size);
        char *placed = at;
        at += size;
        return placed;
    };
    for (size_t i = 0; i < count; ++i) {
        block[i].name = place(entries[i].key);
        block[i].value = place(entries[i].val != nullptr ? entries[i].val : "");
    }
    std::sort(block, block + count,
              [](const VrelMetadataItem &a, const VrelMetadataItem &b) { return std::strcmp(a.name, b.name) < 0; });
    stat.metadata = block;
    stat.metadata_count = static_cast<int32_t>(count);
    return true;
}

}  // namespace vrel

extern "C" {

int32_t ossSetFileMetadata(OssFile *file, const char *name, const char *value) noexcept {
    if (file == nullptr || name == nullptr || value == nullptr) return vrel::invalidArgument();
    if ((file->flags & vrel::kOpenWriteOnly) == 0) {
        vrelSetError("%s", vrel::msg::kNotOpenForWrite);
        return vrel::result::kInvalidArgument;
    }
    const std::string_view wanted(name), given(value);
    if (!validName(wanted) || sameName(kAuthor, wanted)) {
        vrelSetError(vrel::msg::kMetadataName, name);
        return vrel::result::kInvalidArgument;
    }
    if (!given.empty() && !validValue(given)) {
        vrelSetError(vrel::msg::kMetadataValue, name);
        return vrel::result::kInvalidArgument;
    }
    // The items kept, the one of that name left out, and the new one at the end.
    size_t kept = 0, total = kAuthor.size() + kAuthorValue.size();
    int32_t count = 0;
    eachItem(*file, [&](std::string_view n, std::string_view v) {
        if (sameName(n, wanted)) return;
        kept += n.size() + v.size() + 2;
        total += n.size() + v.size();
        ++count;
    });
    total += given.empty() ? 0 : wanted.size() + given.size();
    if (total > VREL_METADATA_LIMIT) {
        vrelSetError(vrel::msg::kMetadataTooLarge, static_cast<unsigned>(total), VREL_METADATA_LIMIT);
        return vrel::result::kInvalidArgument;
    }
    const size_t size = kept + (given.empty() ? 0 : wanted.size() + given.size() + 2);
    char *block = size > 0 ? static_cast<char *>(VREL_ALLOC(size)) : nullptr;
    if (size > 0 && block == nullptr) return vrel::outOfMemory();
    char *at = block;
    eachItem(*file, [&](std::string_view n, std::string_view v) {
        if (sameName(n, wanted)) return;
        std::memcpy(at, n.data(), n.size() + 1);
        std::memcpy(at + n.size() + 1, v.data(), v.size() + 1);
        at += n.size() + v.size() + 2;
    });
    if (!given.empty()) {
        for (char c : wanted) *at++ = lower(c);
        *at++ = '\0';
        std::memcpy(at, given.data(), given.size() + 1);
        ++count;
    }
    vrel::releaseMetadata(*file);
    file->metadata = block;
    file->metadataCount = count;
    return vrel::result::kOk;
}

void vrelFreeFileStatEx(VrelFileStatEx *stat) noexcept {
    if (stat == nullptr) return;
    if (stat->metadata != nullptr) VREL_FREE(stat->metadata);
    stat->metadata = nullptr;
    stat->metadata_count = 0;
}

}  // extern "C"
