// The object service: every request is addressed (path style for IP and localhost hosts,
// virtual-hosted otherwise), matched against the scripted faults, authenticated with
// signature version 1 and then served from the store, answering as the real service does.
#include "service.h"

#include <mxml.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <random>

#include "wire/chars.h"
#include "wire/crc64.h"
#include "wire/digest.h"
#include "wire/signature.h"
#include "wire/text.h"

namespace vrel::server {
namespace {

constexpr size_t kMaxKeyBytes = 1023;
constexpr int kMaxDeleteKeys = 1000;
constexpr std::time_t kMaxSkewSeconds = 15 * 60;
constexpr uint64_t kMaxXmlBody = 8u << 20;
constexpr std::string_view kXmlDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr std::string_view kMetaPrefix = "x-oss-meta-";

// XML text for any bytes: what XML 1.0 cannot carry is written as a character reference,
// as close as an answer without encoding-type=url can come.
std::string xmlText(std::string_view raw) { return wire::xmlEscapeAny(raw); }

bool validUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        else return false;
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

const std::string *queryValue(const Pairs &q, std::string_view name) {
    for (const auto &[n, v] : q)
        if (n == name) return &v;
    return nullptr;
}

std::string etagOf(std::string_view data) { return "\"" + wire::hexUpper(wire::asBytes(wire::md5(data))) + "\""; }

// Checks a Content-MD5 header against the body: nullopt when it matches or is absent
// (and not required), else false.
bool contentMd5Ok(const Request &req, bool required) {
    const std::string *h = req.header("Content-MD5");
    if (!h) return !required;
    auto digest = wire::base64Decode(*h);
    if (!digest || digest->size() != 16) return false;
    auto actual = wire::md5(req.body);
    return std::memcmp(digest->data(), actual.data(), 16) == 0;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// An inclusive byte range as asked by a Range header.
struct RangeAsk {
    bool present = false;   // a Range header of one range we understand
    bool suffix = false;    // bytes=-N
    uint64_t first = 0;
    uint64_t last = UINT64_MAX;   // UINT64_MAX: to the end
};

RangeAsk parseRange(const std::string *header) {
    RangeAsk r;
    if (!header) return r;
    std::string_view v = *header;
    if (v.substr(0, 6) != "bytes=") return r;
    v.remove_prefix(6);
    size_t dash = v.find('-');
    if (dash == std::string_view::npos || v.find_first_of(",", 0) != std::string_view::npos) return r;
    auto num = [](std::string_view s, uint64_t &out) {
        if (s.empty() || s.size() > 19 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        std::from_chars(s.data(), s.data() + s.size(), out);
        return true;
    };
    std::string_view a = v.substr(0, dash), b = v.substr(dash + 1);
    if (a.empty()) {
        if (!num(b, r.first)) return r;
        r.suffix = true;
    } else {
        if (!num(a, r.first)) return r;
        if (!b.empty() && (!num(b, r.last) || r.last < r.first)) return r;
    }
    r.present = true;
    return r;
}

// Reads the multi-delete body; nullopt when it is not well-formed or breaks the limits.
struct DeleteAsk {
    bool quiet = false;
    std::vector<std::string> keys;
};

void silentXmlError(const char *) {}

std::string textOf(mxml_node_t *node) {
    std::string out;
    for (mxml_node_t *c = mxmlGetFirstChild(node); c; c = mxmlGetNextSibling(c)) {
        if (mxmlGetType(c) == MXML_OPAQUE) {
            if (const char *t = mxmlGetOpaque(c)) out += t;
        } else if (mxmlGetType(c) == MXML_ELEMENT) {
            return {};
        }
    }
    return out;
}

bool onlyWhitespace(mxml_node_t *node) {
    if (mxmlGetType(node) != MXML_OPAQUE) return false;
    const char *t = mxmlGetOpaque(node);
    return !t || std::strspn(t, " \t\r\n") == std::strlen(t);
}

std::optional<DeleteAsk> parseDeleteBody(const std::string &body) {
    if (body.empty() || body.find('\0') != std::string::npos) return std::nullopt;
    // The loader drops text after the last tag at the end of input; such text is no XML.
    size_t last = body.find_last_not_of(" \t\r\n");
    if (last == std::string::npos || body[last] != '>') return std::nullopt;
    mxmlSetErrorCallback(silentXmlError);
    // Parsed under a node of our own: whatever the text holds (several top-level nodes,
    // a parse error halfway) then hangs below it and is freed with it.
    mxml_node_t *tree = mxmlNewElement(MXML_NO_PARENT, "document");
    struct Free {
        mxml_node_t *t;
        ~Free() { mxmlDelete(t); }
    } guard{tree};
    if (!mxmlLoadString(tree, body.c_str(), MXML_OPAQUE_CALLBACK)) return std::nullopt;
    mxml_node_t *root = nullptr;
    for (mxml_node_t *c = mxmlGetFirstChild(tree); c; c = mxmlGetNextSibling(c)) {
        if (mxmlGetType(c) != MXML_ELEMENT) {
            if (onlyWhitespace(c)) continue;
            return std::nullopt;
        }
        const char *name = mxmlGetElement(c);
        if (name && name[0] == '?') continue;   // the XML declaration
        if (root || !name || std::strcmp(name, "Delete") != 0) return std::nullopt;
        root = c;
    }
    if (!root) return std::nullopt;
    DeleteAsk ask;
    bool sawQuiet = false;
    for (mxml_node_t *c = mxmlGetFirstChild(root); c; c = mxmlGetNextSibling(c)) {
        if (mxmlGetType(c) != MXML_ELEMENT) {
            if (onlyWhitespace(c)) continue;
            return std::nullopt;
        }
        std::string_view name = mxmlGetElement(c);
        if (name == "Quiet") {
            std::string v = wire::asciiLowered(textOf(c));
            if (sawQuiet || (v != "true" && v != "false")) return std::nullopt;
            ask.quiet = v == "true";
            sawQuiet = true;
        } else if (name == "Object") {
            mxml_node_t *key = nullptr;
            for (mxml_node_t *k = mxmlGetFirstChild(c); k; k = mxmlGetNextSibling(k)) {
                if (mxmlGetType(k) != MXML_ELEMENT) {
                    if (onlyWhitespace(k)) continue;
                    return std::nullopt;
                }
                if (key || std::strcmp(mxmlGetElement(k), "Key") != 0) return std::nullopt;
                key = k;
            }
            if (!key) return std::nullopt;
            for (mxml_node_t *t = mxmlGetFirstChild(key); t; t = mxmlGetNextSibling(t))
                if (mxmlGetType(t) != MXML_OPAQUE) return std::nullopt;
            ask.keys.push_back(textOf(key));
            if (ask.keys.size() > static_cast<size_t>(kMaxDeleteKeys)) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    if (ask.keys.empty()) return std::nullopt;
    return ask;
}

}  // namespace

// What the request addresses.
struct OssService::Call {
    std::string host;          // Host without port
    std::string bucket;        // empty: the service itself
    std::string key;           // decoded; empty: a bucket request
    Pairs query;
    Pairs subResources;        // the query parameters that are signed
    RequestInfo info;
};

OssService::OssService(ServiceConfig config, Store &store, Control &control)
    : config_(std::move(config)), store_(store), control_(control) {
    requestIdBase_ = std::random_device{}();
    requestIdBase_ = (requestIdBase_ << 32) ^ static_cast<uint64_t>(std::time(nullptr));
}

uint64_t OssService::bodyLimit(const Request &head) {
    return head.method == "PUT" ? config_.maxObjectSize : kMaxXmlBody;
}

std::string OssService::finish(const Request &req, Response &resp) {
    char id[32];
    std::snprintf(id, sizeof id, "%016llX%08llX", static_cast<unsigned long long>(requestIdBase_),
                  static_cast<unsigned long long>(requestCounter_.fetch_add(1) & 0xffffffffu));
    resp.headers.emplace_back("x-oss-request-id", id);
    resp.headers.emplace_back("Date", wire::httpDate(std::time(nullptr)));
    resp.headers.emplace_back("Server", "vrel-oss-server");
    if (req.method == "HEAD") resp.headOnly = true;
    // The id goes into an error body as well as the header.
    size_t at = resp.text.find("<RequestId></RequestId>");
    if (at != std::string::npos) resp.text.insert(at + 11, id);
    return id;
}

Response OssService::error(const Request &req, int status, std::string_view code, std::string_view message,
                           std::string_view extraXml) {
    Response r;
    r.status = status;
    if (status >= 300) {
        const std::string *host = req.header("Host");
        r.headers.emplace_back("Content-Type", "application/xml");
        r.text = std::string(kXmlDecl) + "<Error>\n  <Code>" + xmlText(code) + "</Code>\n  <Message>" +
                 xmlText(message) + "</Message>\n  <RequestId>" + "</RequestId>\n  <HostId>" +
                 xmlText(host ? *host : "") + "</HostId>\n" + std::string(extraXml) + "</Error>\n";
    }
    return r;
}

void OssService::record(const Request &req, const Response &resp, std::string fault, uint64_t bodyLength,
                        std::string bodyMd5) {
    JournalEntry e;
    e.method = req.method;
    e.path = req.path;
    e.query = req.query;
    e.headers = req.headers;
    for (auto &[n, v] : e.headers)
        if (wire::equalsNoCase(n, "x-oss-security-token")) v = "(redacted)";
    e.bodyLength = bodyLength;
    e.bodyMd5 = std::move(bodyMd5);
    e.status = resp.delivery.resetBefore ? 0 : resp.status;
    e.fault = std::move(fault);
    control_.record(std::move(e));
}

Response OssService::tooLarge(const Request &head) {
    Response r = error(head, 400, "EntityTooLarge", "Your proposed upload exceeds the maximum allowed size.");
    finish(head, r);
    record(head, r, "", head.body.size(), wire::hexLower(wire::asBytes(wire::md5(head.body))));
    return r;
}

Response OssService::malformed(const Request &head, std::string_view why) {
    Response r = error(head, 400, "InvalidArgument", why);
    finish(head, r);
    record(head, r, "", head.body.size(), wire::hexLower(wire::asBytes(wire::md5(head.body))));
    return r;
}

Response OssService::handle(Request &req) {
    // Taken before the operation: a PUT moves the body into the store.
    uint64_t bodyLength = req.body.size();
    std::string bodyMd5 = wire::hexLower(wire::asBytes(wire::md5(req.body)));
    std::string fault;
    Response r;
    try {
        r = process(req, fault);
    } catch (const std::exception &) {
        // A failed disk write or an allocation: the request fails, the server goes on.
        r = error(req, 500, "InternalError", "We encountered an internal error. Please try again.");
    }
    finish(req, r);
    if (!fault.empty()) {
        // Answer-shaping faults act on the finished answer.
        if (fault.rfind("malformed-xml", 0) == 0 && !r.text.empty() && r.text[0] == '<') {
            r.text = r.text.substr(0, r.text.size() / 2) + "</Mismatched><<&";
        }
        if (fault.rfind("bad-crc", 0) == 0) {
            for (auto &[n, v] : r.headers) {
                if (n != "x-oss-hash-crc64ecma") continue;
                uint64_t crc = 0;
                std::from_chars(v.data(), v.data() + v.size(), crc);
                v = std::to_string(crc ^ 0x5a5a5a5a5a5a5a5aull);
            }
        }
    }
    record(req, r, fault, bodyLength, bodyMd5);
    return r;
}

Response OssService::process(Request &req, std::string &faultText) {
    Call call;
    const std::string *hostHeader = req.header("Host");
    std::string_view host = hostHeader ? std::string_view(*hostHeader) : std::string_view("localhost");
    if (!host.empty() && host.front() == '[') {
        host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    call.host = wire::asciiLowered(host);
    std::string_view path = req.path;   // starts with "/"
    std::string_view keyPart;
    bool pathStyle = wire::isPathStyleHost(call.host);
    if (pathStyle) {
        std::string_view rest = path.substr(1);
        size_t slash = rest.find('/');
        auto bucket = wire::percentDecode(rest.substr(0, slash));
        if (!bucket) return error(req, 400, "InvalidArgument", "The request URI is malformed.");
        call.bucket = *bucket;
        keyPart = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
    } else {
        call.bucket = call.host.substr(0, call.host.find('.'));
        keyPart = path.substr(1);
    }
    auto key = wire::percentDecode(keyPart);
    auto query = parseQuery(req.query);
    if (!key || !query) return error(req, 400, "InvalidArgument", "The request URI is malformed.");
    call.key = std::move(*key);
    call.query = std::move(*query);
    for (const auto &[n, v] : call.query)
        if (wire::isSubResource(n)) call.subResources.emplace_back(n, v);

    const std::string &m = req.method;
    RequestInfo &info = call.info;
    info.method = m;
    info.bucket = call.bucket;
    info.key = call.key;
    info.sub = call.subResources.empty() ? "none" : call.subResources.front().first;
    bool hasSub = !call.subResources.empty();
    auto sub = [&](std::string_view name) { return call.subResources.size() == 1 && call.subResources[0].first == name; };
    if (call.key.empty()) {
        info.op = m == "GET" && !hasSub ? "list" : m == "POST" && sub("delete") ? "multi-delete" : "other";
    } else if (m == "PUT" && !hasSub) {
        info.op = req.header("x-oss-copy-source") ? "copy" : "put";
    } else if (m == "GET" && !hasSub) info.op = "get";
    else if (m == "GET" && sub("acl")) info.op = "acl";
    else if (m == "HEAD" && !hasSub) info.op = "head";
    else if (m == "DELETE" && !hasSub) info.op = "delete";
    else info.op = "other";

    std::optional<FaultRule> fault = control_.take(info);
    Delivery delivery;
    bool ignoreRange = false;
    int extraEntries = 0;
    if (fault) {
        faultText = fault->describe();
        switch (fault->action) {
        case FaultRule::Action::Status: {
            std::string code = fault->code.empty() ? std::string(reasonPhrase(fault->status)) : fault->code;
            std::string message = fault->message.empty() ? std::string(reasonPhrase(fault->status)) : fault->message;
            return error(req, fault->status, code, message);
        }
        case FaultRule::Action::Reset:
            if (!fault->midBody) {
                Response r;
                r.delivery.resetBefore = true;
                return r;
            }
            delivery.mid = Delivery::Mid::Reset;
            break;
        case FaultRule::Action::Stall:
            if (fault->midBody) {
                delivery.mid = Delivery::Mid::Stall;
                delivery.stallMidMs = fault->ms;
            } else {
                delivery.stallBeforeMs = fault->ms;
            }
            break;
        case FaultRule::Action::ShortBody: delivery.mid = Delivery::Mid::Short; break;
        case FaultRule::Action::IgnoreRange: ignoreRange = true; break;
        case FaultRule::Action::ExtraEntries: extraEntries = fault->extra; break;
        case FaultRule::Action::MalformedXml:
        case FaultRule::Action::BadCrc: break;
        }
    }

    Response r = [&]() -> Response {
        if (call.bucket.empty())
            return error(req, 403, "AccessDenied", "Requests to the service itself are not served.");
        if (!wire::isValidBucketName(call.bucket))
            return error(req, 400, "InvalidBucketName", "The specified bucket is not valid.");
        if (!store_.find(call.bucket))
            return error(req, 404, "NoSuchBucket", "The specified bucket does not exist.");
        if (auto refused = authenticate(req, call)) return std::move(*refused);
        if (call.key.empty()) {
            if (info.op == "list") return listObjects(req, call, extraEntries);
            if (info.op == "multi-delete") return deleteMany(req, call);
            return error(req, 403, "AccessDenied", "Bucket operations other than listing and multi-delete are not served.");
        }
        if (call.key.front() == '/' || call.key.front() == '\\' || call.key.size() > kMaxKeyBytes ||
            !validUtf8(call.key))
            return error(req, 400, "InvalidObjectName", "The specified object is not valid.");
        if (info.op == "put") return putObject(req, call);
        if (info.op == "copy") return copyObject(req, call);
        if (info.op == "get") return getObject(req, call, false, ignoreRange);
        if (info.op == "head") return getObject(req, call, true, ignoreRange);
        if (info.op == "acl") return getAcl(req, call);
        if (info.op == "delete") return deleteObject(req, call);
        return error(req, 403, "AccessDenied", "This operation is not served.");
    }();
    r.delivery = delivery;
    return r;
}

std::optional<Response> OssService::authenticate(const Request &req, const Call &call) {
    const std::string *auth = req.header("Authorization");
    if (!auth) return error(req, 403, "AccessDenied", "Anonymous access is forbidden for this operation.");
    std::string_view a = *auth;
    size_t colon = a.find(':');
    if (a.substr(0, 4) != "OSS " || colon == std::string_view::npos || colon == 4)
        return error(req, 400, "InvalidArgument", "Authorization header is invalid.");
    std::string id(a.substr(4, colon - 4));
    std::string_view given = a.substr(colon + 1);
    auto key = config_.keys.find(id);
    if (key == config_.keys.end())
        return error(req, 403, "InvalidAccessKeyId", "The OSS Access Key Id you provided does not exist in our records.");
    const std::string *date = req.header("x-oss-date");
    if (!date) date = req.header("Date");
    if (!date) return error(req, 403, "AccessDenied", "The request carries no Date header.");
    auto when = wire::parseHttpDate(*date);
    if (!when) return error(req, 403, "AccessDenied", "The Date header is not a valid HTTP date.");
    std::time_t now = control_.now();
    if (*when > now + kMaxSkewSeconds || *when < now - kMaxSkewSeconds)
        return error(req, 403, "RequestTimeTooSkewed",
                     "The difference between the request time and the current time is too large.");
    const std::string *token = req.header("x-oss-security-token");
    if (key->second.token.empty() ? token != nullptr
                                  : !token || !constantTimeEquals(*token, key->second.token))
        return error(req, 403, "InvalidSecurityToken", "The security token you provided is invalid.");
    std::string resource = wire::canonicalResource(call.bucket, call.key, call.subResources);
    std::string sts = wire::stringToSign(req.method, req.headers, resource);
    if (!constantTimeEquals(given, wire::signature(key->second.secret, sts))) {
        auto escaped = xmlText(sts);
        return error(req, 403, "SignatureDoesNotMatch",
                     "The request signature we calculated does not match the signature you provided.",
                     "  <StringToSign>" + escaped + "</StringToSign>\n  <OSSAccessKeyId>" + xmlText(id) +
                         "</OSSAccessKeyId>\n");
    }
    return std::nullopt;
}

Response OssService::putObject(Request &req, const Call &call) {
    if (!contentMd5Ok(req, false))
        return error(req, 400, "InvalidDigest", "The Content-MD5 you specified is not valid.");
    ObjectMeta meta;
    const std::string *type = req.header("Content-Type");
    meta.contentType = type ? *type : "application/octet-stream";
    for (const auto &[n, v] : req.headers) {
        std::string name = wire::asciiLowered(n);
        if (name.compare(0, kMetaPrefix.size(), kMetaPrefix) == 0) meta.userMeta.emplace_back(name, v);
    }
    meta.etag = etagOf(req.body);
    meta.crc = wire::crc64(0, req.body.data(), req.body.size());
    meta.size = req.body.size();
    meta.mtime = control_.now();
    Response r;
    r.headers.emplace_back("ETag", meta.etag);
    r.headers.emplace_back("x-oss-hash-crc64ecma", std::to_string(meta.crc));
    store_.find(call.bucket)->put(call.key, std::move(meta), std::make_shared<const std::string>(std::move(req.body)));
    req.body.clear();
    return r;
}

Response OssService::copyObject(Request &req, const Call &call) {
    std::string_view source = *req.header("x-oss-copy-source");
    if (!source.empty() && source.front() == '/') source.remove_prefix(1);
    size_t slash = source.find('/');
    auto srcBucket = wire::percentDecode(source.substr(0, slash));
    auto srcKey = wire::percentDecode(slash == std::string_view::npos ? "" : source.substr(slash + 1));
    if (!srcBucket || !srcKey || srcKey->empty())
        return error(req, 400, "InvalidArgument", "The x-oss-copy-source header is not valid.");
    Bucket *from = wire::isValidBucketName(*srcBucket) ? store_.find(*srcBucket) : nullptr;
    if (!from) return error(req, 404, "NoSuchBucket", "The specified bucket does not exist.");
    auto src = from->read(*srcKey, 0, UINT64_MAX);
    if (!src) return error(req, 404, "NoSuchKey", "The specified key does not exist.");
    ObjectMeta meta = src->first;
    const std::string *directive = req.header("x-oss-metadata-directive");
    if (directive && *directive == "REPLACE") {
        const std::string *type = req.header("Content-Type");
        meta.contentType = type ? *type : "application/octet-stream";
        meta.userMeta.clear();
        for (const auto &[n, v] : req.headers) {
            std::string name = wire::asciiLowered(n);
            if (name.compare(0, kMetaPrefix.size(), kMetaPrefix) == 0) meta.userMeta.emplace_back(name, v);
        }
    }
    meta.mtime = control_.now();
    std::shared_ptr<const std::string> data = src->second.bytes;
    if (src->second.offset != 0 || src->second.length != data->size())
        data = std::make_shared<const std::string>(data->substr(src->second.offset, src->second.length));
    Response r;
    r.headers.emplace_back("Content-Type", "application/xml");
    r.headers.emplace_back("ETag", meta.etag);
    r.headers.emplace_back("x-oss-hash-crc64ecma", std::to_string(meta.crc));
    r.text = std::string(kXmlDecl) + "<CopyObjectResult>\n  <ETag>" + xmlText(meta.etag) +
             "</ETag>\n  <LastModified>" + wire::isoDate(meta.mtime) + "</LastModified>\n</CopyObjectResult>\n";
    store_.find(call.bucket)->put(call.key, std::move(meta), std::move(data));
    return r;
}

Response OssService::getObject(const Request &req, const Call &call, bool headOnly, bool ignoreRange,
                              int attempt) {
    Bucket *bucket = store_.find(call.bucket);
    auto meta = bucket->head(call.key);
    if (!meta) return error(req, 404, "NoSuchKey", "The specified key does not exist.");
    RangeAsk ask = ignoreRange ? RangeAsk{} : parseRange(req.header("Range"));
    const std::string *behavior = req.header("x-oss-range-behavior");
    bool standard = behavior && wire::equalsNoCase(*behavior, "standard");
    uint64_t size = meta->size;
    bool partial = false;
    uint64_t first = 0, last = size ? size - 1 : 0;
    if (ask.present) {
        if (ask.suffix) {
            if (ask.first == 0 && standard) {
                auto r = error(req, 416, "InvalidRange", "The requested range cannot be satisfied.");
                r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
                return r;
            }
            if (ask.first > 0 && (ask.first <= size || standard) && size > 0) {
                partial = true;
                first = ask.first >= size ? 0 : size - ask.first;
            }
        } else if (ask.first >= size) {
            if (standard) {
                auto r = error(req, 416, "InvalidRange", "The requested range cannot be satisfied.");
                r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
                return r;
            }
        } else if (ask.last == UINT64_MAX || ask.last < size || standard) {
            // Without the standard behaviour a range reaching past the end is ignored.
            partial = true;
            first = ask.first;
            last = std::min(ask.last, size - 1);
        }
    }
    uint64_t length = partial ? last - first + 1 : size;
    auto got = bucket->read(call.key, partial ? first : 0, length);
    if (!got) return error(req, 404, "NoSuchKey", "The specified key does not exist.");
    const ObjectMeta &m = got->first;
    // Replaced between head() and read(): the range was worked out for another object.
    if (m.size != size) {
        if (attempt < 3) return getObject(req, call, headOnly, ignoreRange, attempt + 1);
        return error(req, 503, "ServiceUnavailable", "The object changed while it was read; please retry.");
    }
    Response r;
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
    r.data = std::move(got->second);
    r.headOnly = headOnly;
    return r;
}

Response OssService::getAcl(const Request &req, const Call &call) {
    if (!store_.find(call.bucket)->head(call.key))
        return error(req, 404, "NoSuchKey", "The specified key does not exist.");
    Response r;
    r.headers.emplace_back("Content-Type", "application/xml");
    std::string owner = xmlText(config_.owner);
    r.text = std::string(kXmlDecl) + "<AccessControlPolicy><Owner><ID>" + owner + "</ID><DisplayName>" + owner +
             "</DisplayName></Owner><AccessControlList><Grant>default</Grant></AccessControlList>"
             "</AccessControlPolicy>";
    return r;
}

Response OssService::deleteObject(const Request &, const Call &call) {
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
        auto [p, ec] = std::from_chars(maxKeysText->data(), maxKeysText->data() + maxKeysText->size(), maxKeys);
        if (ec != std::errc() || p != maxKeysText->data() + maxKeysText->size() || maxKeys < 1 || maxKeys > 1000)
            return error(req, 400, "InvalidArgument", "The max-keys value must be between 1 and 1000.");
    }
    if (encoding && *encoding != "url")
        return error(req, 400, "InvalidArgument", "The encoding-type value must be url.");
    bool url = encoding != nullptr;
    std::string pre = prefix ? *prefix : "", mark = marker ? *marker : "", delim = delimiter ? *delimiter : "";
    auto out = [&](std::string_view s) { return url ? wire::percentEncode(s, false) : xmlText(s); };

    size_t limit = static_cast<size_t>(maxKeys) + static_cast<size_t>(extraEntries);
    std::vector<ListedObject> contents;
    std::vector<std::string> prefixes;
    std::string lastEntry;
    bool truncated = false;
    size_t count = 0;
    store_.find(call.bucket)->scan(pre, mark, [&](const std::string &key, const ObjectMeta &meta) {
        std::string common;
        if (!delim.empty()) {
            size_t at = key.find(delim, pre.size());
            if (at != std::string::npos) common = key.substr(0, at + delim.size());
        }
        if (!common.empty() && (common == lastEntry || common <= mark)) return true;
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

    std::string x(kXmlDecl);
    x += "<ListBucketResult>\n<Name>" + xmlText(call.bucket) + "</Name>\n<Prefix>" + out(pre) +
         "</Prefix>\n<Marker>" + out(mark) + "</Marker>\n<MaxKeys>" + std::to_string(maxKeys) +
         "</MaxKeys>\n<Delimiter>" + out(delim) + "</Delimiter>\n";
    if (url) x += "<EncodingType>url</EncodingType>\n";
    x += std::string("<IsTruncated>") + (truncated ? "true" : "false") + "</IsTruncated>\n";
    if (truncated) x += "<NextMarker>" + out(lastEntry) + "</NextMarker>\n";
    std::string owner = xmlText(config_.owner);
    for (const auto &o : contents) {
        x += "<Contents>\n<Key>" + out(o.key) + "</Key>\n<LastModified>" + wire::isoDate(o.meta.mtime) +
             "</LastModified>\n<ETag>" + xmlText(o.meta.etag) + "</ETag>\n<Type>Normal</Type>\n<Size>" +
             std::to_string(o.meta.size) + "</Size>\n<StorageClass>Standard</StorageClass>\n<Owner>\n<ID>" +
             owner + "</ID>\n<DisplayName>" + owner + "</DisplayName>\n</Owner>\n</Contents>\n";
    }
    for (const auto &p : prefixes) x += "<CommonPrefixes>\n<Prefix>" + out(p) + "</Prefix>\n</CommonPrefixes>\n";
    x += "</ListBucketResult>\n";
    Response r;
    r.headers.emplace_back("Content-Type", "application/xml");
    r.text = std::move(x);
    return r;
}

Response OssService::deleteMany(const Request &req, const Call &call) {
    if (!contentMd5Ok(req, true))
        return error(req, 400, "InvalidDigest", "The Content-MD5 you specified is not valid.");
    auto ask = parseDeleteBody(req.body);
    if (!ask)
        return error(req, 400, "MalformedXML",
                     "The XML you provided was not well-formed or did not validate against our published schema.");
    Bucket *bucket = store_.find(call.bucket);
    std::string x(kXmlDecl);
    x += ask->quiet ? "<DeleteResult/>\n" : "<DeleteResult>\n";
    for (const auto &key : ask->keys) {
        if (!key.empty()) bucket->remove(key);
        if (!ask->quiet) x += "<Deleted>\n<Key>" + xmlText(key) + "</Key>\n</Deleted>\n";
    }
    if (!ask->quiet) x += "</DeleteResult>\n";
    Response r;
    r.headers.emplace_back("Content-Type", "application/xml");
    r.text = std::move(x);
    return r;
}

}  // namespace vrel::server
