// Faults, journal and clock of the control interface, and the plain-text HTTP answers of
// the control port.
#include "control.h"

#include <algorithm>
#include <chrono>

#include "wire/decimal.h"

namespace vrel::server {
namespace {

// Keeps a list of fault rules, a bounded request journal and an adjustable clock, and serves them
// over plain-text HTTP. ControlHandler parses a control request and calls Control; take picks the
// fault for a request, record journals it and now gives the time in force. One mutex guards the
// rules, journal and clock setting, and no method that holds it calls another that locks it. The
// connection counters are read without it.
template <class T>
bool toNumber(std::string_view s, T &out) {
    return vrel::wire::parseDecimal(s, out);
}

// Used in both directions, to parse action= and to print a rule. An action without a row here
// cannot be requested and prints as "?".
const std::pair<std::string_view, FaultRule::Action> kActions[] = {
    {"status", FaultRule::Action::Status},           {"reset", FaultRule::Action::Reset},
    {"stall", FaultRule::Action::Stall},             {"short-body", FaultRule::Action::ShortBody},
    {"ignore-range", FaultRule::Action::IgnoreRange}, {"malformed-xml", FaultRule::Action::MalformedXml},
    {"bad-crc", FaultRule::Action::BadCrc},          {"extra-entries", FaultRule::Action::ExtraEntries},
};

std::string_view actionName(FaultRule::Action a) {
    for (const auto &[name, action] : kActions)
        if (action == a) return name;
    return "?";
}

// Builds a fault from the query of POST /faults; an error text when it is not one.
std::optional<FaultRule> faultFromQuery(const Pairs &query, std::string &error) {
    // Parameters are checked one by one in the loop; rules that involve two of them wait until
    // after it, since they may come in any order. When a plain parameter is repeated, the last
    // value stands.
    FaultRule f;
    bool haveAction = false;
    for (const auto &[name, value] : query) {
        bool ok = true;
        if (name == "action") {
            // Stays false unless a name in the table matches, so an unknown action is refused at
            // once.
            ok = false;
            for (const auto &[n, a] : kActions)
                if (n == value) { f.action = a; ok = haveAction = true; }
        } else if (name == "when") {
            ok = value == "before" || value == "mid-body";
            f.midBody = value == "mid-body";
        } else if (name == "count") {
            ok = toNumber(value, f.remaining) && f.remaining > 0;
        } else if (name == "status") {
            ok = toNumber(value, f.status) && f.status >= 200 && f.status <= 599;
        } else if (name == "ms") {
            ok = toNumber(value, f.ms) && f.ms >= 0 && f.ms <= 600000;
        } else if (name == "extra") {
            ok = toNumber(value, f.extra) && f.extra > 0 && f.extra <= 100000;
        } else if (name == "code") f.code = value;
        else if (name == "message") f.message = value;
        else if (name == "method") f.method = value;
        else if (name == "op") f.op = value;
        else if (name == "bucket") f.bucket = value;
        else if (name == "key") { f.key = value; f.hasKey = true; }
        else if (name == "prefix") { f.prefix = value; f.hasPrefix = true; }
        else if (name == "sub") f.sub = value;
        else {
            error = "unknown parameter " + name;
            return std::nullopt;
        }
        if (!ok) {
            error = "bad value for " + name;
            return std::nullopt;
        }
    }
    // The first failed check supplies the message. A status of 0 can only mean that none was
    // given, as the loop accepts 200 to 599.
    if (!haveAction) error = "action is missing or unknown";
    else if (f.action == FaultRule::Action::Status && f.status == 0) error = "status is missing";
    else if (f.midBody && f.action != FaultRule::Action::Reset && f.action != FaultRule::Action::Stall)
        error = "when=mid-body applies to reset and stall only";
    else return f;
    return std::nullopt;
}

// An empty method, op, bucket or sub matches anything. Key and prefix have flags instead, so
// "key=" can ask for requests with no key at all. A key shorter than the prefix never matches: "a"
// against "ab" compares unequal. sub is held against the first sub-resource only, with "none"
// standing for a request without one.
bool matches(const FaultRule &f, const RequestInfo &r) {
    return (f.method.empty() || f.method == r.method) && (f.op.empty() || f.op == r.op) &&
           (f.bucket.empty() || f.bucket == r.bucket) && (!f.hasKey || f.key == r.key) &&
           (!f.hasPrefix || r.key.compare(0, f.prefix.size(), f.prefix) == 0) &&
           (f.sub.empty() || f.sub == r.sub);
}

}  // namespace

// Gives lines such as "status 503 SlowDown", "stall mid-body 500ms" or "extra-entries 10";
// faultsText adds the remaining count.
std::string FaultRule::describe() const {
    // Built with append only: GCC 12 at -O3 warns falsely about "literal" + std::string.
    std::string d(actionName(action));
    if (action == Action::Status) {
        d.append(" ").append(std::to_string(status));
        if (!code.empty()) d.append(" ").append(code);
    }
    if (action == Action::Reset || action == Action::Stall) d.append(midBody ? " mid-body" : " before");
    if (action == Action::Stall) d.append(" ").append(std::to_string(ms)).append("ms");
    if (action == Action::ExtraEntries) d.append(" ").append(std::to_string(extra));
    return d;
}

void Control::addFault(FaultRule rule) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(rule));
}

