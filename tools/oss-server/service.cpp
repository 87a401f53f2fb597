// The object service's request path: address a request from its head, apply a scripted
// fault, check the bucket and the signature (version 1) before any body byte is read,
// take the body as it arrives, hand it to its operation (operations.cpp), then finish the
// answer and journal the request.
#include "service.h"

#include <algorithm>
#include <random>
#include <stdexcept>

#include "answers.h"
#include "wire/chars.h"
#include "wire/crc64.h"
#include "wire/decimal.h"
#include "wire/signature.h"
#include "wire/text.h"

namespace vrel::server {
namespace {

constexpr std::time_t kMaxSkewSeconds = 15 * 60;
// The longest string to sign shown (as XML text) in a refusal of a signature.
constexpr size_t kLongestEchoedStringToSign = 8192;
// 8 MiB, or 8388608 bytes, which bodyLimit() applies to methods other than PUT.
constexpr uint64_t kMaxXmlBody = 8u << 20;
// A memory-mode PUT reserves its declared length up to this; more grows as it arrives.
constexpr uint64_t kMaxReserve = 1ull << 30;

// Gathers the differing bits of all bytes instead of stopping at the first difference, so the time
// taken does not depend on where the texts part. Unequal lengths return at once.
bool constantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The order of these two constants matters: they are initialized from top to bottom, and the
// second is made from the first.
const wire::Md5 kEmptyDigest = wire::md5("");
const std::string kEmptyMd5 = wire::hexLower(wire::asBytes(kEmptyDigest));

}  // namespace

// md5 is created by the first call of body(), so a request without a body gets the ready-made
// digest of no bytes.
wire::Md5 Admission::digest() { return md5 ? md5->finish() : kEmptyDigest; }

// Takes the next piece of the body. Digest and length are kept up for each admitted request,
// because the journal needs them; CRC, kept text and upload depend on what prepareBody() has set.
void Admission::body(const char *p, size_t n) {
    if (!md5) md5.emplace();
    md5->update(p, n);
    length += n;
    // The CRC so far goes in as the start value, so after the last piece it covers the whole
    // object.
    if (forPut) crc = wire::crc64(crc, p, n);
    if (keep) kept.append(p, n);
    // After a failed write the remaining pieces are still counted and hashed, but no longer
    // written.
    if (upload && !writeFailed) {
        try {
            upload->write(p, n);
        } catch (const StoreError &) {
            writeFailed = true;   // answered 500 once the body is in; the temp file goes
            upload.reset();
        }
    }
}

OssService::OssService(ServiceConfig config, Store &store, Control &control)
    : config_(std::move(config)), store_(store), control_(control) {
    // The upper half of the base is random and the start time goes into the lower half, so ids of
    // separate runs are unlikely to meet.
    requestIdBase_ = std::random_device{}();
    requestIdBase_ = (requestIdBase_ << 32) ^ static_cast<uint64_t>(std::time(nullptr));
}

uint64_t OssService::bodyLimit(const Request &head) {
    return head.method == "PUT" ? config_.maxObjectSize : kMaxXmlBody;
}

std::string OssService::finish(const Request &req, Response &resp) {
    char id[32];
    // Sixteen digits of base and eight of counter make 24 characters plus the closing zero, which
    // fit in id. The atomic fetch_add() gives requests on different threads different numbers; the
    // eight digits repeat after 4294967296 requests.
    std::snprintf(id, sizeof id, "%016llX%08llX", static_cast<unsigned long long>(requestIdBase_),
                  static_cast<unsigned long long>(requestCounter_.fetch_add(1) & 0xffffffffu));
    resp.headers.emplace_back("x-oss-request-id", id);
    resp.headers.emplace_back("Date", wire::httpDate(std::time(nullptr)));
    resp.headers.emplace_back("Server", "vrel-oss-server");
    if (req.method == "HEAD") resp.headOnly = true;
    // The id goes into an error body as well as the header.
    size_t at = resp.text.find("<RequestId></RequestId>");
    // The opening tag is 11 characters long, so the id lands between the two tags.
    if (at != std::string::npos) resp.text.insert(at + 11, id);
    return id;
}

void OssService::record(const Request &req, const Response &resp, std::string fault, uint64_t bodyLength,
                        std::string bodyMd5, bool refused) {
    JournalEntry e;
    e.method = req.method;
    e.path = req.path;
    e.query = req.query;
    e.headers = req.headers;
    // Changes only the entry's copy of the headers; the request keeps its token.
    for (auto &[n, v] : e.headers)
        if (wire::equalsNoCase(n, "x-oss-security-token")) v = "(redacted)";
    e.bodyLength = bodyLength;
    e.bodyMd5 = std::move(bodyMd5);
    // Status 0 stands for an answer with resetBefore set, whatever status it was built with.
    e.status = resp.delivery.resetBefore ? 0 : resp.status;
    e.fault = std::move(fault);
    control_.record(std::move(e), refused);
}

// Finishes and journals the answer to a request refused before it is served: of its
// body, what was read before the refusal counts.
Response OssService::answerRefused(const Request &head, Response r) {
    finish(head, r);
    auto *a = static_cast<Admission *>(head.admitted.get());
    record(head, r, "", a ? a->length : 0, a ? wire::hexLower(wire::asBytes(a->digest())) : kEmptyMd5, true);
    return r;
}

// A request refused from its head was not authenticated (or not found to be): its answer
// is small, and the connection closes after it, so a client without a key holds no
// connection open by sending more.
Response OssService::refuseNow(const Request &req, Response r) {
    r.close = true;
    return answerRefused(req, std::move(r));
}

Response OssService::tooLarge(const Request &head) {
    return answerRefused(
        head, errorAnswer(head, 400, "EntityTooLarge", "Your proposed upload exceeds the maximum allowed size."));
}

Response OssService::malformed(const Request &head, std::string_view why) {
    return answerRefused(head, errorAnswer(head, 400, "InvalidArgument", why));
}

// Decides from the head alone. A returned answer ends the request; an empty return means the body
// is to be taken, with the state that body() and handle() need stored in head.admitted.
std::optional<Response> OssService::admit(Request &head) {
    auto call = addressOf(head, config_.domain);
    if (!call) return refuseNow(head, errorAnswer(head, 400, "InvalidArgument", "The request URI is malformed."));
    auto a = std::make_unique<Admission>();
    a->call = std::move(*call);
    // Asked for before check(), so a fault also reaches requests that would be refused. If it
    // brings its own answer, checks and preparation are skipped.
    a->fault = control_.take(a->call.info);
    if (a->fault) a->effect = effectOf(*a->fault, head);
    if (!a->effect.instead) {
        try {
            a->refusal = check(head, a->call);
            // Runs only after check() has passed, so a refused request starts no upload.
            if (!a->refusal) prepareBody(head, *a);
        } catch (const std::exception &) {
            a->refusal = errorAnswer(head, 500, "InternalError", "We encountered an internal error. Please try again.");
        }
    }
    // Without a fault to apply, a refused request is answered now, its body unread.
    if (a->refusal && !a->fault) return refuseNow(head, std::move(*a->refusal));
    // A refusal that meets a fault travels along in the admission, and handle() sends it with the
    // fault applied.
    head.admitted = std::move(a);
    return std::nullopt;
}

// The order decides which error a client sees: host and bucket errors are told without a
// signature, those about the key or the operation only after authenticate() has passed.
std::optional<Response> OssService::check(const Request &req, const Call &call) {
    const std::string &op = call.info.op;
    if (call.foreignHost)
        return errorAnswer(req, 400, "InvalidArgument",
                           "The Host header names neither this service's domain nor a bucket under it.");
    if (call.bucket.empty())
        return errorAnswer(req, 403, "AccessDenied", "Requests to the service itself are not served.");
    if (!wire::isValidBucketName(call.bucket))
        return errorAnswer(req, 400, "InvalidBucketName", "The specified bucket is not valid.");
    if (!store_.find(call.bucket))
        return errorAnswer(req, 404, "NoSuchBucket", "The specified bucket does not exist.");
    if (auto refused = authenticate(req, call)) return refused;
    if (call.key.empty()) {
        if (op == "list" || op == "multi-delete") return std::nullopt;
        return errorAnswer(req, 403, "AccessDenied", "Bucket operations other than listing and multi-delete are not served.");
    }
    if (!validObjectName(call.key))
        return errorAnswer(req, 400, "InvalidObjectName", "The specified object is not valid.");
    if (op == "other") return errorAnswer(req, 403, "AccessDenied", "This operation is not served.");
    return std::nullopt;
}

void OssService::prepareBody(const Request &req, Admission &a) {
    if (a.call.info.op == "multi-delete") {
        a.keep = true;
        return;
    }
    if (a.call.info.op != "put") return;   // other bodies are hashed for the journal only
    a.forPut = true;
    ObjectMeta head;
    takeRequestedMeta(req, head);
    a.upload = store_.find(a.call.bucket)->beginUpload(a.call.key, head);
    if (a.upload) return;
    a.keep = true;
    const std::string *length = req.header("Content-Length");
    uint64_t declared = 0;
    if (length && vrel::wire::parseDecimal(*length, declared))
        a.kept.reserve(static_cast<size_t>(std::min(declared, kMaxReserve)));
}

Response OssService::handle(Request &req) {
    auto *a = static_cast<Admission *>(req.admitted.get());
    wire::Md5 md5 = a ? a->digest() : wire::md5(req.body);
    Response r;
    try {
        if (!a) throw std::logic_error("a request that was not admitted");
        if (a->effect.instead) {
            r = std::move(*a->effect.instead);
        } else {
            r = a->refusal ? std::move(*a->refusal) : serve(req, *a, md5);
            r.close = r.close || a->refusal.has_value();   // as refuseNow's
            r.delivery = a->effect.delivery;
        }
    } catch (const std::exception &) {
        // A failed disk write or an allocation: the request fails, the server goes on.
        r = errorAnswer(req, 500, "InternalError", "We encountered an internal error. Please try again.");
    }
    finish(req, r);
    if (a && a->fault) spoilAnswer(*a->fault, r);
    record(req, r, a && a->fault ? a->fault->describe() : "", a ? a->length : req.body.size(),
           wire::hexLower(wire::asBytes(md5)), false);
    return r;
}

// Called only when no refusal is held, so the operations can count on an existing bucket and a
// checked signature.
Response OssService::serve(Request &req, Admission &a, const wire::Md5 &md5) {
    const Call &call = a.call;
    const std::string &op = call.info.op;
    if (op == "list") return listObjects(req, call, a.effect.extraEntries);
    if (op == "multi-delete") return deleteMany(req, call, a.kept, md5);
    if (op == "put") return putObject(req, call, a, md5);
    if (op == "copy") return copyObject(req, call);
    if (op == "get") return getObject(req, call, false, a.effect.ignoreRange);
    if (op == "head") return getObject(req, call, true, a.effect.ignoreRange);
    if (op == "acl") return getAcl(req, call);
    if (op == "delete") return deleteObject(req, call);
    return errorAnswer(req, 403, "AccessDenied", "This operation is not served.");
}

std::optional<Response> OssService::authenticate(const Request &req, const Call &call) {
    const std::string *auth = req.header("Authorization");
    if (!auth) return errorAnswer(req, 403, "AccessDenied", "Anonymous access is forbidden for this operation.");
    std::string_view a = *auth;
    size_t colon = a.find(':');
    if (a.substr(0, 4) != "OSS " || colon == std::string_view::npos || colon == 4)
        return errorAnswer(req, 400, "InvalidArgument", "Authorization header is invalid.");
    std::string id(a.substr(4, colon - 4));
    std::string_view given = a.substr(colon + 1);
    auto key = config_.keys.find(id);
    if (key == config_.keys.end())
        return errorAnswer(req, 403, "InvalidAccessKeyId", "The OSS Access Key Id you provided does not exist in our records.");
    const std::string *date = req.header("x-oss-date");
    if (!date) date = req.header("Date");
    if (!date) return errorAnswer(req, 403, "AccessDenied", "The request carries no Date header.");
    auto when = wire::parseHttpDate(*date);
    if (!when) return errorAnswer(req, 403, "AccessDenied", "The Date header is not a valid HTTP date.");
    std::time_t now = control_.now();
    if (*when > now + kMaxSkewSeconds || *when < now - kMaxSkewSeconds)
        return errorAnswer(req, 403, "RequestTimeTooSkewed",
                     "The difference between the request time and the current time is too large.");
    const std::string *token = req.header("x-oss-security-token");
    if (key->second.token.empty() ? token != nullptr
                                  : !token || !constantTimeEquals(*token, key->second.token))
        return errorAnswer(req, 403, "InvalidSecurityToken", "The security token you provided is invalid.");
    std::string resource = wire::canonicalResource(call.bucket, call.key, call.subResources);
    std::string sts = wire::stringToSign(req.method, req.headers, resource);
    if (!constantTimeEquals(given, wire::signature(key->second.secret, sts))) {
        // Shown to help a client find what it signed differently, unless it is long.
        auto escaped = xmlText(sts);
        std::string shown = escaped.size() > kLongestEchoedStringToSign
                                ? std::string()
                                : "  <StringToSign>" + escaped + "</StringToSign>\n";
        return errorAnswer(req, 403, "SignatureDoesNotMatch",
                     "The request signature we calculated does not match the signature you provided.",
                     shown + "  <OSSAccessKeyId>" + xmlText(id) + "</OSSAccessKeyId>\n");
    }
    return std::nullopt;
}

}  // namespace vrel::server
