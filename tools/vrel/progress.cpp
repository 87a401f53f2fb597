// Progress bar drawing for the vrel tool.
#include "progress.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

namespace vrel::tool {

namespace {
// The bar whose line is open on the terminal, if any.
ProgressBar *g_open = nullptr;
}  // namespace

void ProgressBar::breakLine() {
    if (g_open) {
        std::fputc('\n', stderr);
        g_open->drawn_ = false;
        g_open = nullptr;
    }
}

bool progressWanted() { return isatty(STDERR_FILENO) == 1; }

ProgressBar::ProgressBar(std::string label, int64_t total, Unit unit)
    : label_(std::move(label)), total_(total), unit_(unit), enabled_(total > 0 && progressWanted()) {}

ProgressBar::~ProgressBar() {
    if (g_open == this) breakLine();
}

void ProgressBar::update(int64_t done) {
    done_ = done;
    if (!enabled_) return;
    int permille = static_cast<int>(done_ * 1000 / total_);
    if (permille == last_permille_) return;
    last_permille_ = permille;
    draw("");
}

void ProgressBar::note(const std::string &text) {
    if (enabled_) draw(text);
}

void ProgressBar::finish() {
    if (!enabled_) return;
    last_permille_ = -1;
    update(total_);
    breakLine();
}

void ProgressBar::draw(const std::string &suffix) {
    constexpr int kWidth = 30;
    int64_t done = done_ > total_ ? total_ : done_;
    int filled = static_cast<int>(done * kWidth / total_);
    int percent = static_cast<int>(done * 100 / total_);
    char bar[kWidth + 1];
    for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
    bar[kWidth] = '\0';
    if (unit_ == Unit::kBytes) {
        std::fprintf(stderr, "\r%s [%s] %3d%% %.1f/%.1f MiB%s\033[K", label_.c_str(), bar, percent,
                     static_cast<double>(done) / (1 << 20), static_cast<double>(total_) / (1 << 20),
                     suffix.c_str());
    } else {
        std::fprintf(stderr, "\r%s [%s] %3d%% %lld/%lld objects%s\033[K", label_.c_str(), bar, percent,
                     static_cast<long long>(done), static_cast<long long>(total_), suffix.c_str());
    }
    std::fflush(stderr);
    drawn_ = true;
    g_open = this;
}

}  // namespace vrel::tool