void Control::clearFaults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

size_t Control::pendingFaults() {
    std::lock_guard lock(mutex_);
    return faults_.size();
}

std::string Control::faultsText() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto &f : faults_) out += f.describe() + " x" + std::to_string(f.remaining) + "\n";
    return out;
}

// The oldest matching rule wins, so a later rule for the same requests waits until the earlier one
// is used up.
std::optional<FaultRule> Control::take(const RequestInfo &info) {
    std::lock_guard lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (!matches(*it, info)) continue;
        // Copied first, because erasing the rule would destroy it. With count=2 the first call
        // leaves 1 and the second removes the rule.
        FaultRule taken = *it;
        if (--it->remaining <= 0) faults_.erase(it);
        return taken;
    }
    return std::nullopt;
}

// Trims and measures its own copy of the entry before taking the lock, so other threads wait only
// for the append and the eviction.
void Control::record(JournalEntry entry, bool refused) {
    size_t headerCap = refused ? JournalLimits::kRefusedHeaderBytes : JournalLimits::kEntryHeaderBytes;
    size_t kept = 0, bytes = sizeof(JournalEntry);
    // Finds the first header that takes the running total over the cap; it and all after it go,
    // even small ones. With a cap of 100 and headers of 60, 30 and 20 bytes, the totals are 60, 90
    // and 110, so the third is dropped.
    auto keep = std::find_if(entry.headers.begin(), entry.headers.end(), [&](const auto &h) {
        kept += h.first.size() + h.second.size();
        return kept > headerCap;
    });
    // Counted before the erase, which invalidates keep.
    entry.droppedHeaders = static_cast<size_t>(entry.headers.end() - keep);
    if (entry.droppedHeaders > 0) {
        entry.headers.erase(keep, entry.headers.end());
        entry.headers.shrink_to_fit();
    }
    // Path and query are each cut to the limit on their own, and the byte count uses the lengths
    // after the cut.
    for (std::string *s : {&entry.path, &entry.query}) {
        if (s->size() > JournalLimits::kEntryTargetBytes) s->resize(JournalLimits::kEntryTargetBytes);
        bytes += s->size();
    }
    for (const auto &[n, v] : entry.headers) bytes += sizeof(std::pair<std::string, std::string>) + n.size() + v.size();
    bytes += entry.method.size() + entry.bodyMd5.size() + entry.fault.size();
    std::lock_guard lock(mutex_);
    // Numbered under the same lock as the append, so journal order and numbers agree.
    entry.seq = nextSeq_++;
    journal_.emplace_back(std::move(entry), bytes);
    journalBytes_ += bytes;
    // Drops the oldest entries first. The byte limit never removes the last one, so an entry
    // larger than the whole limit is still kept. With a limit of 1000 and entries of 400, 500 and
    // 300, the total of 1200 costs the first and leaves 800.
    while (journal_.size() > limits_.entries || (journalBytes_ > limits_.bytes && journal_.size() > 1)) {
        // The size stored with the entry is subtracted, which keeps journalBytes_ equal to the sum
        // over the journal.
        journalBytes_ -= journal_.front().second;
        journal_.pop_front();
    }
}

size_t Control::journalBytes() {
    std::lock_guard lock(mutex_);
    return journalBytes_;
}

// Writes the entries oldest first under the lock, so the text is one consistent state. Evicted
// entries show only as a first number above 1.
std::string Control::journalText() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto &[e, size] : journal_) {
        out += "request " + std::to_string(e.seq) + "\n";
        out += "method " + e.method + "\n";
        out += "path " + e.path + "\n";
        out += "query " + e.query + "\n";
        out += "status " + std::to_string(e.status) + "\n";
        out += "fault " + e.fault + "\n";
        out += "body-length " + std::to_string(e.bodyLength) + "\n";
        out += "body-md5 " + e.bodyMd5 + "\n";
        for (const auto &[n, v] : e.headers) out += "header " + n + ": " + v + "\n";
        if (e.droppedHeaders > 0) out += "dropped-headers " + std::to_string(e.droppedHeaders) + "\n";
        out += "end\n";
    }
    return out;
}

