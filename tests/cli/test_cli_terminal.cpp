// The vrel tool's progress bars on a pseudo-terminal of 40 and of 120 columns: every
// redraw fits the width and keeps part of the key, phases without a count show as such,
// rate and time left appear where there is a count, a stalled request shows its wait, a
// tree's bytes move within files, redraws stay at about ten a second, and the line is
// clean at the end.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace {

using namespace vrel::clitest;
using vrel::testing::Fault;

// What one run drew: each redraw is the text between carriage returns, without the
// erase-to-end-of-line sequence.
struct Drawing {
    std::vector<std::string> frames;
    std::string raw;
    double seconds = 0;
};

class CliTerminal : public CliTest, public ::testing::WithParamInterface<int> {
protected:
    Drawing draw(const std::vector<std::string> &args) {
        RunOptions o = env();
        o.stderrOnTerminal = true;
        o.terminalColumns = static_cast<unsigned short>(GetParam());
        const auto start = std::chrono::steady_clock::now();
        RunResult r = vrel(args, o);
        Drawing d;
        d.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.status, kOk) << r.err;
        d.raw = r.err;
        for (size_t at = 0; at < r.err.size();) {
            size_t cr = r.err.find('\r', at);
            if (cr == std::string::npos) cr = r.err.size();
            std::string frame = r.err.substr(at, cr - at);
            for (size_t esc; (esc = frame.find("\033[K")) != std::string::npos;) frame.erase(esc, 3);
            if (!frame.empty() && frame != "\n") d.frames.push_back(frame);
            at = cr + 1;
        }
        return d;
    }

    void expectWellBehaved(const Drawing &d) {
        const size_t width = static_cast<size_t>(GetParam());
        ASSERT_FALSE(d.frames.empty()) << "nothing was drawn";
        for (const std::string &frame : d.frames) {
            if (frame.starts_with("vrel: ")) continue;   // a message line, which may wrap
            EXPECT_LT(frame.size(), width) << "a redraw wider than the terminal: '" << frame << "'";
        }
        // At most about ten redraws a second (the first and the last come on top).
        EXPECT_LE(d.frames.size(), static_cast<size_t>(10 * d.seconds) + 4) << d.frames.size() << " in " << d.seconds;
    }
};

TEST_P(CliTerminal, APutShowsReadingThenStoringAndCleansUp) {
    TempDir dir;
    writeFile(dir.file("big"), randomBytes(6u << 20, 11));
    const std::string k = key("a-rather-long-directory-name/and-a-longer-file-name-for-the-bar.bin");
    server_->control().addFault(Fault::stall(700).onOp("put").onKey(k));
    Drawing d = draw({"put", dir.file("big"), k});
    expectWellBehaved(d);
    bool storing = false;
    for (const std::string &frame : d.frames) {
        storing = storing || frame.find(" storing ") != std::string::npos;
        EXPECT_EQ(frame.find("100% storing"), std::string::npos) << "no percentage while storing";
        // The key is longer than either width: cut in the middle, its start and end kept.
        EXPECT_EQ(frame.rfind("put Widths", 0), 0u) << frame;
        EXPECT_NE(frame.find("..."), std::string::npos) << frame;
    }
    EXPECT_TRUE(storing) << "the upload shows as its own phase";
    EXPECT_TRUE(d.raw.ends_with("\r\033[K")) << "the line is erased at the end";

    // With compression the flush encodes first, and says so.
    server_->control().addFault(Fault::stall(700).onOp("put").onKey(k));
    Drawing compressed = draw({"put", "--compress", "zstd", dir.file("big"), k});
    bool compressing = false;
    for (const std::string &frame : compressed.frames) compressing = compressing || frame.find(" compressing") != std::string::npos;
    EXPECT_TRUE(compressing) << compressed.raw;
}

