// Listing a prefix into file-info records (names, owners, sizes and times, as asked),
// page after page, summing the sizes under a prefix, and releasing listing arrays. One paging engine serves both listings, each
// with its own sink for the entries.
#include <apr_strings.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>

#include "oss/backend.h"
#include "oss/retry.h"
#include "vrel.h"
#include "wire/text.h"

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

// The entry's last-modified time for the record's reserved word: seconds since the epoch,
// 0 when the listing gives no time, one that cannot be read, or one before the epoch
// (which the unsigned word cannot hold).
uint64_t listedTime(const aos_string_t &text) noexcept {
    const std::optional<std::time_t> when = vrel::wire::parseIsoDate(view(text));
    return when && *when > 0 ? static_cast<uint64_t>(*when) : 0;
}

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

// Where the entries of one listing go, one by one: the engine pages through the
// listing, the sink keeps what its caller needs of each entry.
class Sink {
public:
    // The texts of each entry the sink reads (OSS_LIST_*): the listing asks for no others.
    virtual int fields() const noexcept = 0;
    // Room for up to `entries` more entries, asked before each page; false without memory.
    virtual bool expect(int32_t entries) noexcept = 0;
    // Takes one entry, counted in taken even when it fails; false without memory.
    virtual bool take(const oss_list_object_content_t &entry) noexcept = 0;
    // Forgets every entry taken: a failed attempt leaves nothing behind.
    virtual void clear() noexcept = 0;
    int32_t taken = 0;

protected:
    ~Sink() = default;
};

// The records of ossListDirectory and ossListDirectoryEx, with the fields asked for.
class Records final : public Sink {
public:
    explicit Records(int32_t flags) noexcept : flags_(flags) {}
    ~Records() { clear(); }
    Records(const Records &) = delete;
    Records &operator=(const Records &) = delete;

    int fields() const noexcept override {
        int fields = 0;
        if ((flags_ & VREL_LIST_NAME) != 0) fields |= OSS_LIST_KEY;
        if ((flags_ & VREL_LIST_OWNER) != 0) fields |= OSS_LIST_OWNER;
        if ((flags_ & VREL_LIST_MTIME) != 0) fields |= OSS_LIST_LAST_MODIFIED;
        return fields;
    }

    bool expect(int32_t entries) noexcept override {
        const size_t bytes = (static_cast<size_t>(taken) + static_cast<size_t>(entries)) * sizeof(VrelFileInfo);
        void *grown = records_ == nullptr ? VREL_ALLOC(bytes) : VREL_REALLOC(records_, bytes);
        if (grown == nullptr) return false;
        records_ = static_cast<VrelFileInfo *>(grown);
        return true;
    }

    // The record counts as taken before its texts are copied, so a failed copy is
    // released with the rest.
    bool take(const oss_list_object_content_t &entry) noexcept override {
        VrelFileInfo &record = records_[taken++];
        record.name = nullptr;
        record.owner = nullptr;
        record.size = 0;
        if ((flags_ & VREL_LIST_SIZE) != 0) record.size = clampToRecord(entry.size);
        if ((flags_ & VREL_LIST_MTIME) != 0) record.reserved = listedTime(entry.last_modified);
        if ((flags_ & VREL_LIST_NAME) != 0 && (record.name = copyText(entry.key)) == nullptr) return false;
        if ((flags_ & VREL_LIST_OWNER) != 0 && (record.owner = copyText(entry.owner_display_name)) == nullptr)
            return false;
        return true;
    }

    void clear() noexcept override {
        vrelFreeFileInfo(records_, taken);
        records_ = nullptr;
        taken = 0;
    }

    // The array, now the caller's; NULL when nothing was listed.
    VrelFileInfo *release() noexcept {
        if (taken == 0) clear();
        VrelFileInfo *records = records_;
        records_ = nullptr;
        taken = 0;
        return records;
    }

private:
    int32_t flags_;
    VrelFileInfo *records_ = nullptr;
};

// The count and the full 64-bit total of ossObjectSize: no record is kept, so a long
// listing costs one page at a time.
class Sizes final : public Sink {
public:
    int fields() const noexcept override { return 0; }  // sizes only
    bool expect(int32_t) noexcept override { return true; }
    bool take(const oss_list_object_content_t &entry) noexcept override {
        ++taken;
        total = addSaturating(total, entry.size);
        return true;
    }
    void clear() noexcept override {
        taken = 0;
        total = 0;
    }
    int64_t total = 0;
};

