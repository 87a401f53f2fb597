// A one-line progress bar on standard error, drawn only when standard error is a
// terminal, so pipes and logs never receive carriage returns. It fits the terminal's
// width, redraws at most ten times a second, shows a spinner and the time waited when
// its count has not moved for a second (a stalled or retried request), and leaves a
// clean line when done. Byte counts are bytes of file data (the lengths of the files),
// never stored sizes.
#ifndef VREL_TOOL_PROGRESS_H
#define VREL_TOOL_PROGRESS_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vrel::tool {

class ProgressBar {
public:
    enum class Unit { kBytes, kObjects };

    // Shown only when enabled and standard error is a terminal.
    ProgressBar(std::string label, int64_t total, Unit unit, bool enabled = true);
    ~ProgressBar();
    ProgressBar(const ProgressBar &) = delete;
    ProgressBar &operator=(const ProgressBar &) = delete;

    void setLabel(std::string label);
    void setTotal(int64_t total);
    // Progress with a count: a bar, the percentage, the rate and the time left. The
    // first call starts a ticker that keeps the line moving while the count stands still.
    void update(int64_t done);
    // A phase without a count (storing, decoding): its name, a spinner and the time it
    // has taken so far, kept moving while the caller waits in a library call.
    void phase(std::string name);
    // Erases the line; the bar is done.
    void finish();
    bool shown() const { return enabled_; }
    Unit unit() const { return unit_; }

    // Erases the line of the bar that is on screen, so that a message can follow; the
    // bar comes back at its next redraw.
    static void breakLine();

    // The text of one redraw for a terminal of width columns (exposed for its layout).
    std::string render(int width) const;

private:
    void draw(bool force);
    void startTicker();
    void stopTicker();

    using Clock = std::chrono::steady_clock;
    std::string label_;
    int64_t total_;
    int64_t done_ = 0;
    Unit unit_;
    bool enabled_;
    std::string phase_;
    Clock::time_point start_ = Clock::now();
    Clock::time_point phaseStart_ = start_;
    Clock::time_point lastDraw_{};
    Clock::time_point lastChange_ = start_;   // when done_ last moved
    int spin_ = 0;

    std::thread ticker_;
    std::mutex tickerMutex_;
    std::condition_variable tickerWake_;
    bool tickerStop_ = false;
};

// Bytes of the file in hand moved so far, reported by put and get as they go, so that a
// tree's bar moves within large files (a worker sends them to its parent); an empty
// function drops them.
void setItemProgressSink(std::function<void(int64_t bytes)> sink);
void reportItemProgress(int64_t bytes);

// Whether standard error is a terminal.
bool progressWanted();
// Columns of the terminal on standard error ($COLUMNS or 80 when it cannot be asked).
int terminalWidth();

}  // namespace vrel::tool

#endif
