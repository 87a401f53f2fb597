// The object service proper: requests admitted (or refused) from their heads, their
// bodies streamed, the object and bucket operations, and the answers the real service
// gives.
#ifndef VREL_OSS_SERVER_SERVICE_H
#define VREL_OSS_SERVER_SERVICE_H

#include <atomic>
#include <map>
#include <optional>
#include <string>

#include "addressing.h"
#include "control.h"
#include "fault_effects.h"
#include "http.h"
#include "store.h"
#include "wire/digest.h"

namespace vrel::server {

struct KeyPair {
    std::string secret;
    std::string token;   // empty: requests must carry none
};

struct ServiceConfig {
    std::map<std::string, KeyPair> keys;   // by access key id
    std::string owner = "vrel-local";
    uint64_t maxObjectSize = 5ull << 30;
    std::string domain;   // BUCKET.domain is virtual-hosted; empty: the Host's first label
};

// The x-oss-meta-* headers of a request, names lower-cased.
Pairs userMetaOf(const Request &req);
// Sets what a request that stores an object gives it: its Content-Type (application/
// octet-stream without one) and its user metadata.
void takeRequestedMeta(const Request &req, ObjectMeta &meta);

// A request admitted from its head: what it addresses, the fault it took, and its body
// as it arrives, hashed once (for the journal and the ETag) and then kept in memory,
// written to disk, or dropped, as its operation needs.
struct Admission : Admitted {
    Call call;
    std::optional<FaultRule> fault;
    FaultEffect effect;
    std::optional<Response> refusal;   // refused by the checks, answered with the fault's effects
    std::optional<wire::Md5Stream> md5;   // started by the first body byte
    wire::Md5 digest();                    // of the body so far (once)
    uint64_t length = 0;
    uint64_t crc = 0;                  // CRC-64 of the body, for a PUT
    bool forPut = false;
    bool keep = false;                 // the body is kept in `kept` (memory PUT, multi-delete)
    std::string kept;
    std::unique_ptr<Upload> upload;    // disk-mode PUT
    bool writeFailed = false;
    void body(const char *p, size_t n) override;
};

class OssService : public Handler {
public:
    OssService(ServiceConfig config, Store &store, Control &control);
    uint64_t bodyLimit(const Request &head) override;
    Response tooLarge(const Request &head) override;
    std::optional<Response> admit(Request &head) override;
    Response malformed(const Request &head, std::string_view why) override;
    Response handle(Request &request) override;

private:
    // The checks a head alone decides: bucket, signature, key; an answer refuses.
    std::optional<Response> check(const Request &req, const Call &call);
    void prepareBody(const Request &req, Admission &a);
    Response serve(Request &req, Admission &a, const wire::Md5 &md5);
    std::string finish(const Request &req, Response &resp);
    // Journals a request; `refused` ones are kept small.
    void record(const Request &req, const Response &resp, std::string fault, uint64_t bodyLength,
                std::string bodyMd5, bool refused);
    // Finishes and journals an answer that refuses a request before it is served.
    Response answerRefused(const Request &head, Response r);
    // The same, closing the connection after it.
    Response refuseNow(const Request &req, Response r);
    std::optional<Response> authenticate(const Request &req, const Call &call);
    Response putObject(const Request &req, const Call &call, Admission &a, const wire::Md5 &md5);
    Response copyObject(const Request &req, const Call &call);
    Response getObject(const Request &req, const Call &call, bool headOnly, bool ignoreRange, int attempt = 0);
    Response getAcl(const Request &req, const Call &call);
    Response deleteObject(const Request &req, const Call &call);
    Response listObjects(const Request &req, const Call &call, int extraEntries);
    Response deleteMany(const Request &req, const Call &call, const std::string &body, const wire::Md5 &md5);

    ServiceConfig config_;
    Store &store_;
    Control &control_;
    std::atomic<uint64_t> requestCounter_{0};
    uint64_t requestIdBase_;
};

}  // namespace vrel::server

#endif