TEST_P(CliTerminal, AGetShowsRateAndTimeLeft) {
    TempDir dir;
    const std::string k = key("nine-mebibytes");
    {
        writeFile(dir.file("src"), randomBytes(9u << 20, 12));
        RunResult up = vrel({"-q", "put", dir.file("src"), k});
        ASSERT_EQ(up.status, kOk) << up.err;
    }
    // Three pieces of 4 MiB at most, each a little slow.
    server_->control().addFault(Fault::stall(300).onOp("get").onKey(k).times(3));
    Drawing d = draw({"get", k, dir.file("back")});
    expectWellBehaved(d);
    bool rate = false, eta = false;
    for (const std::string &frame : d.frames) {
        rate = rate || frame.find("/s") != std::string::npos;
        eta = eta || frame.find("ETA ") != std::string::npos;
    }
    // On 40 columns the numbers and the key come first; rate and time left need room.
    EXPECT_EQ(rate, GetParam() >= 100) << d.raw;
    EXPECT_EQ(eta, GetParam() >= 100) << d.raw;
    EXPECT_TRUE(d.raw.ends_with("\r\033[K"));
    EXPECT_TRUE(readFile(dir.file("back")) == readFile(dir.file("src")));
}

TEST_P(CliTerminal, ATreeCopyCountsObjectsAndEndsWithItsSummary) {
    const std::string base = key("");
    for (int i = 0; i < 12; ++i) put(base + "p/" + std::to_string(i), "x");
    server_->control().addFault(Fault::stall(120).onOp("copy").times(12));
    Drawing d = draw({"cp", "-r", "-j", "3", base + "p/", base + "q/"});
    expectWellBehaved(d);
    // Redraws come at most every 100 ms, so which counts show depends on timing; some
    // count between the first and the last must.
    const std::regex midway("% ([1-9]|1[01])/12");
    bool counted = false;
    for (const std::string &frame : d.frames) counted = counted || std::regex_search(frame, midway);
    EXPECT_TRUE(counted) << d.raw;
    // The bar's line is erased, then the summary is the last line.
    const size_t summary = d.raw.rfind("\r\033[Kvrel: cp -r " + base + "p/: 12 objects in ");
    EXPECT_NE(summary, std::string::npos) << d.raw;
    EXPECT_TRUE(d.raw.ends_with(", 0 failed\r\n")) << d.raw;
}

TEST_P(CliTerminal, AStalledRequestShowsHowLongItWaits) {
    TempDir dir;
    const std::string k = key("stalled-object-with-a-long-name.bin");
    put(k, randomBytes(9u << 20, 13));
    // The header's read and the first piece wait: the count stands still, the line must not.
    server_->control().addFault(Fault::stall(2500).onOp("get").onKey(k).times(2));
    Drawing d = draw({"get", k, dir.file("back")});
    expectWellBehaved(d);
    size_t waiting = 0;
    for (const std::string &frame : d.frames) {
        if (frame.find(" waiting ") == std::string::npos) continue;
        ++waiting;
        EXPECT_EQ(frame.rfind("get W", 0), 0u) << "part of the key stays: " << frame;
    }
    // Shown from the first second on, redrawn up to ten times a second.
    EXPECT_GE(waiting, 3u) << d.raw;
}

TEST_P(CliTerminal, ATreeCountsBytesWithinItsFiles) {
    TempDir dir;
    const std::string base = key("big/");
    for (const char *name : {"one", "two"}) put(base + name, randomBytes(9u << 20, 14));
    // Each file's header read and first two pieces of 4 MiB wait: while the second piece
    // does, the first counts.
    server_->control().addFault(Fault::stall(1000).onOp("get").onPrefix(base).times(6));
    Drawing d = draw({"get", "-r", "-j", "2", base, dir.file("back")});
    expectWellBehaved(d);
    const std::regex midway("get 0/2.* +([1-9]|[1-9][0-9])% ");
    bool moving = false;
    for (const std::string &frame : d.frames) moving = moving || std::regex_search(frame, midway);
    EXPECT_TRUE(moving) << "bytes of unfinished files count: " << d.raw;
    EXPECT_NE(d.raw.find("2 files, 18M in "), std::string::npos) << d.raw;
}

INSTANTIATE_TEST_SUITE_P(Widths, CliTerminal, ::testing::Values(40, 120),
                         [](const auto &info) { return std::to_string(info.param) + "_columns"; });

}  // namespace
