// Progress bar drawing for the vrel tool.
#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "output.h"

namespace vrel::tool {
namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(100);   // at most ten redraws a second
constexpr int kMaxBarCells = 30;
constexpr int kMinBarCells = 5;
constexpr const char kSpinner[] = "|/-\\";
constexpr size_t kMinLabel = 12;   // at least this much of the label stays on a narrow line
constexpr double kWaitingAfter = 1.0;   // seconds without progress before "waiting" shows

std::function<void(int64_t)> &itemSink() {
    static std::function<void(int64_t)> sink;
    return sink;
}

// Guards the open bar and every write of a bar line; the ticker thread draws too.
std::mutex &drawLock() {
    static std::mutex lock;
    return lock;
}
// The bar whose line is on the terminal, if any.
ProgressBar *gOpenBar = nullptr;

double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// text cut in the middle to at most room bytes, never inside a UTF-8 sequence.
std::string middleCut(const std::string &text, size_t room) {
    if (text.size() <= room) return text;
    if (room < 5) return text.substr(0, room);
    size_t head = (room - 3) / 2;
    size_t tail = text.size() - (room - 3 - head);
    auto continuation = [&](size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    while (head > 0 && continuation(head)) --head;
    while (tail < text.size() && continuation(tail)) ++tail;
    return text.substr(0, head) + "..." + text.substr(tail);
}

std::string amount(int64_t value, ProgressBar::Unit unit) {
    return unit == ProgressBar::Unit::kBytes ? humanSize(value) : std::to_string(value);
}

}  // namespace

void setItemProgressSink(std::function<void(int64_t bytes)> sink) { itemSink() = std::move(sink); }

void reportItemProgress(int64_t bytes) {
    if (itemSink()) itemSink()(bytes);
}

bool progressWanted() { return isatty(STDERR_FILENO) == 1; }

int terminalWidth() {
    struct winsize size {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    if (const char *columns = std::getenv("COLUMNS")) {
        int n = std::atoi(columns);
        if (n > 0) return n;
    }
    return 80;
}

void ProgressBar::breakLine() {
    std::lock_guard<std::mutex> hold(drawLock());
    if (gOpenBar) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        gOpenBar = nullptr;
    }
}

ProgressBar::ProgressBar(std::string label, int64_t total, Unit unit, bool enabled)
    : label_(std::move(label)), total_(total), unit_(unit), enabled_(enabled && progressWanted()) {}

ProgressBar::~ProgressBar() { finish(); }

void ProgressBar::setLabel(std::string label) {
    std::lock_guard<std::mutex> hold(drawLock());
    label_ = std::move(label);
}

void ProgressBar::setTotal(int64_t total) {
    std::lock_guard<std::mutex> hold(drawLock());
    total_ = total;
}

void ProgressBar::update(int64_t done) {
    if (!enabled_) return;
    bool wasPhase = false;
    {
        std::lock_guard<std::mutex> hold(drawLock());
        wasPhase = !phase_.empty();
        if (done != done_ || wasPhase) lastChange_ = Clock::now();
        done_ = done;
        phase_.clear();
    }
    if (wasPhase) stopTicker();
    draw(false);
    if (!ticker_.joinable()) startTicker();
}

void ProgressBar::phase(std::string name) {
    if (!enabled_) return;
    stopTicker();
    {
        std::lock_guard<std::mutex> hold(drawLock());
        phase_ = std::move(name);
        phaseStart_ = Clock::now();
    }
    draw(true);
    startTicker();
}

void ProgressBar::finish() {
    if (!enabled_) return;
    stopTicker();
    std::lock_guard<std::mutex> hold(drawLock());
    if (gOpenBar == this) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        gOpenBar = nullptr;
    }
    enabled_ = false;
}

std::string ProgressBar::render(int width) const {
    const size_t room = width > 1 ? static_cast<size_t>(width - 1) : 1;   // the last column would wrap
    // Each part in a full and a short form; the short ones keep a narrow line readable.
    std::string stats, shortStats, extra;
    bool withBar = false, extraMatters = false;
    int percent = 0;
    const char spin = kSpinner[spin_ % 4];
    if (!phase_.empty()) {
        shortStats = " " + phase_ + " " + spin;
        stats = shortStats + " " + humanDuration(secondsSince(phaseStart_));
    } else {
        const int64_t total = total_ > 0 ? total_ : 1;
        const int64_t done = done_ < total ? done_ : total;
        percent = static_cast<int>(done * 100 / total);
        char head[64];
        std::snprintf(head, sizeof head, " %3d%% %s", percent, amount(done, unit_).c_str());
        shortStats = head;
        stats = shortStats + "/" + amount(total, unit_);
        const double still = secondsSince(lastChange_);
        const double elapsed = secondsSince(start_);
        if (done < total && still >= kWaitingAfter) {
            // A request that waits on the service: show that it is alive, and for how long.
            extra = std::string(" waiting ") + spin + " " + humanDuration(still);
            extraMatters = true;
        } else if (elapsed > 0.2 && done > 0) {
            const double rate = static_cast<double>(done) / elapsed;
            extra = " " + amount(static_cast<int64_t>(rate), unit_) + "/s";
            if (done < total) extra += " ETA " + humanDuration(static_cast<double>(total - done) / rate);
        }
        withBar = true;
    }
    // Most important first: the short numbers with part of the label, then waiting, then
    // the total, then rate and time left, then the rest of the label, then the bar.
    const size_t minLabel = label_.size() < kMinLabel ? label_.size() : kMinLabel;
    const std::string candidates[] = {stats + extra, extraMatters ? shortStats + extra : stats, shortStats};
    std::string tail = candidates[2];
    for (const std::string &candidate : candidates) {
        if (minLabel + candidate.size() <= room) {
            tail = candidate;
            break;
        }
    }
    if (withBar && label_.size() + tail.size() + kMinBarCells + 3 <= room) {
        size_t barCells = room - label_.size() - tail.size() - 3;
        if (barCells > kMaxBarCells) barCells = kMaxBarCells;
        const size_t filled = static_cast<size_t>(percent) * barCells / 100;
        tail = " [" + std::string(filled, '#') + std::string(barCells - filled, '.') + "]" + tail;
    }
    if (tail.size() >= room) return tail.substr(0, room);
    return middleCut(label_, room - tail.size()) + tail;
}

void ProgressBar::draw(bool force) {
    std::lock_guard<std::mutex> hold(drawLock());
    if (!enabled_) return;
    const Clock::time_point now = Clock::now();
    if (!force && gOpenBar == this && now - lastDraw_ < kRedrawEvery) return;
    lastDraw_ = now;
    ++spin_;
    std::string line = "\r";
    line += render(terminalWidth());
    line += "\033[K";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    gOpenBar = this;
}

void ProgressBar::startTicker() {
    tickerStop_ = false;
    ticker_ = std::thread([this] {
        std::unique_lock<std::mutex> wait(tickerMutex_);
        while (!tickerWake_.wait_for(wait, kRedrawEvery, [this] { return tickerStop_; })) {
            wait.unlock();
            draw(false);   // at most ten redraws a second, updates included
            wait.lock();
        }
    });
}

void ProgressBar::stopTicker() {
    if (!ticker_.joinable()) return;
    {
        std::lock_guard<std::mutex> hold(tickerMutex_);
        tickerStop_ = true;
    }
    tickerWake_.notify_all();
    ticker_.join();
}

}  // namespace vrel::tool
