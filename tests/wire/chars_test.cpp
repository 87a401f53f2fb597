// ASCII case, XML escaping and the write-all loop.
#include "wire/chars.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <clocale>
#include <thread>

namespace vrel::wire {
namespace {

TEST(Chars, CaseFoldsExactlyTheAsciiLetters) {
    // Whatever locale the host program chose, only A-Z fold: a locale that folds more
    // (or folds 'I' to a dotless i) would change header names and host names.
    std::setlocale(LC_ALL, "");
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    std::string lowered = asciiLowered(all);
    for (int i = 0; i < 256; ++i) {
        char want = i >= 'A' && i <= 'Z' ? static_cast<char>(i - 'A' + 'a') : static_cast<char>(i);
        EXPECT_EQ(lowered[static_cast<size_t>(i)], want) << i;
    }
    std::setlocale(LC_ALL, "C");

    EXPECT_TRUE(equalsNoCase("Content-Length", "content-LENGTH"));
    EXPECT_FALSE(equalsNoCase("Content-Length", "Content-Lengt"));
    EXPECT_FALSE(equalsNoCase("\xC4", "\xE4")) << "no Latin-1 folding";
    EXPECT_FALSE(equalsNoCase("[", "{")) << "only letters differ by 0x20";
    EXPECT_TRUE(equalsNoCase("", ""));
    EXPECT_TRUE(startsWithNoCase("HTTPS://host", "https://"));
    EXPECT_TRUE(startsWithNoCase("x-OSS-meta", "x-oss-"));
    EXPECT_FALSE(startsWithNoCase("http", "https://"));
}

TEST(Chars, XmlEscape) {
    struct Case {
        std::string raw;
        std::optional<std::string> strict;  // xmlEscape
        std::string any;                    // xmlEscapeAny
    } cases[] = {
        {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&apos;f", "a&amp;b&lt;c&gt;d&quot;e&apos;f"},
        {"tab\tline\n", "tab\tline\n", "tab\tline\n"},
        // A literal CR would come back from a reader as LF.
        {"cr\rx", "cr&#13;x", "cr&#13;x"},
        {"\xc3\xa9\x7f", "\xc3\xa9\x7f", "\xc3\xa9\x7f"},
        {"", "", ""},
        {"bell\x07&", std::nullopt, "bell&#x7;&amp;"},
        {std::string("nul\0", 4), std::nullopt, "nul&#x0;"},
        {"esc\x1b", std::nullopt, "esc&#x1B;"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(xmlEscape(c.raw), c.strict) << c.raw;
        EXPECT_EQ(xmlEscapeAny(c.raw), c.any) << c.raw;
    }
}

// Drains fd into out until end of file.
std::thread drain(int fd, std::string &out) {
    return std::thread([fd, &out] {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    });
}

TEST(Chars, WriteAllDeliversEveryByteToPipesAndSockets) {
    // More than a pipe or socket buffer holds, so the loop must resume short writes.
    std::string data(3 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
    for (bool socket : {false, true}) {
        int fds[2];
        ASSERT_EQ(socket ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : ::pipe(fds), 0);
        std::string got;
        std::thread reader = drain(fds[0], got);
        EXPECT_TRUE(writeAll(fds[1], data.data(), data.size())) << "socket=" << socket;
        ::close(fds[1]);
        reader.join();
        ::close(fds[0]);
        EXPECT_EQ(got, data) << "socket=" << socket;
    }
}

TEST(Chars, WriteAllToAClosedPeerFailsWithoutSigpipe) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    struct sigaction old {};
    sigaction(SIGPIPE, &dfl, &old);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::close(fds[0]);
    EXPECT_FALSE(writeAll(fds[1], "x", 1));  // a SIGPIPE would end the test program here
    ::close(fds[1]);
    EXPECT_FALSE(writeAll(-1, "x", 1));
    sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
}  // namespace vrel::wire
