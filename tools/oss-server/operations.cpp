// The object and bucket operations of the object service: put, copy, get and head
// (ranges included), ACL, delete, listing and multi-delete, answered as the real
// service answers them. Addressing and authentication are done before these run.
#include <algorithm>
#include <cstring>

#include "answers.h"
#include "delete_body.h"
#include "service.h"
#include "wire/chars.h"
#include "wire/crc64.h"
#include "wire/decimal.h"
#include "wire/digest.h"
#include "wire/text.h"

namespace vrel::server {
namespace {

// Turns an already addressed request into store calls and a Response. The helpers at the top judge
// headers (digest, entity tags, range, metadata size) without touching the store, and the
// OssService methods run them before they write, so a request refused by them changes nothing.
// Uploads and copies fill an ObjectMeta, take the answer's headers from it and only then move it
// into the bucket. Modification times come from control_.now(). The methods use
// store_.find(call.bucket) without a null test, so the caller must already have established that
// the bucket exists.
constexpr std::string_view kMetaPrefix = "x-oss-meta-";
// All user metadata of an object, names (without the prefix) and values, at most.
constexpr size_t kUserMetaLimit = 8 * 1024;

// Checks a Content-MD5 header against the body's digest: true when it matches or is
// absent (and not required).
bool contentMd5Ok(const Request &req, bool required, const wire::Md5 &actual) {
    const std::string *h = req.header("Content-MD5");
    if (!h) return !required;
    // The header holds base64 of the 16 raw digest bytes, not hex: 32 hex digits would decode to
    // 24 bytes and fail the size test. That test also keeps memcmp from reading past the end of a
    // shorter value.
    auto digest = wire::base64Decode(*h);
    if (!digest || digest->size() != 16) return false;
    return std::memcmp(digest->data(), actual.data(), 16) == 0;
}

// Whether a conditional header's list of entity tags names the object's ETag ("*" names
// any). If-Match compares strongly (a weak tag, W/"...", never matches), If-None-Match
// weakly. A tag is compared with or without its quotes.
bool namesTag(std::string_view list, std::string_view etag, bool strong) {
    if (etag.size() >= 2 && etag.front() == '"') etag = etag.substr(1, etag.size() - 2);
    while (!list.empty()) {
        std::string_view tag = trimBlanks(takePiece(list, ","));
        // W/ stands outside the quotes, so it has to come off before they can be recognised. For
        // an object tagged "AB", the list W/"AB", "CD" matches at its first piece for
        // If-None-Match, while for If-Match neither piece does.
        bool weak = tag.substr(0, 2) == "W/";
        if (weak) tag.remove_prefix(2);
        if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
        if (tag == "*" || (tag == etag && !(weak && strong))) return true;
    }
    // An empty list also ends here, so an If-Match header without a value names nothing and leads
    // to 412.
    return false;
}

// If-Match and If-None-Match of a GET or HEAD against the object: 412 when If-Match names
// none of its tags, 304 (no body) when If-None-Match names one; nothing when it may go on.
std::optional<Response> preconditions(const Request &req, const ObjectMeta &meta) {
    // If-Match is judged first, so 412 wins when both headers would stop the request. An absent
    // header puts no condition on the answer.
    if (const std::string *ifMatch = req.header("If-Match"); ifMatch && !namesTag(*ifMatch, meta.etag, true))
        return errorAnswer(req, 412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold.");
    if (const std::string *ifNone = req.header("If-None-Match"); ifNone && namesTag(*ifNone, meta.etag, false)) {
        Response r;
        r.status = 304;
        r.headers.emplace_back("ETag", meta.etag);
        r.headers.emplace_back("Last-Modified", wire::httpDate(meta.mtime));
        // No bytes are attached: headOnly marks an answer without a body, and data.length still
        // tells the size of the object.
        r.headOnly = true;
        r.hasData = true;
        r.data.length = meta.size;
        return r;
    }
    return std::nullopt;
}

// An inclusive byte range as asked by a Range header.
struct RangeAsk {
    bool present = false;   // a Range header of one range we understand
    bool suffix = false;    // bytes=-N
    // For a suffix range this is N, the count of bytes wanted from the end, not an offset.
    uint64_t first = 0;
    uint64_t last = UINT64_MAX;   // UINT64_MAX: to the end
};

// Each early return leaves present false, even if first or last has been filled in by then, and
// the caller then treats the request as one without a range. bytes=0-99 gives first 0 and last 99,
// bytes=5- leaves last at UINT64_MAX, and bytes=-5 gives suffix with first 5.
RangeAsk parseRange(const std::string *header) {
    RangeAsk r;
    if (!header) return r;
    std::string_view v = *header;
    if (v.substr(0, 6) != "bytes=") return r;
    v.remove_prefix(6);
    size_t dash = v.find('-');
    // A comma means several ranges, which are not served: the whole header is ignored.
    if (dash == std::string_view::npos || v.find_first_of(",", 0) != std::string_view::npos) return r;
    auto num = [](std::string_view s, uint64_t &out) {
        // Nineteen digits are at most 9999999999999999999, below UINT64_MAX
        // (18446744073709551615), so a number sent by a client can never pass for the "to the end"
        // mark in last.
        return s.size() <= 19 && vrel::wire::parseDecimal(s, out);
    };
    std::string_view a = v.substr(0, dash), b = v.substr(dash + 1);
    if (a.empty()) {
        if (!num(b, r.first)) return r;
        r.suffix = true;
    } else {
        if (!num(a, r.first)) return r;
        // A reversed range such as 9-3 is ignored rather than answered with an error. This check
        // is also what lets getObject compute last - first without wrapping.
        if (!b.empty() && (!num(b, r.last) || r.last < r.first)) return r;
    }
    r.present = true;
    return r;
}

bool userMetaTooLarge(const Pairs &meta) {
    size_t total = 0;
    // The subtraction needs every name to start with the prefix, which userMetaOf ensures; a
    // shorter name would wrap around. x-oss-meta-color with the value red counts 5 + 3 = 8 bytes.
    for (const auto &[n, v] : meta) total += n.size() - kMetaPrefix.size() + v.size();
    return total > kUserMetaLimit;
}

Response userMetaRefused(const Request &req) {
    return errorAnswer(req, 400, "InvalidArgument", "Your metadata headers exceed the maximum allowed metadata size.");
}

}  // namespace

// Names come back in lower case with the prefix kept, in the order of the headers. A repeated
// header yields one pair for each time it was sent.
Pairs userMetaOf(const Request &req) {
    Pairs meta;
    for (const auto &[n, v] : req.headers) {
        std::string name = wire::asciiLowered(n);
        if (name.compare(0, kMetaPrefix.size(), kMetaPrefix) == 0) meta.emplace_back(name, v);
    }
    return meta;
}

// Sets only the content type and the user metadata. ETag, CRC, size and time stay as they are,
// which copyObject relies on when it replaces the metadata of a copied object.
void takeRequestedMeta(const Request &req, ObjectMeta &meta) {
    const std::string *type = req.header("Content-Type");
    meta.contentType = type ? *type : "application/octet-stream";
    meta.userMeta = userMetaOf(req);
}

Response OssService::putObject(const Request &req, const Call &call, Admission &a, const wire::Md5 &md5) {
    if (userMetaTooLarge(userMetaOf(req))) return userMetaRefused(req);
    if (!contentMd5Ok(req, false, md5))
        return errorAnswer(req, 400, "InvalidDigest", "The Content-MD5 you specified is not valid.");
    // The body was taken in before this method runs, so an earlier write failure is only reported
    // here, as an exception, before anything can be committed.
    if (a.writeFailed) throw StoreError("cannot write an object file");
    ObjectMeta meta;
    takeRequestedMeta(req, meta);
    // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "\"" + text + "\"".
    meta.etag = wire::hexUpper(wire::asBytes(md5));
    meta.etag.insert(meta.etag.begin(), '"');
    meta.etag.push_back('"');
    meta.crc = a.crc;
    meta.size = a.length;
    meta.mtime = control_.now();
    Response r;
    // The headers have to be filled before the commit or put below, because both are given meta by
    // std::move.
    r.headers.emplace_back("ETag", meta.etag);
    r.headers.emplace_back("x-oss-hash-crc64ecma", std::to_string(meta.crc));
    // With an upload the body already went to it and only the commit is left; otherwise the bytes
    // were gathered in a.kept and move into the bucket with no copy.
    if (a.upload) a.upload->commit(std::move(meta));
    else store_.find(call.bucket)->put(call.key, std::move(meta), std::make_shared<const std::string>(std::move(a.kept)));
    return r;
}

Response OssService::copyObject(const Request &req, const Call &call) {
    // The caller must have seen this header, since the pointer is used untested. The split is made
    // at the first plain slash and decoding comes after it: /photos/a%2Fb names the key a/b in the
    // bucket photos.
    std::string_view source = *req.header("x-oss-copy-source");
    if (!source.empty() && source.front() == '/') source.remove_prefix(1);
    auto srcBucket = wire::percentDecode(takePiece(source, "/"));
    auto srcKey = wire::percentDecode(source);
    if (!srcBucket || !srcKey || srcKey->empty())
        return errorAnswer(req, 400, "InvalidArgument", "The x-oss-copy-source header is not valid.");
    // A name that breaks the bucket rules is never looked up and gets the same 404 as an unknown
    // bucket.
    Bucket *from = wire::isValidBucketName(*srcBucket) ? store_.find(*srcBucket) : nullptr;
    if (!from) return errorAnswer(req, 404, "NoSuchBucket", "The specified bucket does not exist.");
    // One read supplies both metadata and data, so the two describe the same object. UINT64_MAX as
    // the length asks for everything.
    auto src = from->read(*srcKey, 0, UINT64_MAX);
    if (!src) return errorAnswer(req, 404, "NoSuchKey", "The specified key does not exist.");
    ObjectMeta meta = src->first;
    const std::string *directive = req.header("x-oss-metadata-directive");
    // The match is exact. With any other value, or no directive, the copy keeps the content type
    // and user metadata of its source; with REPLACE both come from this request, and user metadata
    // it does not send is dropped.
    if (directive && *directive == "REPLACE") {
        if (userMetaTooLarge(userMetaOf(req))) return userMetaRefused(req);
        takeRequestedMeta(req, meta);
    }
    meta.mtime = control_.now();
    Response r = copyAnswer(meta.etag, meta.mtime);
    r.headers.emplace_back("ETag", meta.etag);
    r.headers.emplace_back("x-oss-hash-crc64ecma", std::to_string(meta.crc));
    Bucket *to = store_.find(call.bucket);
    const ObjectData &data = src->second;
    // A bucket that gives no upload here keeps its objects in memory and takes the other branch.
    if (auto upload = to->beginUpload(call.key, meta)) {
        // On disk the bytes go file to file, a slice at a time.
        forEachSlice(data, 0, data.length, [&](const char *p, size_t n) {
            upload->write(p, n);
            return true;
        });
        upload->commit(std::move(meta));
    } else {
        std::shared_ptr<const std::string> bytes = data.bytes;
        // A view of the whole string is shared between source and copy, which works because the
        // bytes are const. Only a partial view needs a string of its own.
        if (data.offset != 0 || data.length != bytes->size())
            bytes = std::make_shared<const std::string>(bytes->substr(data.offset, data.length));
        to->put(call.key, std::move(meta), std::move(bytes));
    }
    return r;
}

Response OssService::getObject(const Request &req, const Call &call, bool headOnly, bool ignoreRange,
                              int attempt) {
    // The range and the conditions are worked out from head() before any data is read. A GET then
    // reads the bytes in a second step, so it must confirm that the object is still the same one;
    // a HEAD never reads.
    Bucket *bucket = store_.find(call.bucket);
    auto meta = bucket->head(call.key);
    if (!meta) return errorAnswer(req, 404, "NoSuchKey", "The specified key does not exist.");
    if (auto answered = preconditions(req, *meta)) return std::move(*answered);
    RangeAsk ask = ignoreRange ? RangeAsk{} : parseRange(req.header("Range"));
    const std::string *behavior = req.header("x-oss-range-behavior");
    bool standard = behavior && wire::equalsNoCase(*behavior, "standard");
    uint64_t size = meta->size;
    bool partial = false;
    // For an empty object last stays 0 instead of wrapping to UINT64_MAX; partial stays false
    // then, so it is not used.
    uint64_t first = 0, last = size ? size - 1 : 0;
    if (ask.present) {
        if (ask.suffix) {
            // The last zero bytes are an error only under the standard behaviour; otherwise the
            // request gets the whole object with 200.
            if (ask.first == 0 && standard) {
                auto r = errorAnswer(req, 416, "InvalidRange", "The requested range cannot be satisfied.");
                r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
                return r;
            }
            // With 10 bytes stored, bytes=-3 gives 7 to 9. bytes=-20 gives 0 to 9 under the
            // standard behaviour and otherwise the plain 200 answer. An empty object is sent whole
            // in both cases, as it has no last byte to name.
            if (ask.first > 0 && (ask.first <= size || standard) && size > 0) {
                partial = true;
                first = ask.first >= size ? 0 : size - ask.first;
            }
        } else if (ask.first >= size) {
            // Offset 10 of a 10-byte object is already past the end: 416 under the standard
            // behaviour, else the whole object.
            if (standard) {
                auto r = errorAnswer(req, 416, "InvalidRange", "The requested range cannot be satisfied.");
                r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
                return r;
            }
        } else if (ask.last == UINT64_MAX || ask.last < size || standard) {
            // Without the standard behaviour a range reaching past the end is ignored.
            partial = true;
            first = ask.first;
            // size is at least 1 here, because first is below it. For 10 bytes, 4- becomes 4 to 9,
            // and so does 4-20 under the standard behaviour; without that, 4-20 never gets here
            // and all 10 bytes are sent.
            last = std::min(ask.last, size - 1);
        }
    }
    uint64_t length = partial ? last - first + 1 : size;
    Response r;
    r.hasData = true;
    if (headOnly) {
        // HEAD is answered from the metadata: no byte of the object is read.
        r.data.length = length;
    } else {
        auto got = bucket->read(call.key, partial ? first : 0, length);
        // The key can be deleted after head() found it.
        if (!got) return errorAnswer(req, 404, "NoSuchKey", "The specified key does not exist.");
        // Replaced between head() and read(): the range and the conditions were worked out
        // for another object.
        if (got->first.size != size || got->first.etag != meta->etag) {
            // The whole method runs again, so conditions and range are judged against the new
            // object. The attempt count ends this when the object keeps changing.
            if (attempt < 3) return getObject(req, call, headOnly, ignoreRange, attempt + 1);
            return errorAnswer(req, 503, "ServiceUnavailable", "The object changed while it was read; please retry.");
        }
        r.data = std::move(got->second);
    }
    const ObjectMeta &m = *meta;
    r.status = partial ? 206 : 200;
    r.headers.emplace_back("Content-Type", m.contentType);
    r.headers.emplace_back("ETag", m.etag);
    r.headers.emplace_back("Last-Modified", wire::httpDate(m.mtime));
    r.headers.emplace_back("Accept-Ranges", "bytes");
    r.headers.emplace_back("x-oss-object-type", "Normal");
    r.headers.emplace_back("x-oss-storage-class", "Standard");
    r.headers.emplace_back("x-oss-hash-crc64ecma", std::to_string(m.crc));
    for (const auto &[n, v] : m.userMeta) r.headers.emplace_back(n, v);
    if (partial)
        r.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                                    "/" + std::to_string(size));
    r.headOnly = headOnly;
    return r;
}

Response OssService::getAcl(const Request &req, const Call &call) {
    // The key is looked up only to tell whether it exists; the ACL itself is the same for every
    // object and names the configured owner.
    if (!store_.find(call.bucket)->head(call.key))
        return errorAnswer(req, 404, "NoSuchKey", "The specified key does not exist.");
    return aclAnswer(config_.owner);
}

Response OssService::deleteObject(const Request &, const Call &call) {
    // The outcome of remove is not looked at, so deleting a key that does not exist also answers
    // 204.
    store_.find(call.bucket)->remove(call.key);
    Response r;
    r.status = 204;
    return r;
}

Response OssService::listObjects(const Request &req, const Call &call, int extraEntries) {
    const std::string *prefix = queryValue(call.query, "prefix");
    const std::string *marker = queryValue(call.query, "marker");
    const std::string *delimiter = queryValue(call.query, "delimiter");
    const std::string *encoding = queryValue(call.query, "encoding-type");
    const std::string *maxKeysText = queryValue(call.query, "max-keys");
    int maxKeys = 100;
    if (maxKeysText) {
        if (!vrel::wire::parseDecimal(*maxKeysText, maxKeys) || maxKeys < 1 || maxKeys > 1000)
            return errorAnswer(req, 400, "InvalidArgument", "The max-keys value must be between 1 and 1000.");
    }
    if (encoding && *encoding != "url")
        return errorAnswer(req, 400, "InvalidArgument", "The encoding-type value must be url.");
    bool url = encoding != nullptr;
    std::string pre = prefix ? *prefix : "", mark = marker ? *marker : "", delim = delimiter ? *delimiter : "";

    // extraEntries lets the caller have more entries returned than max-keys allows, while the
    // answer still states the max-keys that was asked for.
    size_t limit = static_cast<size_t>(maxKeys) + static_cast<size_t>(extraEntries);
    std::vector<ListedObject> contents;
    std::vector<std::string> prefixes;
    std::string lastEntry;
    bool truncated = false;
    size_t count = 0;
    store_.find(call.bucket)->scan(pre, mark, [&](const std::string &key, const ObjectMeta &meta) {
        std::string common;
        if (!delim.empty()) {
            // The search starts behind the prefix, so a delimiter inside the prefix does not
            // group. With prefix a/ and delimiter /, the key a/b/c falls into the common prefix
            // a/b/.
            size_t at = key.find(delim, pre.size());
            if (at != std::string::npos) common = key.substr(0, at + delim.size());
        }
        // Keys of a group already listed are passed over without counting. The comparison with
        // mark does the same across pages: after marker a/b/, the key a/b/c still sorts later, but
        // its group was on the page before. Comparing with lastEntry alone needs the keys of a
        // group to arrive one after another.
        if (!common.empty() && (common == lastEntry || common <= mark)) return true;
        // Only a further entry sets truncated, so a listing that fits the limit exactly is
        // complete. With a limit of 2, delimiter / and the keys a/1, a/2, b and c, the page holds
        // a/ and b, c stops the scan, and the next marker is b.
        if (count == limit) {
            truncated = true;
            return false;
        }
        ++count;
        if (common.empty()) {
            contents.push_back({key, meta});
            lastEntry = key;
        } else {
            prefixes.push_back(common);
            lastEntry = common;
        }
        return true;
    });

    return listingAnswer({.bucket = call.bucket,
                          .prefix = pre,
                          .marker = mark,
                          .delimiter = delim,
                          .maxKeys = maxKeys,
                          .urlEncoded = url,
                          .truncated = truncated,
                          .nextMarker = lastEntry,
                          .owner = config_.owner,
                          .contents = contents,
                          .prefixes = prefixes});
}

Response OssService::deleteMany(const Request &req, const Call &call, const std::string &body, const wire::Md5 &md5) {
    // Unlike for a PUT, the digest is required here. Digest and XML are both checked before the
    // first removal, so a refused request deletes nothing.
    if (!contentMd5Ok(req, true, md5))
        return errorAnswer(req, 400, "InvalidDigest", "The Content-MD5 you specified is not valid.");
    auto ask = parseDeleteBody(body);
    if (!ask)
        return errorAnswer(req, 400, "MalformedXML",
                     "The XML you provided was not well-formed or did not validate against our published schema.");
    Bucket *bucket = store_.find(call.bucket);
    for (const auto &key : ask->keys)
        if (!key.empty()) bucket->remove(key);
    // The answer is built from the keys as asked for, including empty ones that were skipped and
    // keys that did not exist.
    return deleteAnswer(ask->keys, ask->quiet);
}

}  // namespace vrel::server
