// Listing a prefix into file-info records (names, owners, sizes and times, as asked),
// page after page, summing the sizes under a prefix, counting the keys under a prefix
// that no listing hands out (they hold a NUL byte), listing one level of a directory
// (whole or a page at a time from a marker), and releasing listing arrays. One paging
// engine serves every listing, each with its own sink for the entries.
#include <apr_strings.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>

#include "oss/backend.h"
#include "oss/retry.h"
#include "runtime/results.h"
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
    // Takes one entry, counted in taken even when it fails; false without memory. A
    // directory (a common prefix of a one-level listing) comes as an entry whose key is
    // the prefix, with no other text and size 0.
    virtual bool take(const oss_list_object_content_t &entry, bool directory) noexcept = 0;
    // Forgets every entry taken: a failed attempt leaves nothing behind.
    virtual void clear() noexcept = 0;
    int32_t taken = 0;

protected:
    ~Sink() = default;
};

// Releases the first count records of a listing array, their texts, and the array.
template <class Record>
void freeListed(Record *array, int32_t count) noexcept {
    if (array == nullptr) return;
    for (int32_t i = 0; i < count; ++i) {
        if (array[i].name != nullptr) VREL_FREE(array[i].name);
        if (array[i].owner != nullptr) VREL_FREE(array[i].owner);
    }
    VREL_FREE(array);
}

// An array of records handed to the caller, grown a page at a time; fill() sets one
// record from one entry, with the fields asked for. The record counts as taken before
// its texts are copied, so a failed copy is released with the rest.
template <class Record>
class Listed : public Sink {
public:
    explicit Listed(int32_t flags) noexcept : flags_(flags) {}
    Listed(const Listed &) = delete;
    Listed &operator=(const Listed &) = delete;

    bool expect(int32_t entries) noexcept override {
        const size_t bytes = (static_cast<size_t>(taken) + static_cast<size_t>(entries)) * sizeof(Record);
        void *grown = records_ == nullptr ? VREL_ALLOC(bytes) : VREL_REALLOC(records_, bytes);
        if (grown == nullptr) return false;
        records_ = static_cast<Record *>(grown);
        return true;
    }

    bool take(const oss_list_object_content_t &entry, bool directory) noexcept override {
        return fill(records_[taken++], entry, directory);
    }

    void clear() noexcept override {
        freeListed(records_, taken);
        records_ = nullptr;
        taken = 0;
    }

    // The array, now the caller's; NULL when nothing was listed.
    Record *release() noexcept {
        if (taken == 0) clear();
        Record *records = records_;
        records_ = nullptr;
        taken = 0;
        return records;
    }

protected:
    ~Listed() { freeListed(records_, taken); }
    virtual bool fill(Record &record, const oss_list_object_content_t &entry, bool directory) noexcept = 0;
    bool asked(int32_t flag) const noexcept { return (flags_ & flag) != 0; }

private:
    int32_t flags_;
    Record *records_ = nullptr;
};

// The records of ossListDirectory and ossListDirectoryEx, with the fields asked for.
class Records final : public Listed<VrelFileInfo> {
public:
    using Listed::Listed;

    int fields() const noexcept override {
        int fields = 0;
        if (asked(VREL_LIST_NAME)) fields |= OSS_LIST_KEY;
        if (asked(VREL_LIST_OWNER)) fields |= OSS_LIST_OWNER;
        if (asked(VREL_LIST_MTIME)) fields |= OSS_LIST_LAST_MODIFIED;
        return fields;
    }

private:
    bool fill(VrelFileInfo &record, const oss_list_object_content_t &entry, bool) noexcept override {
        record.name = nullptr;
        record.owner = nullptr;
        record.size = 0;
        if (asked(VREL_LIST_SIZE)) record.size = clampToRecord(entry.size);
        if (asked(VREL_LIST_MTIME)) record.reserved = listedTime(entry.last_modified);
        if (asked(VREL_LIST_NAME) && (record.name = copyText(entry.key)) == nullptr) return false;
        if (asked(VREL_LIST_OWNER) && (record.owner = copyText(entry.owner_display_name)) == nullptr) return false;
        return true;
    }
};

// The entries of a one-level listing, with the fields asked for and their kind. Keys
// are always read: the engine merges and checks by them.
class Entries final : public Listed<VrelDirEntry> {
public:
    using Listed::Listed;