bool outOfMemory(Sink &sink) noexcept {
    sink.clear();
    vrel::outOfMemory();
    return false;
}

// One whole listing from the first page on into the sink; every attempt starts afresh.
// True with *count the entries taken; false with the sink cleared.
bool listAttempt(OssFileSystem *fs, const char *prefix, int32_t *count, Sink &sink, int32_t maximum,
                 int32_t &status) noexcept {
    vrel::RequestScope scope(fs);
    *count = 0;
    sink.clear();
    if (!scope.ready()) return outOfMemory(sink);

    // One set of parameters for every page: the HTTP layer keeps a page's entries only
    // until the next page is asked for with them, so a long listing holds one page at a
    // time.
    oss_list_object_params_t *params = oss_create_list_object_params(scope.pool());
    if (params == nullptr) return outOfMemory(sink);
    aos_string_t marker;
    aos_str_set(&marker, "");

    for (;;) {
        aos_str_set(&params->prefix, prefix);
        params->marker = marker;
        params->max_ret = kPageSize;
        params->fields = sink.fields();
        if (maximum > 0) {
            const int32_t still = maximum - sink.taken;
            params->max_ret = still < kPageSize ? still : kPageSize;
        }
        const int32_t asked = params->max_ret;
        aos_status_t *answer = oss_list_object(scope.options(), scope.bucket(), params, nullptr);
        status = vrel::statusCode(answer);
        if (!vrel_is_success(status)) {
            vrel::recordStatusError(answer);
            sink.clear();
            return false;
        }
        if (!sink.expect(asked)) return outOfMemory(sink);
        // Entries beyond what was asked for have no room: a service that disregards the
        // page size loses its excess rather than overrunning the array.
        int32_t taken = 0;
        for (const aos_list_t *node = params->object_list.next;
             node != &params->object_list && taken < asked; node = node->next, ++taken) {
            if (!sink.take(*reinterpret_cast<const oss_list_object_content_t *>(node))) return outOfMemory(sink);
            if (maximum > 0 && sink.taken >= maximum) {
                *count = sink.taken;
                return true;
            }
        }
        if (params->truncated != 1) break;
        // A truncated page that does not move the marker on would be asked for forever.
        // The next marker lives in the request's pool, past the page that named it.
        if (params->next_marker.len <= 0 || view(params->next_marker) == view(marker)) break;
        marker = params->next_marker;
    }
    *count = sink.taken;
    return true;
}

// The listing under prefix into the sink, with the attempts the settings allow. A
// positive *count on entry is the most entries to take.
bool listEngine(OssFileSystem *fs, const char *prefix, int32_t *count, Sink &sink) noexcept {
    if (vrel::attemptsSwitchedOff()) return false;
    if (fs == nullptr || prefix == nullptr || count == nullptr) {
        vrel::invalidArgument();
        return false;
    }
    // Taken once: every attempt honours the same maximum.
    const int32_t maximum = *count > 0 ? *count : 0;
    int32_t status = 0;
    return vrel::attemptLoop<bool>(false, status, [&](int32_t &code) {
        code = 0;
        return listAttempt(fs, prefix, count, sink, maximum, code);
    });
}

VrelFileInfo *listRecords(OssFileSystem *fs, const char *prefix, int32_t *count, int32_t flags) noexcept {
    Records records(flags);
    return listEngine(fs, prefix, count, records) ? records.release() : nullptr;
}

}  // namespace

extern "C" {

VrelFileInfo *ossListDirectoryEx(OssFileSystem *fs, const char *prefix, int32_t *count,
                                 int32_t flags) noexcept {
    return listRecords(fs, prefix, count, flags);
}

VrelFileInfo *ossListDirectory(OssFileSystem *fs, const char *prefix, int32_t *count) noexcept {
    return listRecords(fs, prefix, count, kAllFields);
}

int64_t ossObjectSize(OssFileSystem *fs, const char *prefix, int32_t *count) noexcept {
    int32_t listed = -1;  // no maximum
    if (count != nullptr) *count = 0;
    Sizes sizes;
    if (!listEngine(fs, prefix, &listed, sizes)) return 0;
    if (count != nullptr) *count = listed;
    return sizes.total;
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
