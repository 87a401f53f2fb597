// The object service proper: addressing, signature checks, the object and bucket
// operations, and the XML answers and errors the real service gives.
#ifndef VREL_OSS_SERVER_SERVICE_H
#define VREL_OSS_SERVER_SERVICE_H

#include <atomic>
#include <map>
#include <string>

#include "addressing.h"
#include "control.h"
#include "fault_effects.h"
#include "http.h"
#include "store.h"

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

class OssService : public Handler {
public:
    OssService(ServiceConfig config, Store &store, Control &control);
    uint64_t bodyLimit(const Request &head) override;
    Response tooLarge(const Request &head) override;
    Response malformed(const Request &head, std::string_view why) override;
    Response handle(Request &request) override;

private:
    Response process(Request &req, std::optional<FaultRule> &fault);
    Response checkAndServe(Request &req, const Call &call, const FaultEffect &effect);
    std::string finish(const Request &req, Response &resp);
    void record(const Request &req, const Response &resp, std::string fault, uint64_t bodyLength,
                std::string bodyMd5);
    std::optional<Response> authenticate(const Request &req, const Call &call);
    Response putObject(Request &req, const Call &call);
    Response copyObject(Request &req, const Call &call);
    Response getObject(const Request &req, const Call &call, bool headOnly, bool ignoreRange, int attempt = 0);
    Response getAcl(const Request &req, const Call &call);
    Response deleteObject(const Request &req, const Call &call);
    Response listObjects(const Request &req, const Call &call, int extraEntries);
    Response deleteMany(const Request &req, const Call &call);

    ServiceConfig config_;
    Store &store_;
    Control &control_;
    std::atomic<uint64_t> requestCounter_{0};
    uint64_t requestIdBase_;
};

}  // namespace vrel::server

#endif
