// The object service's request path: address the request, apply a scripted fault, check
// the bucket and the signature (version 1), hand it to its operation (operations.cpp),
// then finish the answer and journal the request.
#include "service.h"

#include <random>

#include "answers.h"
#include "wire/chars.h"
#include "wire/digest.h"
#include "wire/signature.h"
#include "wire/text.h"

namespace vrel::server {
namespace {

constexpr std::time_t kMaxSkewSeconds = 15 * 60;
constexpr uint64_t kMaxXmlBody = 8u << 20;

bool constantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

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
    Response r = errorAnswer(head, 400, "EntityTooLarge", "Your proposed upload exceeds the maximum allowed size.");
    finish(head, r);
    record(head, r, "", head.body.size(), wire::hexLower(wire::asBytes(wire::md5(head.body))));
    return r;
}

Response OssService::malformed(const Request &head, std::string_view why) {
    Response r = errorAnswer(head, 400, "InvalidArgument", why);
    finish(head, r);
    record(head, r, "", head.body.size(), wire::hexLower(wire::asBytes(wire::md5(head.body))));
    return r;
}

Response OssService::handle(Request &req) {
    // Taken before the operation: a PUT moves the body into the store.
    uint64_t bodyLength = req.body.size();
    std::string bodyMd5 = wire::hexLower(wire::asBytes(wire::md5(req.body)));
    std::optional<FaultRule> fault;
    Response r;
    try {
        r = process(req, fault);
    } catch (const std::exception &) {
        // A failed disk write or an allocation: the request fails, the server goes on.
        r = errorAnswer(req, 500, "InternalError", "We encountered an internal error. Please try again.");
    }
    finish(req, r);
    if (fault) spoilAnswer(*fault, r);
    record(req, r, fault ? fault->describe() : "", bodyLength, bodyMd5);
    return r;
}

Response OssService::process(Request &req, std::optional<FaultRule> &fault) {
    auto call = addressOf(req, config_.domain);
    if (!call) return errorAnswer(req, 400, "InvalidArgument", "The request URI is malformed.");
    fault = control_.take(call->info);
    FaultEffect effect = fault ? effectOf(*fault, req) : FaultEffect{};
    if (effect.instead) return std::move(*effect.instead);
    Response r = checkAndServe(req, *call, effect);
    r.delivery = effect.delivery;
    return r;
}

Response OssService::checkAndServe(Request &req, const Call &call, const FaultEffect &effect) {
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
    if (auto refused = authenticate(req, call)) return std::move(*refused);
    if (call.key.empty()) {
        if (op == "list") return listObjects(req, call, effect.extraEntries);
        if (op == "multi-delete") return deleteMany(req, call);
        return errorAnswer(req, 403, "AccessDenied", "Bucket operations other than listing and multi-delete are not served.");
    }
    if (!validObjectName(call.key))
        return errorAnswer(req, 400, "InvalidObjectName", "The specified object is not valid.");
    if (op == "put") return putObject(req, call);
    if (op == "copy") return copyObject(req, call);
    if (op == "get") return getObject(req, call, false, effect.ignoreRange);
    if (op == "head") return getObject(req, call, true, effect.ignoreRange);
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
        auto escaped = xmlText(sts);
        return errorAnswer(req, 403, "SignatureDoesNotMatch",
                     "The request signature we calculated does not match the signature you provided.",
                     "  <StringToSign>" + escaped + "</StringToSign>\n  <OSSAccessKeyId>" + xmlText(id) +
                         "</OSSAccessKeyId>\n");
    }
    return std::nullopt;
}

}  // namespace vrel::server
