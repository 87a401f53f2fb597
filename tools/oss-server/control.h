// The control side of the server: scripted faults for the next matching requests, the
// journal of every request received, and the server's clock (tests fix it to check
// signatures made at a known time). Spoken over its own loopback HTTP port.
#ifndef VREL_OSS_SERVER_CONTROL_H
#define VREL_OSS_SERVER_CONTROL_H

#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "control_access.h"
#include "http.h"

namespace vrel::server {

struct FaultRule {
    enum class Action { Status, Reset, Stall, ShortBody, IgnoreRange, MalformedXml, BadCrc, ExtraEntries };
    Action action = Action::Status;
    bool midBody = false;
    int remaining = 1;
    std::string method, op, bucket, key, prefix, sub;
    bool hasKey = false, hasPrefix = false;
    int status = 0;
    std::string code, message;
    int ms = 0;
    int extra = 1;
    std::string describe() const;
};

// What a request is, for matching faults.
struct RequestInfo {
    std::string method;
    std::string op;          // put copy get head acl delete list multi-delete other
    std::string bucket;
    std::string key;
    std::string sub;         // first sub-resource, or "none"
};

struct JournalEntry {
    uint64_t seq = 0;
    std::string method, path, query;
    Pairs headers;
    size_t droppedHeaders = 0;   // past the entry's cap
    uint64_t bodyLength = 0;
    std::string bodyMd5;
    int status = 0;
    std::string fault;
};

// How much the journal keeps. Each entry is capped too: a request's headers beyond
// kEntryHeaderBytes (kRefusedHeaderBytes for a refused request) and its path and query
// beyond kEntryTargetBytes are dropped, so one request cannot take much of it.
struct JournalLimits {
    size_t entries = 100000;
    size_t bytes = 64u << 20;
    static constexpr size_t kEntryHeaderBytes = 8192;
    static constexpr size_t kRefusedHeaderBytes = 1024;
    static constexpr size_t kEntryTargetBytes = 2048;
};

class Control {
public:
    explicit Control(JournalLimits limits) : limits_(limits) {}

    void addFault(FaultRule rule);
    void clearFaults();
    std::string faultsText();
    size_t pendingFaults();
    // Takes one use of the first fault that matches.
    std::optional<FaultRule> take(const RequestInfo &info);

    // Adds an entry, capped; `refused` (a request refused before its body) keeps less.
    void record(JournalEntry entry, bool refused);
    size_t journalBytes();
    std::string journalText();
    void clearJournal();

    // Connections the object port accepted, and TLS handshakes it completed, since start.
    void countConnection() { ++connections_; }
    void countHandshake() { ++handshakes_; }
    std::string connectionsText() const;

    std::time_t now();
    void fixClock(std::time_t at);
    void offsetClock(long seconds);
    void realClock();

private:
    std::mutex mutex_;
    std::deque<FaultRule> faults_;
    std::deque<std::pair<JournalEntry, size_t>> journal_;   // with its size in bytes
    JournalLimits limits_;
    size_t journalBytes_ = 0;
    uint64_t nextSeq_ = 1;
    std::atomic<uint64_t> connections_{0};
    std::atomic<uint64_t> handshakes_{0};
    enum class Clock { Real, Fixed, Offset } clock_ = Clock::Real;
    long long clockValue_ = 0;
};

// Answers the control port (documented in README.md), to the holder of its token only.
class ControlHandler : public Handler {
public:
    ControlHandler(Control &control, const ControlAccess &access) : control_(control), access_(access) {}
    uint64_t bodyLimit(const Request &) override { return 1 << 20; }
    Response tooLarge(const Request &) override;
    // Every request, before anything of it is done or any body byte read.
    std::optional<Response> admit(Request &request) override { return access_.refusal(request); }
    Response malformed(const Request &, std::string_view why) override;
    Response handle(Request &request) override;

private:
    Control &control_;
    const ControlAccess &access_;
};

}  // namespace vrel::server

#endif
