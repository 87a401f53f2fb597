// The header workers of the mount: each reads requests (a key, and whether its bytes are
// wanted) from its pipe, asks the service with its own file system, and writes back the
// header, or the failure with the library's message, and the bytes when fetched.
#include "header_workers.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "handles.h"
#include "log.h"
#include "worker_pipes.h"
#include "worker_wait.h"

namespace vrel::mount {
namespace {

// Spreads a batch of header lookups over forked worker processes and gathers the answers by
// request index. The parent's learn keeps at most one request in flight per worker and hands out
// the next as soon as an answer is in; the child's loop in serve handles one record at a time
// until its pipe closes. Both ends share the record layout of encode and decode, so a change to
// one needs the same change in the other. A worker that fails is dropped for good, and learn goes
// on with those left.
constexpr char kAsk = 'A';
constexpr char kAnswer = 'R';

// Fixed-size fields and texts in and out of a record.
void put(std::string &out, const void *data, size_t size) { out.append(static_cast<const char *>(data), size); }
// The length goes first as four raw bytes, so a text may hold any byte, zeros included, and an
// empty one still takes its place in the record.
void putText(std::string &out, std::string_view text) {
    const auto size = static_cast<uint32_t>(text.size());
    put(out, &size, sizeof size);
    out += text;
}
// Reads a record front to back without copying it, so the record must outlive the cursor. Once ok
// is false it stays false, which lets decode take several fields and check once at the end.
struct Cursor {
    std::string_view rest;
    bool ok = true;
    void take(void *data, size_t size) {
        if (rest.size() < size) {
            ok = false;
            return;
        }
        std::memcpy(data, rest.data(), size);
        rest.remove_prefix(size);
    }
    std::string text() {
        uint32_t size = 0;
        take(&size, sizeof size);
        // Without the size check, substr would quietly shorten a text whose declared length runs
        // past the record.
        if (!ok || rest.size() < size) {
            ok = false;
            return {};
        }
        std::string out(rest.substr(0, size));
        rest.remove_prefix(size);
        return out;
    }
};

struct Fixed {
    int32_t error;
    int32_t kind;
    int64_t length, stored, mtime, mtimeNs;
    int32_t mode;
    uint8_t haveBytes;
};

std::string encode(const HeaderWorkers::Answer &answer) {
    const Header &h = answer.header;
    Fixed fixed{answer.failure.error, static_cast<int32_t>(h.kind), h.length, h.stored, h.mtime,
                h.attributes.mtimeNs, h.attributes.mode, static_cast<uint8_t>(answer.haveBytes ? 1 : 0)};
    std::string out;
    put(out, &fixed, sizeof fixed);
    putText(out, answer.failure.message);
    putText(out, h.etag);
    out += answer.bytes;
    return out;
}

bool decode(std::string_view record, HeaderWorkers::Answer &answer) {
    Cursor in{record};
    Fixed fixed{};
    in.take(&fixed, sizeof fixed);
    answer.failure.message = in.text();
    answer.header.etag = in.text();
    if (!in.ok || fixed.kind < 0 || fixed.kind > static_cast<int32_t>(Header::Kind::kNotContainer)) return false;
    answer.failure.error = fixed.error;
    answer.header.kind = static_cast<Header::Kind>(fixed.kind);
    answer.header.length = fixed.length;
    answer.header.stored = fixed.stored;
    answer.header.mtime = fixed.mtime;
    answer.header.attributes = {fixed.mtimeNs, fixed.mode};
    answer.haveBytes = fixed.haveBytes != 0;
    answer.bytes = in.rest;
    answer.answered = true;
    return true;
}

// The decoded file at key, read whole in one call: false when it did not come whole,
// which is for the mount's own read to find out and report.
bool fetchWhole(OssFileSystem *fs, const std::string &key, const Header &header, std::string &bytes) {
    if (header.length == 0) return true;
    vrel::tool::ReadFile file(vrelOpenFileEx(fs, key.c_str(), 0, 0));
    if (file.get() == nullptr) return false;
    // One byte of room beyond a stored file shows an object longer than its header says.
    const bool stored = header.kind == Header::Kind::kStored;
    // A stored file of 100 bytes is asked for 101: a count of 100 passes, while 99, 101 or a
    // negative result fails the comparison below. A compressed one is asked for exactly its
    // decoded length.
    bytes.resize(static_cast<size_t>(header.length) + (stored ? 1 : 0));
    const int32_t n = vrelRead(file.get(), bytes.data(), static_cast<uint32_t>(bytes.size()));
    if (n != header.length) return false;
    bytes.resize(static_cast<size_t>(n));
    return true;
}

int serve(const vrel::tool::ConnectionSettings &connection, int commands, int results) {
    // The mount decides when its workers end, by closing their pipes; a signal for the
    // terminal or its session is not for them.
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    vrel::tool::FsHandle fs;
    std::string cannotOpen;
    char type = 0;
    std::string request;
    while (vrel::tool::readRecord(commands, type, request)) {
        if (type != kAsk || request.empty()) break;
        const bool withBytes = request[0] != 0;
        const std::string key = request.substr(1);
        HeaderWorkers::Answer answer;
        // The file system is opened at the first request, inside the worker, and kept for the
        // later ones. A failed open is not tried again: its text stays in cannotOpen and answers
        // each further request with EIO.
        if (fs.get() == nullptr && cannotOpen.empty()) {
            vrelResetError();
            fs.reset(vrel::tool::openFileSystem(connection));
            if (fs.get() == nullptr) cannotOpen = std::string("cannot open the bucket: ") + vrelGetLastError();
        }
        if (fs.get() == nullptr) {
            answer.failure = Failure{EIO, cannotOpen};
        } else if ((answer.failure = statHeader(fs.get(), key, answer.header)).error == 0 && withBytes &&
                   answer.header.kind != Header::Kind::kNotContainer &&
                   answer.header.length <= HeaderWorkers::kBytesWith) {
            // A failed fetch leaves the failure unset, since the header itself was learnt; the
            // answer then goes out without bytes.
            answer.haveBytes = fetchWhole(fs.get(), key, answer.header, answer.bytes);
            if (!answer.haveBytes) answer.bytes.clear();
        }
        if (!vrel::tool::sendRecord(results, kAnswer, encode(answer))) break;
    }
    return 0;
}

}  // namespace

HeaderWorkers::HeaderWorkers(const vrel::tool::ConnectionSettings &connection, int jobs) {
    if (jobs < 2) return;
    // A worker that has gone fails the write of the next request, not the mount.
    signal(SIGPIPE, SIG_IGN);
    std::vector<int> parentEnds;
    for (int i = 0; i < jobs; ++i) {
        vrel::tool::WorkerProcess process;
        std::string why;
        if (!vrel::tool::startWorker([&](int commands, int results) { return serve(connection, commands, results); },
                                     parentEnds, process, why)) {
            logLine("header workers: " + why + "; " + std::to_string(workers_.size()) + " started");
            break;
        }
        workers_.push_back({process.pid, process.commands, process.results});
        // A fork copies open descriptors, and a later worker holding a commands pipe open would
        // keep an earlier one from seeing it close. The list tells startWorker which ends belong
        // to the parent.
        parentEnds.push_back(process.commands);
        parentEnds.push_back(process.results);
    }
}

HeaderWorkers::~HeaderWorkers() {
    for (Worker &w : workers_) drop(w);
}

void HeaderWorkers::drop(Worker &w) {
    if (w.commands >= 0) ::close(w.commands);
    if (w.results >= 0) ::close(w.results);
    w.commands = w.results = -1;
    reapWorker(w.pid);
    w.pid = -1;
    w.late = false;
}

size_t HeaderWorkers::running() const {
    size_t count = 0;
    for (const Worker &w : workers_) count += w.pid > 0 ? 1 : 0;
    return count;
}

std::vector<HeaderWorkers::Answer> HeaderWorkers::learn(const std::vector<Request> &requests) {
    std::vector<Answer> answers(requests.size());
    std::vector<int64_t> asked(workers_.size(), -1);
    size_t next = 0;
    auto lost = [&](size_t w) {
        drop(workers_[w]);
        asked[w] = -1;
        logOnce("a header worker ended; " + std::to_string(running()) + " left");
    };
    // A worker that did not answer in time last round owes that answer first.
    for (size_t w = 0; w < workers_.size(); ++w) {
        if (!workers_[w].late || !readableWithin(workers_[w].results, std::chrono::milliseconds(0))) continue;
        char type = 0;
        std::string record;
        if (vrel::tool::readRecord(workers_[w].results, type, record) && type == kAnswer)
            workers_[w].late = false;
        else
            lost(w);
    }
    auto handOut = [&](size_t w) {
        asked[w] = -1;
        if (next >= requests.size() || workers_[w].pid <= 0 || workers_[w].late) return;
        std::string record(1, requests[next].withBytes ? '\1' : '\0');
        record += requests[next].key;
        if (!vrel::tool::sendRecord(workers_[w].commands, kAsk, record)) return lost(w);
        asked[w] = static_cast<int64_t>(next++);
    };
    for (size_t w = 0; w < workers_.size(); ++w) handOut(w);
    for (;;) {
        std::vector<pollfd> waits;
        std::vector<size_t> owners;
        for (size_t w = 0; w < workers_.size(); ++w) {
            if (asked[w] < 0) continue;
            waits.push_back({workers_[w].results, POLLIN, 0});
            owners.push_back(w);
        }
        if (waits.empty()) break;
        const int ready = poll(waits.data(), waits.size(), static_cast<int>(kWorkerPatience.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            // No answer in time: what is not answered is learnt by the mount itself when
            // it is looked at, and the workers asked are left out until they answer.
            for (size_t w : owners) {
                workers_[w].late = true;
                asked[w] = -1;
            }
            logOnce("header workers did not answer within " + std::to_string(kWorkerPatience.count()) +
                    " ms; the mount asks about those files itself");
            break;
        }
        for (size_t i = 0; i < waits.size(); ++i) {
            if (waits[i].revents == 0) continue;
            const size_t w = owners[i];
            char type = 0;
            std::string record;
            if (!vrel::tool::readRecord(workers_[w].results, type, record) || type != kAnswer ||
                !decode(record, answers[static_cast<size_t>(asked[w])])) {
                lost(w);
                continue;
            }
            handOut(w);
        }
    }
    return answers;
}

}  // namespace vrel::mount
