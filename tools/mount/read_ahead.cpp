// The read-ahead worker of the mount: it keeps a library handle per stream the mount
// reads, reads each requested piece in order straight into its shared slot, and answers
// with the count, or the failure with the library's message.
#include "read_ahead.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "handles.h"
#include "log.h"
#include "worker_pipes.h"
#include "worker_wait.h"

namespace vrel::mount {
namespace {

// The first two go from the mount to the worker, the last one comes back. Only kAsk is answered.
constexpr char kAsk = 'A';
constexpr char kClose = 'C';
constexpr char kAnswer = 'R';

// Sent as raw bytes. Both ends are the same program after a fork, so the layout agrees, but the
// struct must stay trivially copyable: no strings or pointers to owned memory.
struct AskFixed {
    uint64_t stream;
    int64_t offset;
    uint32_t want;
    uint32_t slot;
    uint32_t first;  // the stream's first request: it names the key to open
};
// Stream, offset and slot repeat the request, so the mount can match the answer to it. The
// failure's message follows the struct as text.
struct AnswerFixed {
    uint64_t stream;
    int64_t offset;
    uint32_t slot;
    uint32_t got;
    int32_t error;
};

// The text needs no length of its own: it is whatever follows the fixed part in the record.
template <typename Fixed>
std::string encode(const Fixed &fixed, std::string_view text) {
    std::string out(reinterpret_cast<const char *>(&fixed), sizeof fixed);
    out += text;
    return out;
}

// Copies instead of casting, because the record's bytes need not be aligned for Fixed. The text
// may contain a NUL, which the first request of a stream relies on.
template <typename Fixed>
bool decode(std::string_view record, Fixed &fixed, std::string &text) {
    if (record.size() < sizeof fixed) return false;
    std::memcpy(&fixed, record.data(), sizeof fixed);
    text.assign(record.substr(sizeof fixed));
    return true;
}

// The worker's whole life. A file that cannot be read is reported in an answer and the loop goes
// on; a malformed record or a closed pipe ends it.
int serve(const vrel::tool::ConnectionSettings &connection, uint8_t *memory, size_t slots, size_t room, int commands,
          int results) {
    // The mount ends its worker by closing the pipes; a signal for the terminal is not for it.
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    vrel::tool::FsHandle fs;
    // Once set, opening is not tried again and each later request is answered with this same text.
    // Its fixed beginning keeps it from being empty after a failure.
    std::string cannotOpen;
    // Declared after fs, so it is destroyed first and the files are closed before their file
    // system.
    std::map<uint64_t, std::unique_ptr<vrel::tool::ReadFile>> readers;
    char type = 0;
    std::string record;
    while (vrel::tool::readRecord(commands, type, record)) {
        AskFixed ask{};
        std::string key;
        if (!decode(record, ask, key)) break;
        // A stream's first request names the key and the version, parted by a NUL.
        std::string version;
        // The version is copied out before resize cuts it off. Later requests of a stream carry no
        // text, so both stay empty and are not used.
        if (const size_t nul = key.find('\0'); nul != std::string::npos) {
            version = key.substr(nul + 1);
            key.resize(nul);
        }
        // Erasing an unknown stream does nothing, which matters because a failed stream was
        // already erased below.
        if (type == kClose) {
            readers.erase(ask.stream);
            continue;
        }
        // Keeps the read inside its slot: with 4 slots, slot 4 is refused. want must be less than
        // room, not equal to it, and receive holds got to the same limit.
        if (type != kAsk || ask.slot >= slots || ask.want >= room) break;
        AnswerFixed answer{ask.stream, ask.offset, ask.slot, 0, 0};
        Failure failure;
        if (fs.get() == nullptr && cannotOpen.empty()) {
            vrelResetError();
            fs.reset(vrel::tool::openFileSystem(connection));
            if (fs.get() == nullptr) cannotOpen = std::string("cannot open the bucket: ") + vrelGetLastError();
        }
        // Creates an empty entry for an unknown stream, which the branches below then fill or
        // report. The reference is dead once the stream is erased.
        auto &reader = readers[ask.stream];
        if (fs.get() == nullptr) {
            failure = Failure{EIO, cannotOpen};
        } else if (ask.first != 0) {
            vrelResetError();
            reader = std::make_unique<vrel::tool::ReadFile>(vrelOpenFileEx(fs.get(), key.c_str(), 0, 0));
            if (reader->get() == nullptr) failure = Failure{EIO, vrelGetLastError()};
        } else if (!reader || reader->get() == nullptr) {
            // Reached by requests already queued when an earlier one failed: if the second of
            // three fails, its reader is erased and the third ends here.
            failure = Failure{EIO, "the read-ahead lost its place in the file"};
        }
        if (!failure) {
            failure = readAt(reader->get(), ask.offset, memory + size_t{ask.slot} * room, ask.want, answer.got);
            // Checked once per stream, after its first read. On a mismatch got may already be
            // above 0, so whoever takes the answer must look at the failure first.
            if (!failure && ask.first != 0) failure = checkVersion(reader->get(), version);
        }
        if (failure) {
            answer.error = failure.error;
            readers.erase(ask.stream);
        }
        if (!vrel::tool::sendRecord(results, kAnswer, encode(answer, failure.message))) break;
    }
    return 0;
}

}  // namespace

// Each failure here is logged and leaves pid_ at -1, so running() is false and the object stays
// harmless to call.
ReadAhead::ReadAhead(const vrel::tool::ConnectionSettings &connection, size_t slots, size_t room) {
    // Shared before the fork, so that both processes see the same pages, which are
    // taken only as they are first written; a file, so that the mount can hand the
    // kernel a chunk to splice from.
    memory_fd_ = memfd_create("vrel-read-ahead", MFD_CLOEXEC);
    // Preset so that a failed memfd_create or ftruncate ends in the same branch as a failed mmap.
    void *p = MAP_FAILED;
    if (memory_fd_ >= 0 && ftruncate(memory_fd_, static_cast<off_t>(slots * room)) == 0)
        p = mmap(nullptr, slots * room, PROT_READ | PROT_WRITE, MAP_SHARED, memory_fd_, 0);
    if (p == MAP_FAILED) {
        logLine(std::string("read-ahead: no shared memory: ") + std::strerror(errno));
        return;
    }
    // Set before the fork, because the worker's function reads these members from its copy of the
    // object.
    memory_ = static_cast<uint8_t *>(p);
    slots_ = slots;
    room_ = room;
    // Writing to a worker that has died then fails and is handled through stop, where the signal
    // would end the whole mount. This holds for the entire process.
    signal(SIGPIPE, SIG_IGN);
    vrel::tool::WorkerProcess process;
    std::string why;
    if (!vrel::tool::startWorker(
            [&](int commands, int results) { return serve(connection, memory_, slots_, room_, commands, results); }, {},
            process, why)) {
        logLine("read-ahead: " + why);
        return;
    }
    pid_ = process.pid;
    commands_ = process.commands;
    results_ = process.results;
    // Pushed from last to first, so that takeSlot, which takes from the back, starts with slot 0
    // and reuses the slot returned last. Few pages are touched while few slots are in use.
    for (size_t i = slots; i-- > 0;) free_.push_back(memory_ + i * room);
}

ReadAhead::~ReadAhead() {
    stop();
    if (memory_ != nullptr) munmap(memory_, slots_ * room_);
    if (memory_fd_ >= 0) ::close(memory_fd_);
}

// The mapping starts at offset 0 of the file, so the distance from memory_ is the file offset.
// Only the first byte is checked; the caller answers for the length.
bool ReadAhead::locate(const uint8_t *at, int &fd, off_t &offset) const {
    if (memory_ == nullptr || at < memory_ || at >= memory_ + slots_ * room_) return false;
    fd = memory_fd_;
    offset = static_cast<off_t>(at - memory_);
    return true;
}

// The pipes must be closed before the wait, since their closing is what ends the worker's loop.
// There is no restart: pid_ is set only in the constructor.
void ReadAhead::stop() {
    if (commands_ >= 0) ::close(commands_);
    if (results_ >= 0) ::close(results_);
    commands_ = results_ = -1;
    reapWorker(pid_);
    pid_ = -1;
    late_ = false;
    // Slots that next has already handed out are not in asked_ and still come back through
    // giveSlot.
    for (uint8_t *slot : asked_) free_.push_back(slot);
    asked_.clear();
}

uint8_t *ReadAhead::takeSlot() {
    if (free_.empty()) return nullptr;
    uint8_t *slot = free_.back();
    free_.pop_back();
    return slot;
}

// Nothing checks for a slot given twice, which would let two requests write to the same memory.
void ReadAhead::giveSlot(uint8_t *slot) { free_.push_back(slot); }

bool ReadAhead::ask(uint64_t stream, const std::string &key, const std::string &etag, int64_t offset, uint32_t want,
                    bool first, uint8_t *slot) {
    if (!running()) return false;
    const auto index = static_cast<uint32_t>(static_cast<size_t>(slot - memory_) / room_);
    AskFixed fixed{stream, offset, want, index, first ? 1u : 0u};
    const std::string named = first ? key + '\0' + etag : std::string();
    if (!vrel::tool::sendRecord(commands_, kAsk, encode(fixed, named))) {
        // The slot is not in asked_ yet, so stop would not free it.
        giveSlot(slot);
        stop();
        return false;
    }
    // Answers are matched against the front of this list, so it must keep the order of sending.
    asked_.push_back(slot);
    return true;
}

void ReadAhead::close(uint64_t stream) {
    if (!running()) return;
    AskFixed fixed{stream, 0, 0, 0, 0};
    if (!vrel::tool::sendRecord(commands_, kClose, encode(fixed, ""))) stop();
}

// Suppose three requests are owed and two answers have come: both are dropped and the result is
// false. Once the third is taken in, asked_ is empty, late_ is cleared and the worker may be asked
// again.
bool ReadAhead::usable() {
    while (running() && late_ && !asked_.empty() && readableWithin(results_, std::chrono::milliseconds(0))) {
        // An answer no reader waits for any more: its slot is free, its stream closed.
        Answer answer;
        if (!receive(answer)) return false;
        giveSlot(answer.slot);
        close(answer.stream);
    }
    if (asked_.empty()) late_ = false;
    return running() && !late_;
}

bool ReadAhead::next(Answer &answer) {
    if (!running() || late_ || asked_.empty()) return false;
    if (!readableWithin(results_, kWorkerPatience)) {
        logOnce("the read-ahead worker did not answer within " + std::to_string(kWorkerPatience.count()) +
                " ms; the mount reads by itself until it does");
        // The slots stay in asked_, because the worker may still write into them. They become free
        // when their answers come or the worker is gone.
        late_ = true;
        return false;
    }
    return receive(answer);
}

// Callers make sure that asked_ is not empty, since its front is read here. An answer for another
// slot than the oldest one means the two sides disagree, and the worker is stopped.
bool ReadAhead::receive(Answer &answer) {
    char type = 0;
    std::string record;
    AnswerFixed fixed{};
    std::string message;
    if (!vrel::tool::readRecord(results_, type, record) || type != kAnswer || !decode(record, fixed, message) ||
        memory_ + size_t{fixed.slot} * room_ != asked_.front() || fixed.got >= room_) {
        logOnce("the read-ahead worker ended; reads go on without it");
        stop();
        return false;
    }
    // From here the slot belongs to the caller, who must give it back even when the answer is a
    // failure.
    asked_.erase(asked_.begin());
    answer.stream = fixed.stream;
    answer.offset = fixed.offset;
    answer.slot = memory_ + size_t{fixed.slot} * room_;
    answer.got = fixed.got;
    answer.failure = Failure{fixed.error, message};
    return true;
}

}  // namespace vrel::mount
