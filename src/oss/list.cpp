// Listing a prefix into file-info records, page after page, summing the sizes under a
// prefix, and releasing listing arrays. One engine serves all three.
#include <apr_strings.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "oss/backend.h"
#include "oss/retry.h"
#include "vrel.h"

namespace {

constexpr int32_t kPageSize = 999;

// Every field a record has: what ossListDirectory fills.
constexpr int32_t kAllFields = VREL_LIST_NAME | VREL_LIST_OWNER | VREL_LIST_SIZE;

std::string_view view(const aos_string_t &s) noexcept {
    if (s.data == nullptr || s.len <= 0) return {};
    return {s.data, static_cast<size_t>(s.len)};
}

// The service's texts carry a length and need not end in NUL, so they are copied by it.
char *copyText(const aos_string_t &s) noexcept {
    const std::string_view text = view(s);
    auto *copy = static_cast<char *>(VREL_ALLOC(text.size() + 1));
    if (copy == nullptr) return nullptr;
    if (!text.empty()) std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

// A decimal size text as 64 bits: objects of 2 GiB and more are counted in full. Reads
// an optional sign and the digits that follow, saturating instead of wrapping.
constexpr int64_t parseSize(std::string_view text) noexcept {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        if (value > (INT64_MAX - digit) / 10) {
            value = INT64_MAX;
            break;
        }
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}
static_assert(parseSize("2147483648") == 2147483648LL);
static_assert(parseSize("99999999999999999999") == INT64_MAX);
static_assert(parseSize("-5") == -5);

constexpr int32_t clampToRecord(int64_t size) noexcept {
    if (size > INT32_MAX) return INT32_MAX;
    if (size < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(size);
}

int64_t addSaturating(int64_t total, int64_t size) noexcept {
    int64_t sum;
    if (!__builtin_add_overflow(total, size, &sum)) return sum;
    return size > 0 ? INT64_MAX : INT64_MIN;
}

struct Listing {
    VrelFileInfo *records = nullptr;
    int32_t filled = 0;
    int64_t total = 0;  // full 64-bit sizes of the filled records
};

// Makes room for `more` records behind the filled ones.
bool grow(Listing &listing, int32_t more) noexcept {
    const size_t bytes = (static_cast<size_t>(listing.filled) + static_cast<size_t>(more)) * sizeof(VrelFileInfo);
    void *grown = listing.records == nullptr ? VREL_ALLOC(bytes) : VREL_REALLOC(listing.records, bytes);
    if (grown == nullptr) return false;
    listing.records = static_cast<VrelFileInfo *>(grown);
    return true;
}

// Fills the next record from one entry. The record counts as filled before its texts
// are copied, so a failed copy is released with the rest.
bool fill(Listing &listing, const oss_list_object_content_t &entry, int32_t flags) noexcept {
    VrelFileInfo &record = listing.records[listing.filled++];
    record.name = nullptr;
    record.owner = nullptr;
    record.size = 0;
    if ((flags & VREL_LIST_SIZE) != 0) {
        const int64_t size = parseSize(view(entry.size));
        record.size = clampToRecord(size);
        listing.total = addSaturating(listing.total, size);
    }
    if ((flags & VREL_LIST_NAME) != 0 && (record.name = copyText(entry.key)) == nullptr) return false;
    if ((flags & VREL_LIST_OWNER) != 0 && (record.owner = copyText(entry.owner_display_name)) == nullptr)
        return false;
    return true;
}

VrelFileInfo *outOfMemory(Listing &listing) noexcept {
    vrelFreeFileInfo(listing.records, listing.filled);
    vrel::outOfMemory();
    return nullptr;
}

// A pool for one listing page, inside the request's: the page's entries are gone once
// they are copied into records, so a long listing holds one page at a time.
class PagePool {
public:
    explicit PagePool(apr_pool_t *parent) noexcept {
        if (parent != nullptr && apr_pool_create(&pool_, parent) != APR_SUCCESS) pool_ = nullptr;
    }
    ~PagePool() {
        if (pool_ != nullptr) apr_pool_destroy(pool_);
    }
    PagePool(const PagePool &) = delete;
    PagePool &operator=(const PagePool &) = delete;
    apr_pool_t *get() const noexcept { return pool_; }

private:
    apr_pool_t *pool_ = nullptr;
};

// One whole listing from the first page on; every attempt starts afresh.
VrelFileInfo *listAttempt(OssFileSystem *fs, const char *prefix, int32_t *count, int32_t flags,
                          int32_t maximum, int64_t *total, int32_t &status) noexcept {
    vrel::RequestScope scope(fs);
    *count = 0;
    Listing listing;
    if (!scope.ready()) return outOfMemory(listing);

    aos_string_t bucket;
    aos_str_set(&bucket, fs->bucket);
    // The marker outlives the page that named it: it is kept in the request's pool.
    aos_string_t marker;
    aos_str_set(&marker, "");

    for (;;) {
        PagePool page(scope.pool());
        oss_request_options_t *options = vrel::requestOptions(fs, page.get());
        oss_list_object_params_t *params = options != nullptr ? oss_create_list_object_params(page.get()) : nullptr;
        if (params == nullptr) return outOfMemory(listing);
        aos_str_set(&params->prefix, prefix);
        params->marker = marker;
        params->max_ret = kPageSize;
        if (maximum > 0) {
            const int32_t still = maximum - listing.filled;
            params->max_ret = still < kPageSize ? still : kPageSize;
        }
        const int32_t asked = params->max_ret;
        aos_status_t *answer = oss_list_object(options, &bucket, params, nullptr);
        status = vrel::statusCode(answer);
        if (!vrel::isSuccess(status)) {
            vrel::recordStatusError(answer);
            vrelFreeFileInfo(listing.records, listing.filled);
            return nullptr;
        }
        if (!grow(listing, asked)) return outOfMemory(listing);
        // Entries beyond what was asked for have no room: a service that disregards the
        // page size loses its excess rather than overrunning the array.
        int32_t taken = 0;
        for (const aos_list_t *node = params->object_list.next;
             node != &params->object_list && taken < asked; node = node->next, ++taken) {
            if (!fill(listing, *reinterpret_cast<const oss_list_object_content_t *>(node), flags))
                return outOfMemory(listing);
            if (maximum > 0 && listing.filled >= maximum) {
                *count = listing.filled;
                if (total != nullptr) *total = listing.total;
                return listing.records;
            }
        }
        if (params->truncated != 1) break;
        const std::string_view next = view(params->next_marker);
        // A truncated page that does not move the marker on would be asked for forever.
        if (next.empty() || next == view(marker)) break;
        char *kept = apr_pstrmemdup(scope.pool(), next.data(), next.size());
        if (kept == nullptr) return outOfMemory(listing);
        marker.data = kept;
        marker.len = static_cast<int>(next.size());
    }

    if (listing.filled == 0) {
        VREL_FREE(listing.records);
        listing.records = nullptr;
    }
    *count = listing.filled;
    if (total != nullptr) *total = listing.total;
    return listing.records;
}

VrelFileInfo *listEngine(OssFileSystem *fs, const char *prefix, int32_t *count, int32_t flags,
                         int64_t *total) noexcept {
    if (VREL_RETRY_SIZE <= 0) return nullptr;
    if (fs == nullptr || prefix == nullptr || count == nullptr) {
        vrel::invalidArgument();
        return nullptr;
    }
    // Taken once: every attempt honours the same maximum.
    const int32_t maximum = *count > 0 ? *count : 0;
    int32_t status = 0;
    return vrel::attemptLoop<VrelFileInfo *>(nullptr, status, [&](int32_t &code) {
        code = 0;
        return listAttempt(fs, prefix, count, flags, maximum, total, code);
    });
}

}  // namespace

extern "C" {

VrelFileInfo *ossListDirectoryEx(OssFileSystem *fs, const char *prefix, int32_t *count,
                                 int32_t flags) noexcept {
    return listEngine(fs, prefix, count, flags, nullptr);
}

VrelFileInfo *ossListDirectory(OssFileSystem *fs, const char *prefix, int32_t *count) noexcept {
    return listEngine(fs, prefix, count, kAllFields, nullptr);
}

int64_t ossObjectSize(OssFileSystem *fs, const char *prefix, int32_t *count) noexcept {
    int32_t listed = -1;
    if (count != nullptr) *count = 0;
    int64_t total = 0;
    VrelFileInfo *records = listEngine(fs, prefix, &listed, VREL_LIST_SIZE, &total);
    if (records == nullptr) return 0;
    if (count != nullptr) *count = listed;
    vrelFreeFileInfo(records, listed);
    return total;
}

void vrelFreeFileInfo(VrelFileInfo *array, int32_t count) noexcept {
    if (array == nullptr) return;
    for (int32_t i = 0; i < count; ++i) {
        if (array[i].name != nullptr) VREL_FREE(array[i].name);
        if (array[i].owner != nullptr) VREL_FREE(array[i].owner);
    }
    VREL_FREE(array);
}

}  // extern "C"