    int fields() const noexcept override {
        int fields = OSS_LIST_KEY;
        if (asked(VREL_LIST_OWNER)) fields |= OSS_LIST_OWNER;
        if (asked(VREL_LIST_MTIME)) fields |= OSS_LIST_LAST_MODIFIED;
        return fields;
    }

private:
    bool fill(VrelDirEntry &e, const oss_list_object_content_t &entry, bool directory) noexcept override {
        e = VrelDirEntry{};
        e.kind = directory ? VREL_ENTRY_DIRECTORY : VREL_ENTRY_OBJECT;
        if (asked(VREL_LIST_SIZE)) e.size = entry.size;
        if (asked(VREL_LIST_MTIME)) e.mtime = static_cast<int64_t>(listedTime(entry.last_modified));
        if (asked(VREL_LIST_NAME) && (e.name = copyText(entry.key)) == nullptr) return false;
        if (asked(VREL_LIST_OWNER) && !directory && (e.owner = copyText(entry.owner_display_name)) == nullptr)
            return false;
        return true;
    }
};

// The count and the full 64-bit total of ossObjectSize: no record is kept, so a long
// listing costs one page at a time.
class Sizes final : public Sink {
public:
    int fields() const noexcept override { return 0; }  // sizes only
    bool expect(int32_t) noexcept override { return true; }
    bool take(const oss_list_object_content_t &entry, bool) noexcept override {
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

// What one listing walks: the keys under prefix after a marker, flat or one level (the
// delimiter "/"), every page or one page's worth.
struct Walk {
    const char *prefix = nullptr;
    const char *from = "";    // the first page starts after it
    bool oneLevel = false;
    bool onePage = false;
    int32_t maximum = 0;      // most entries to take (0: none), taken once on entry
    char *next = nullptr;     // one page: where the next page starts, the caller's; NULL at the end
    int64_t leftOut = 0;      // entries the pages left out (they hold a NUL byte), this attempt's
    int32_t failure = 0;      // after a failed walk: 22, 12 (ENOMEM) or the failing status code
};

bool outOfMemory(Sink &sink, Walk &walk) noexcept {
    sink.clear();
    walk.failure = vrel::result::kOutOfMemory;
    vrel::outOfMemory();
    return false;
}

constexpr std::string_view kDelimiter = "/";

bool holdsNul(const aos_string_t &text) noexcept { return view(text).find('\0') != std::string_view::npos; }

// The entries of the page that params holds, in the listing's order (keys and, one level
// down, common prefixes merged in byte order, as the service sorts each), at most `asked`
// of them, each handed to take(entry, directory); stops at the first false.
template <class Take>
bool eachEntry(const oss_list_object_params_t &params, bool oneLevel, int32_t asked, Take &&take) noexcept {
    const aos_list_t *object = params.object_list.next, *rolled = params.common_prefix_list.next;
    for (int32_t visited = 0; visited < asked; ++visited) {
        const bool haveObject = object != &params.object_list;
        const bool haveRolled = oneLevel && rolled != &params.common_prefix_list;
        if (!haveObject && !haveRolled) break;
        const auto *entry = reinterpret_cast<const oss_list_object_content_t *>(object);
        const auto *common = reinterpret_cast<const oss_list_object_common_prefix_t *>(rolled);
        if (haveRolled && (!haveObject || view(common->prefix) <= view(entry->key))) {
            oss_list_object_content_t directory{};
            directory.key = common->prefix;
            if (!take(directory, true)) return false;
            rolled = rolled->next;
        } else {
            if (!take(*entry, false)) return false;
            object = object->next;
        }
    }
    return true;
}

// One whole listing (or one page's worth) from walk.from on into the sink; every attempt
// starts afresh. True with *count the entries taken; false with the sink cleared.
bool listAttempt(OssFileSystem *fs, Walk &walk, int32_t *count, Sink &sink, int32_t &status) noexcept {
    vrel::RequestScope scope(fs);
    *count = 0;
    sink.clear();
    if (walk.next != nullptr) VREL_FREE(walk.next);
    walk.next = nullptr;
    walk.leftOut = 0;
    if (!scope.ready()) return outOfMemory(sink, walk);

    // One set of parameters for every page: the HTTP layer keeps a page's entries only
    // until the next page is asked for with them, so a long listing holds one page at a
    // time.
    oss_list_object_params_t *params = oss_create_list_object_params(scope.pool());
    if (params == nullptr) return outOfMemory(sink, walk);
    aos_string_t marker;
    aos_str_set(&marker, walk.from);
    // The directory's own marker ("d/" under "d/") is where a one-level listing stands,
    // not an entry below it.
    const std::string_view prefix = walk.prefix;
    const std::string_view self = walk.oneLevel && prefix.ends_with(kDelimiter) ? prefix : std::string_view();
    // A page's worth: the most entries one call of the page form hands over.
    const int32_t limit = walk.maximum > 0 && walk.maximum < kPageSize ? walk.maximum : kPageSize;
    const int32_t maximum = walk.onePage ? limit : walk.maximum;

    for (;;) {
        aos_str_set(&params->prefix, walk.prefix);
        if (walk.oneLevel) {
            params->delimiter.data = const_cast<char *>(kDelimiter.data());
            params->delimiter.len = static_cast<int>(kDelimiter.size());
        }
        params->marker = marker;
        params->max_ret = kPageSize;
        params->fields = sink.fields();
        params->left_out = 0;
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
            walk.failure = status;
            return false;
        }
        if (params->left_out > 0) walk.leftOut += params->left_out;
        if (!sink.expect(asked)) return outOfMemory(sink, walk);
        // Entries beyond what was asked for have no room: a service that disregards the
        // page size loses its excess rather than overrunning the array.
        bool full = false;
        aos_string_t lastKey{0, nullptr};
        const bool read = eachEntry(*params, walk.oneLevel, asked, [&](const oss_list_object_content_t &entry,
                                                                      bool directory) noexcept {
            if (!directory && !self.empty() && view(entry.key) == self) return true;
            if (!sink.take(entry, directory)) return false;
            lastKey = entry.key;
            full = maximum > 0 && sink.taken >= maximum;
            return !full;
        });
        if (!read && !full) return outOfMemory(sink, walk);
        if (full && !walk.onePage) break;
        if (params->truncated != 1) break;
        // A truncated page that does not move the marker on would be asked for forever.
        // The next marker lives in the request's pool, past the page that named it.
        if (params->next_marker.len <= 0 || view(params->next_marker) == view(marker)) break;
        if (walk.onePage) {
            // The caller gets the next marker as a C text, which cannot carry a NUL byte:
            // past keys holding one (left out of every listing) the walk goes on here, and
            // a full page ends after its last entry instead.
            const bool nul = holdsNul(params->next_marker);
            if (full || (!nul && sink.taken > 0)) {
                walk.next = copyText(full && nul ? lastKey : params->next_marker);
                if (walk.next == nullptr) return outOfMemory(sink, walk);
                break;
            }
        }
        marker = params->next_marker;
    }
    *count = sink.taken;
    return true;
}

// The listing of walk into the sink, with the attempts the settings allow. A positive
// *count on entry is the most entries to take.
bool listEngine(OssFileSystem *fs, Walk &walk, int32_t *count, Sink &sink) noexcept {
    if (vrel::attemptsSwitchedOff()) return false;
    if (fs == nullptr || walk.prefix == nullptr || count == nullptr) {
        walk.failure = vrel::result::kInvalidArgument;
        vrel::invalidArgument();
        return false;
    }
    // Taken once: every attempt honours the same maximum.
    walk.maximum = *count > 0 ? *count : 0;
    int32_t status = 0;
    return vrel::attemptLoop<bool>(false, status, [&](int32_t &code) {
        code = 0;
        return listAttempt(fs, walk, count, sink, code);
    });
}

bool listEngine(OssFileSystem *fs, const char *prefix, int32_t *count, Sink &sink) noexcept {
    Walk walk;
    walk.prefix = prefix;
    return listEngine(fs, walk, count, sink);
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

int32_t ossCountUnnamedKeys(OssFileSystem *fs, const char *prefix, int64_t *count) noexcept {
    if (count != nullptr) *count = 0;
    if (count == nullptr && !vrel::attemptsSwitchedOff()) {
        vrel::invalidArgument();
        return vrel::result::kInvalidArgument;
    }
    Walk walk;
    walk.prefix = prefix;
    int32_t listed = -1;  // no maximum
    Sizes sizes;          // no record is kept: a page at a time, as ossObjectSize
    if (!listEngine(fs, walk, &listed, sizes)) return walk.failure;
    *count = walk.leftOut;
    return vrel::result::kOk;
}

VrelDirEntry *ossListLevel(OssFileSystem *fs, const char *prefix, int32_t *count, int32_t flags) noexcept {
    Walk walk;
    walk.prefix = prefix;
    walk.oneLevel = true;
    Entries entries(flags);
    return listEngine(fs, walk, count, entries) ? entries.release() : nullptr;
}

VrelDirEntry *ossListLevelPage(OssFileSystem *fs, const char *prefix, const char *marker, int32_t *count,
                               int32_t flags, char **next_marker) noexcept {
    if (next_marker != nullptr) *next_marker = nullptr;
    if (next_marker == nullptr && !vrel::attemptsSwitchedOff()) {
        vrel::invalidArgument();
        return nullptr;
    }
    Walk walk;
    walk.prefix = prefix;
    walk.from = marker != nullptr ? marker : "";
    walk.oneLevel = true;
    walk.onePage = true;
    Entries entries(flags);
    const bool listed = listEngine(fs, walk, count, entries);
    if (!listed && walk.next != nullptr) {
        VREL_FREE(walk.next);
        walk.next = nullptr;
    }
    if (next_marker != nullptr) *next_marker = walk.next;
    return listed ? entries.release() : nullptr;
}

void vrelFreeDirEntries(VrelDirEntry *array, int32_t count) noexcept { freeListed(array, count); }

void vrelFreeFileInfo(VrelFileInfo *array, int32_t count) noexcept { freeListed(array, count); }

}  // extern "C"
