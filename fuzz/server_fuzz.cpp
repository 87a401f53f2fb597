// Fuzzes the local object server's request reader and its service together, in memory:
// the input is the byte stream of one client connection, read and answered exactly as
// a socket's would be, against a fresh in-memory store.
//
// Byte 0 picks the mode. Bit 0 clear: the rest is sent as it is. Set: each request head
// of the rest is signed for the server's key first (a Date and an Authorization header
// are added after its request line; a Content-Length body is skipped), so mutations
// reach the operations behind the signature check.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "control.h"
#include "http.h"
#include "service.h"
#include "store.h"
#include "wire/signature.h"
#include "wire/text.h"

namespace {

using namespace vrel::server;

constexpr std::string_view kKeyId = "fuzz-key";
constexpr std::string_view kSecret = "fuzz-secret";
constexpr std::string_view kDate = "Tue, 22 Dec 2026 17:30:00 GMT";

void check(bool condition) {
    if (!condition) __builtin_trap();
}

// A connection whose peer sent `input` and then closed; what is answered is kept.
class MemoryConnection : public Connection {
public:
    explicit MemoryConnection(std::string_view input) : input_(input) {}
    size_t read(char *p, size_t n) override {
        if (ended_) return 0;
        size_t take = std::min(n, input_.size());
        std::copy_n(input_.data(), take, p);
        input_.remove_prefix(take);
        return take;
    }
    bool write(const char *p, size_t n) override {
        if (ended_) return false;
        if (output_.size() < (1u << 20)) output_.append(p, std::min<size_t>(n, (1u << 20) - output_.size()));
        return true;
    }
    void setReadTimeout(int) override {}
    void reset() override { ended_ = true; }
    void cut() override { ended_ = true; }
    void finish() override {}
    const std::string &output() const { return output_; }

private:
    std::string_view input_;
    std::string output_;
    bool ended_ = false;
};

// A request head (up to its empty line) signed: Date and Authorization after the request
// line, computed over the head's own method, path, query and headers.
std::string signHead(std::string_view bytes, uint64_t &contentLength) {
    contentLength = 0;
    size_t lineEnd = bytes.find("\r\n");
    size_t headEnd = bytes.size() - 4;
    if (lineEnd == std::string_view::npos || headEnd < lineEnd) return std::string(bytes);
    std::string_view line = bytes.substr(0, lineEnd);
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 <= sp1) return std::string(bytes);
    Request req;
    req.method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    req.query = q == std::string_view::npos ? "" : target.substr(q + 1);
    if (req.path.empty() || req.path[0] != '/') return std::string(bytes);
    std::string_view rest = bytes.substr(lineEnd + 2, headEnd - lineEnd);
    while (!rest.empty()) {
        size_t e = rest.find("\r\n");
        std::string_view h = rest.substr(0, e);
        rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
        size_t colon = h.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = h.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(value));
        if (h.substr(0, colon) == "Content-Length")
            std::from_chars(value.data(), value.data() + value.size(), contentLength);
    }
    req.headers.emplace_back("Date", std::string(kDate));
    auto call = addressOf(req, "");
    if (!call) return std::string(bytes);
    std::string sts = vrel::wire::stringToSign(req.method, req.headers,
                                               vrel::wire::canonicalResource(call->bucket, call->key, call->subResources));
    std::string added = "Date: " + std::string(kDate) + "\r\nAuthorization: " +
                        vrel::wire::authorization(kKeyId, kSecret, sts) + "\r\n";
    std::string out(bytes.substr(0, lineEnd + 2));
    out += added;
    out += bytes.substr(lineEnd + 2);
    return out;
}

// Every head of a connection's bytes signed; bodies of a Content-Length left as they are.
std::string signHeads(std::string_view bytes) {
    std::string out;
    while (!bytes.empty()) {
        size_t end = bytes.find("\r\n\r\n");
        if (end == std::string_view::npos) break;
        uint64_t length = 0;
        out += signHead(bytes.substr(0, end + 4), length);
        bytes.remove_prefix(end + 4);
        size_t body = static_cast<size_t>(std::min<uint64_t>(length, bytes.size()));
        out += bytes.substr(0, body);
        bytes.remove_prefix(body);
    }
    out += bytes;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::string input = (data[0] & 1) ? signHeads(rest) : std::string(rest);

    ServiceConfig config;
    config.keys[std::string(kKeyId)] = KeyPair{std::string(kSecret), ""};
    config.maxObjectSize = 1u << 20;
    Store store({"demo", "other"}, "");
    Control control(JournalLimits{1000, 1u << 20});
    control.fixClock(*vrel::wire::parseHttpDate(kDate));
    OssService service(std::move(config), store, control);
    StopSignal stop;
    MemoryConnection conn(input);
    serveRequests(conn, service, stop, ServerLimits{}, [](bool) { return true; });

    // Whatever came in, what went out is HTTP answers.
    const std::string &out = conn.output();
    check(out.empty() || out.compare(0, 9, "HTTP/1.1 ") == 0);
    return 0;
}
