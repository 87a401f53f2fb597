// A one-line progress bar on standard error, drawn only when standard error is a
// terminal, so pipes and logs never receive carriage returns.
#ifndef VREL_TOOL_PROGRESS_H
#define VREL_TOOL_PROGRESS_H

#include <cstdint>
#include <string>

namespace vrel::tool {

class ProgressBar {
public:
    enum class Unit { kBytes, kObjects };

    // total 0 or less: nothing to draw. A bar is shown only on a terminal.
    ProgressBar(std::string label, int64_t total, Unit unit);
    ~ProgressBar();
    ProgressBar(const ProgressBar &) = delete;
    ProgressBar &operator=(const ProgressBar &) = delete;

    void update(int64_t done);
    // Shows a note after the bar (e.g. what is happening now) until the next update.
    void note(const std::string &text);
    // Draws the final state and ends the line.
    void finish();
    bool shown() const { return enabled_; }
    // Ends the line of a bar that is on screen, so that a message can follow.
    static void breakLine();

private:
    void draw(const std::string &suffix);

    std::string label_;
    int64_t total_;
    int64_t done_ = 0;
    Unit unit_;
    bool enabled_;
    bool drawn_ = false;
    int last_permille_ = -1;
};

// Whether large transfers should show a bar at all (standard error is a terminal).
bool progressWanted();

}  // namespace vrel::tool

#endif