void Control::clearJournal() {
    std::lock_guard lock(mutex_);
    journal_.clear();
    journalBytes_ = 0;
    // Numbering starts over, so a number identifies an entry only between two clears.
    nextSeq_ = 1;
}

// A fixed clock stands still, while an offset one keeps running with the system time: an offset of
// 3600 is an hour ahead. Mode and value are read under one lock, so they always belong together.
std::time_t Control::now() {
    std::time_t real = std::time(nullptr);
    std::lock_guard lock(mutex_);
    switch (clock_) {
    case Clock::Fixed: return static_cast<std::time_t>(clockValue_);
    case Clock::Offset: return real + static_cast<std::time_t>(clockValue_);
    case Clock::Real: break;
    }
    return real;
}

void Control::fixClock(std::time_t at) {
    std::lock_guard lock(mutex_);
    clock_ = Clock::Fixed;
    clockValue_ = at;
}

void Control::offsetClock(long seconds) {
    std::lock_guard lock(mutex_);
    clock_ = Clock::Offset;
    clockValue_ = seconds;
}

void Control::realClock() {
    std::lock_guard lock(mutex_);
    // clockValue_ keeps its old number, which now() does not read in this mode.
    clock_ = Clock::Real;
}

Response ControlHandler::tooLarge(const Request &) { return plainAnswer(400, "request body too large\n"); }

std::string Control::connectionsText() const {
    // Two separate loads, so the counts may come from slightly different moments.
    return "connections " + std::to_string(connections_.load()) + "\nhandshakes " + std::to_string(handshakes_.load()) +
           "\n";
}

Response ControlHandler::malformed(const Request &, std::string_view why) {
    return plainAnswer(400, std::string(why) + "\n");
}

// The query is parsed before the path is looked at, so a malformed one gets 400 on any path. An
// unsupported method gets 405 on /faults and /journal, but on /health and /connections it falls
// through to 404.
Response ControlHandler::handle(Request &req) {
    auto query = parseQuery(req.query);
    if (!query) return plainAnswer(400, "malformed query\n");
    const std::string &m = req.method;
    const std::string &p = req.path;
    if (p == "/health" && m == "GET") return plainAnswer(200, "ok\n");
    if (p == "/faults") {
        if (m == "GET") return plainAnswer(200, control_.faultsText());
        if (m == "DELETE") {
            control_.clearFaults();
            return plainAnswer(200, "ok\n");
        }
        if (m == "POST") {
            std::string error;
            // A rule is added only once it has passed every check, so a refused request leaves the
            // list unchanged.
            auto fault = faultFromQuery(*query, error);
            if (!fault) return plainAnswer(400, error + "\n");
            control_.addFault(std::move(*fault));
            return plainAnswer(200, "ok\n");
        }
        return plainAnswer(405, "method not allowed\n");
    }
    if (p == "/journal") {
        if (m == "GET") return plainAnswer(200, control_.journalText());
        if (m == "DELETE") {
            control_.clearJournal();
            return plainAnswer(200, "ok\n");
        }
        return plainAnswer(405, "method not allowed\n");
    }
    if (p == "/connections" && m == "GET") return plainAnswer(200, control_.connectionsText());
    if (p == "/clock") {
        if (m == "GET") return plainAnswer(200, std::to_string(static_cast<long long>(control_.now())) + "\n");
        if (m == "DELETE") {
            control_.realClock();
            return plainAnswer(200, "ok\n");
        }
        // Takes exactly one parameter, so at and offset cannot be combined. Other counts and other
        // methods end in the usage message below.
        if (m == "POST" && query->size() == 1) {
            long long v = 0;
            const auto &[name, value] = query->front();
            // The value is parsed before the name is checked, so an unknown name with a bad number
            // is reported as a bad clock value.
            if (!toNumber(value, v)) return plainAnswer(400, "bad clock value\n");
            if (name == "at") control_.fixClock(static_cast<std::time_t>(v));
            else if (name == "offset") control_.offsetClock(static_cast<long>(v));
            else return plainAnswer(400, "expected at= or offset=\n");
            return plainAnswer(200, "ok\n");
        }
        return plainAnswer(400, "expected POST /clock?at=EPOCH or ?offset=SECONDS\n");
    }
    return plainAnswer(404, "no such control resource\n");
}

}  // namespace vrel::server
