// Version-1 request signing, shared by the client that signs and the local server that
// checks, so that both build the string to sign from the same rules.
#include "wire/signature.h"

#include <algorithm>
#include <array>

#include "wire/chars.h"
#include "wire/digest.h"

namespace vrel::wire {
namespace {

// Returns a view into the caller's text, so nothing is copied and the result lives only as long as
// that text. A value made up of blanks alone comes back empty.
std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Query parameters that are signed. Sorted, for binary search; names are case-sensitive.
constexpr std::array<std::string_view, 38> kSubResources = {
    "acl",
    "append",
    "bucketInfo",
    "cname",
    "comp",
    "cors",
    "delete",
    "encryption",
    "lifecycle",
    "location",
    "logging",
    "objectMeta",
    "partNumber",
    "policy",
    "position",
    "qos",
    "referer",
    "replication",
    "response-cache-control",
    "response-content-disposition",
    "response-content-encoding",
    "response-content-language",
    "response-content-type",
    "response-expires",
    "restore",
    "security-token",
    "stat",
    "symlink",
    "tagging",
    "torrent",
    "uploadId",
    "uploads",
    "versionId",
    "versioning",
    "versions",
    "website",
    "worm",
    "x-oss-process",
};
// The binary search needs byte order, in which capitals come before small letters: "uploadId"
// stands before "uploads" because 'I' is less than 's'. A name inserted out of place stops the
// build here instead of being missed in lookups.
static_assert(std::is_sorted(kSubResources.begin(), kSubResources.end()));

}  // namespace

bool isSubResource(std::string_view name) {
    return std::binary_search(kSubResources.begin(), kSubResources.end(), name);
}

// Parameters that are not sub-resources (listing parameters, say) are left out, so a
// caller may hand over the whole query.
std::string canonicalResource(std::string_view bucket, std::string_view key,
                              const HeaderList &subResources) {
    std::string out = "/";
    // Without a bucket the key is dropped as well, and the path stays "/".
    if (!bucket.empty()) {
        out.append(bucket);
        out += '/';
        out.append(key);
    }
    // Pointers into the caller's list, valid because that list is not changed during the call.
    std::vector<const std::pair<std::string, std::string> *> signed_;
    for (const auto &p : subResources)
        if (isSubResource(p.first)) signed_.push_back(&p);
    // Pairs compare by name, then by value, so the order of the query does not matter even when a
    // name repeats.
    std::sort(signed_.begin(), signed_.end(), [](auto *a, auto *b) { return *a < *b; });
    char sep = '?';
    for (const auto *p : signed_) {
        out += sep;
        sep = '&';
        out += p->first;
        // An empty value leaves the bare name with no "=": {"uploadId","7"} and {"acl",""} give
        // "?acl&uploadId=7".
        if (!p->second.empty()) {
            out += '=';
            out += p->second;
        }
    }
    return out;
}

std::string stringToSign(std::string_view verb, const HeaderList &headers,
                         std::string_view resource) {
    std::string_view md5, type, date, ossDate;
    // Kept apart from ossDate because an x-oss-date that is present but empty still takes the Date
    // slot.
    bool haveOssDate = false;
    std::vector<std::pair<std::string, std::string_view>> oss;
    for (const auto &[name, value] : headers) {
        if (equalsNoCase(name, "content-md5")) {
            // The first value that is not blank wins; later repeats are ignored.
            if (md5.empty()) md5 = trim(value);
        } else if (equalsNoCase(name, "content-type")) {
            if (type.empty()) type = trim(value);
        } else if (equalsNoCase(name, "date")) {
            if (date.empty()) date = trim(value);
        } else if (startsWithNoCase(name, "x-oss-")) {
            std::string lname = asciiLowered(name);
            if (lname == "x-oss-date" && !haveOssDate) {
                ossDate = trim(value);
                haveOssDate = true;
            }
            // The header x-oss-date is listed here too, so its value appears both in the Date slot
            // and among these lines.
            oss.emplace_back(std::move(lname), trim(value));
        }
    }
    // Stable, so repeated headers keep the order they were sent in.
    std::stable_sort(oss.begin(), oss.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });

    std::string out;
    out.append(verb);
    out += '\n';
    out.append(md5);
    out += '\n';
    out.append(type);
    out += '\n';
    out.append(haveOssDate ? ossDate : date);
    out += '\n';
    // Each header line brings its own newline, so the resource follows directly:
    // "GET\n\n\nD\nx-oss-a:1\n/b/k".
    for (const auto &[name, value] : oss) {
        out += name;
        out += ':';
        out.append(value);
        out += '\n';
    }
    out.append(resource);
    return out;
}

// The base64 is taken over the 20 raw MAC bytes, not their hex form, which gives 28 characters
// ending in one "=".
std::string signature(std::string_view secret, std::string_view stringToSign) {
    auto mac = hmacSha1(secret, stringToSign);
    return base64Encode({reinterpret_cast<const char *>(mac.data()), mac.size()});
}

std::string authorization(std::string_view keyId, std::string_view secret,
                          std::string_view stringToSign) {
    std::string out = "OSS ";
    out.append(keyId);
    out += ':';
    out += signature(secret, stringToSign);
    return out;
}

}  // namespace vrel::wire
