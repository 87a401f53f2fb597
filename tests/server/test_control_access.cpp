// The control port: off unless asked for, and then only for the holder of its token,
// the first line of a file the server makes private; a refused request does nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "helpers.h"
#include "server_harness.h"

namespace vrel::testing {
namespace {

// One control request on a new connection, with these header lines; the whole answer.
std::string controlRequest(const TestServer &server, const std::string &method, const std::string &target,
                           const std::string &headers) {
    // Each line in headers must bring its own CRLF, because the CRLF appended last is the blank
    // line that ends the head. An empty string leaves a request with just Host and Connection.
    return rawExchange(server.controlPort(),
                       method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers +
                           "\r\n");
}

// The TCP ports the process listens on, from its descriptors and the kernel's tables.
std::set<uint16_t> listeningPorts(pid_t pid) {
    // Holds socket inode numbers as text, the one value that both a descriptor's link and a row of
    // the kernel's table carry.
    std::set<std::string> sockets;
    for (const auto &fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        // A descriptor can be closed between the listing and this read. With an error code such an
        // entry is skipped, where the other overload would throw.
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        // A link reads like "socket:[12345]", 14 characters: dropping the 8 of the prefix and the
        // closing bracket leaves substr(8, 5), "12345".
        if (!ec && target.rfind("socket:[", 0) == 0) sockets.insert(target.substr(8, target.size() - 9));
    }
    std::set<uint16_t> ports;
    // IPv4 and IPv6 sockets are listed apart, so both tables are read. They cover every process in
    // the network namespace, which is why the inodes are needed to pick out this one's.
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);   // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            // Address and port share one word, as do the two queue sizes and the timer pair, so
            // the inode is the tenth word of a row.
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            // State 0A is a listening socket. The port is the hexadecimal part after the colon:
            // "0100007F:1F90" gives 0x1F90, which is 8080. A port bound for both address families
            // enters the set once.
            if (state == "0A" && sockets.count(inode))
                ports.insert(static_cast<uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
        }
    }
    return ports;
}

TEST(ControlAccess, IsOffUnlessAskedForAndThenListensBesideTheObjectPort) {
    ServerOptions off;
    off.control = false;
    TestServer plain(off);
    // The whole of stdout is compared, so a mention of a control port, or any further line, fails
    // here.
    EXPECT_EQ(plain.stdoutText(), "listening 127.0.0.1:" + std::to_string(plain.port()) + "\n");
    // Equality of the sets rules out any extra listener, whatever the server printed about itself.
    EXPECT_EQ(listeningPorts(plain.pid()), std::set<uint16_t>{plain.port()});
    EXPECT_THROW(plain.control(), std::runtime_error);
    EXPECT_EQ(SignedClient(plain).put("demo", "k", "served without it").status, 200);

    TestServer controlled;
    EXPECT_EQ(controlled.stdoutText(), "listening 127.0.0.1:" + std::to_string(controlled.port()) +
                                           " control 127.0.0.1:" + std::to_string(controlled.controlPort()) + "\n");
    // The parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(listeningPorts(controlled.pid()), (std::set<uint16_t>{controlled.port(), controlled.controlPort()}));
}

TEST(ControlAccess, EveryRequestWithoutTheTokenIsRefusedAndDoesNothing) {
    TestServer server;
    // This is the test's one upload, and the check for a single journal entry at the end counts on
    // that.
    ASSERT_EQ(SignedClient(server).put("demo", "k", "v").status, 200);   // a journal entry to hand out
    // No request in this test uses the key "untouched", so the fault is never used up and must
    // still be pending at the end.
    server.control().addFault(Fault::answer(503, "ServiceUnavailable").onKey("untouched"));
    const std::string token = server.controlToken();
    std::string another = token;
    // Changes the last character alone, and always to a different one: a token ending in "0" now
    // ends in "1", any other in "0". The length and all earlier characters still match, so a
    // comparison that stops early would let it through.
    another.back() = another.back() == '0' ? '1' : '0';
    // Every entry that isn't empty ends its lines in CRLF, as controlRequest requires. The token
    // is put both first and second of two Authorization headers, so a server that simply took the
    // first, or the last, would be caught.
    const struct {
        const char *name;
        std::string headers;
    } credentials[] = {
        {"none", ""},
        {"another token", "Authorization: Bearer " + another + "\r\n"},
        {"the token cut short", "Authorization: Bearer " + token.substr(0, token.size() - 1) + "\r\n"},
        {"the token and more", "Authorization: Bearer " + token + "0\r\n"},
        {"another scheme", "Authorization: Basic " + token + "\r\n"},
        {"no scheme", "Authorization: " + token + "\r\n"},
        {"the scheme alone", "Authorization: Bearer\r\n"},
        {"the token in the second of two", "Authorization: Bearer x\r\nAuthorization: Bearer " + token + "\r\n"},
        {"the token in the first of two", "Authorization: Bearer " + token + "\r\nAuthorization: Bearer x\r\n"},
        {"the token in another header", "X-Authorization: Bearer " + token + "\r\n"},
    };
    // Reads, changes and an unknown path are all tried. The unknown path must get 401 as well, so
    // a caller without the token can't learn which paths exist.
    const struct {
        const char *method;
        const char *target;
    } calls[] = {
        {"GET", "/journal"},       {"DELETE", "/journal"},          {"GET", "/faults"},
        {"DELETE", "/faults"},     {"POST", "/faults?action=reset"}, {"POST", "/clock?offset=-86400"},
        {"POST", "/clock?at=0"},   {"DELETE", "/clock"},            {"GET", "/clock"},
        {"GET", "/connections"},   {"GET", "/health"},              {"GET", "/no-such-thing"},
    };
    for (const auto &c : credentials) {
        // Ten credentials by twelve calls make 120 requests, each on its own connection.
        for (const auto &call : calls) {
            std::string answer = controlRequest(server, call.method, call.target, c.headers);
            SCOPED_TRACE(std::string(c.name) + ": " + call.method + " " + call.target);
            EXPECT_EQ(statusOf(answer), 401) << answer;
            EXPECT_NE(answer.find("WWW-Authenticate: Bearer"), std::string::npos) << answer;
            EXPECT_NE(answer.find("refused: "), std::string::npos) << answer;
            EXPECT_EQ(answer.find("/demo/k"), std::string::npos) << "the journal was handed out";
            // Several of the credentials contain the full token, so an answer that echoed the
            // header it refused would fail here.
            EXPECT_EQ(answer.find(token), std::string::npos) << "the token was shown";
        }
    }
    // A body does not get a refused request further.
    std::string withBody = controlRequest(server, "POST", "/faults?action=reset", "Content-Length: 5\r\n\r\nhello");
    // The headers argument brought its own blank line and a body of five bytes, as Content-Length
    // says. The CRLF that controlRequest adds falls after that body.
    EXPECT_EQ(statusOf(withBody), 401) << withBody;

    // Nothing of it was done: the journal, the fault and the clock are as they were.
    auto journal = server.control().journal();
    // An assertion that ends the test, since the next line indexes the first entry.
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].path, "/demo/k");
    EXPECT_EQ(server.control().pendingFaults(), 1u);
    long long serverNow = std::stoll(server.control().call("GET", "/clock"));
    // The minute allows for a slow run, while a clock set back by 86400 seconds or set to 0 would
    // be far outside it.
    EXPECT_LT(std::llabs(serverNow - static_cast<long long>(std::time(nullptr))), 60);
    EXPECT_EQ(SignedClient(server).get("demo", "k").body, "v");
    EXPECT_EQ(server.stderrText().find(token), std::string::npos);
}

TEST(ControlAccess, TheTokenIsAcceptedWithTheSchemeInAnyCase) {
    TestServer server;
    ASSERT_EQ(SignedClient(server).put("demo", "k", "v").status, 200);
    for (const char *scheme : {"Bearer", "bearer", "BEARER"}) {
        std::string answer = controlRequest(server, "GET", "/journal",
                                            std::string("Authorization: ") + scheme + " " + server.controlToken() + "\r\n");
        EXPECT_EQ(statusOf(answer), 200) << scheme << "\n" << answer;
        // Also shows that a journal answer does contain this path, which the refusal test relies
        // on when it checks that the path is absent.
        EXPECT_NE(answer.find("path /demo/k"), std::string::npos) << scheme << "\n" << answer;
    }
}

TEST(ControlAccess, TheTokenFileIsMadePrivateWithARandomTokenAndKept) {
    TestServer first, second;
    struct stat st {};
    ASSERT_EQ(::stat(first.controlTokenFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The match covers the whole token: 64 lowercase hex digits, or 32 bytes. On failure just the
    // length is printed, which keeps the token out of the test log.
    EXPECT_TRUE(std::regex_match(first.controlToken(), std::regex("[0-9a-f]{64}"))) << first.controlToken().size();
    EXPECT_EQ(fileText(first.controlTokenFile()), first.controlToken() + "\n");
    EXPECT_NE(first.controlToken(), second.controlToken());
    // A restart reads the file it made; so would any server given it.
    const std::string token = first.controlToken();
    first.restart();
    EXPECT_EQ(first.controlToken(), token);
    EXPECT_EQ(first.control().call("GET", "/health"), "ok\n");
    EXPECT_EQ(first.stdoutText().find(token), std::string::npos);
    EXPECT_EQ(first.stderrText().find(token), std::string::npos);

    // A token the user chose, in a file of their own.
    char dir[] = "/tmp/vrel-control-token-XXXXXX";
    // mkdtemp writes the final name over the X's, so dir has to be a writable array and not a
    // pointer to a literal.
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string own = std::string(dir) + "/token";
    // The file has its private mode from the moment it exists, and O_EXCL makes the open fail if
    // something already has that name.
    int fd = ::open(own.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    sendText(fd, "chosen-by-hand.0123456789\nthe rest is not read\n");
    ::close(fd);
    ServerOptions options;
    options.controlTokenFile = own;
    {
        // The inner block ends this server before its token file's directory is removed.
        TestServer chosen(options);
        EXPECT_EQ(chosen.controlToken(), "chosen-by-hand.0123456789");
        EXPECT_EQ(chosen.control().call("GET", "/health"), "ok\n");
    }
    std::filesystem::remove_all(dir);
}

// The reason a server with these options gives for not starting.
std::string refusalOf(const std::vector<std::string> &args) {
    // The harness's own control port is turned off, so the control options under test come from
    // args.
    ServerOptions o;
    o.control = false;
    o.extraArgs = args;
    try {
        TestServer server(o);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    // Contains none of the expected reasons, so a server that starts when it should not fails its
    // case.
    return "started";
}

TEST(ControlAccess, ABadTokenFileOrAControlPortWithoutOneStopsTheStart) {
    char dir[] = "/tmp/vrel-control-token-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string base = dir;
    // Long enough and printable, so a file holding it is refused for its mode, owner or kind and
    // not for its text. The words "never-shown" are what the loop below looks for in messages.
    const std::string secret = "a-secret-token-never-shown-0123";
    auto write = [&](const std::string &name, const std::string &text, mode_t mode) {
        std::string path = base + "/" + name;
        // The temporary stream closes at the end of this statement, so the text is written before
        // the mode is set. The explicit chmod then gives the exact mode, whatever the umask.
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
        return path;
    };
    // A private file with a sound token, but made by another user (the suite runs as
    // root, and nobody is 65534), or reached through a link, or a FIFO that no one writes.
    auto ofAnotherUser = [&](const std::string &name) {
        std::string path = write(name, secret + "\n", 0600);
        // If the chown fails, the text returned is used as the path, and the case then fails on
        // its reason instead of passing unnoticed.
        return ::chown(path.c_str(), 65534, 65534) == 0 ? path : "chown failed";
    };
    auto linkTo = [&](const std::string &name, const std::string &target) {
        std::string path = base + "/" + name;
        return ::symlink(target.c_str(), path.c_str()) == 0 ? path : "symlink failed";
    };
    auto fifo = [&](const std::string &name) {
        std::string path = base + "/" + name;
        return ::mkfifo(path.c_str(), 0600) == 0 ? path : "mkfifo failed";
    };
    // Building this array runs the helpers, so all files, links and the FIFO exist before the
    // first server starts. The "empty" file has a sound token on its second line, which catches a
    // reader that skips blank lines; mode 0602 lets others write but not read, so both bits are
    // tested.
    const struct {
        const char *name;
        std::vector<std::string> args;
        const char *reason;
    } cases[] = {
        {"a control port without a token file", {"--control", "127.0.0.1:0"}, "--control and --control-token-file go together"},
        {"a token file without a control port", {"--control-token-file", base + "/t"}, "--control and --control-token-file go together"},
        {"a file others may read", {"--control", "127.0.0.1:0", "--control-token-file", write("shared", secret + "\n", 0644)},
         "may be read or written by others"},
        {"a file others may write", {"--control", "127.0.0.1:0", "--control-token-file", write("writable", secret + "\n", 0602)},
         "may be read or written by others"},
        {"an empty first line", {"--control", "127.0.0.1:0", "--control-token-file", write("empty", "\n" + secret + "\n", 0600)},
         "empty first line"},
        {"a short token", {"--control", "127.0.0.1:0", "--control-token-file", write("short", "0123456789\n", 0600)},
         "shorter than 16"},
        {"a blank in the token", {"--control", "127.0.0.1:0", "--control-token-file", write("blank", "a-secret token-never-shown\n", 0600)},
         "outside printable ASCII"},
        {"a directory", {"--control", "127.0.0.1:0", "--control-token-file", base}, "is not a regular file"},
        {"a file of another user", {"--control", "127.0.0.1:0", "--control-token-file", ofAnotherUser("others")},
         "belongs to user 65534, not to the server's user"},
        {"a link to a sound file of our own",
         {"--control", "127.0.0.1:0", "--control-token-file", linkTo("link", write("own", secret + "\n", 0600))},
         "is a symbolic link"},
        {"a link to a file of another user",
         {"--control", "127.0.0.1:0", "--control-token-file", linkTo("link-to-others", ofAnotherUser("others-target"))},
         "is a symbolic link"},
        {"a link to nothing (not followed to make a file)",
         {"--control", "127.0.0.1:0", "--control-token-file", linkTo("dangling", base + "/made-through-a-link")},
         "is a symbolic link"},
        {"a FIFO", {"--control", "127.0.0.1:0", "--control-token-file", fifo("fifo")}, "is not a regular file"},
        {"a file that cannot be made", {"--control", "127.0.0.1:0", "--control-token-file", base + "/missing/t"},
         "cannot be created"},
    };
    for (const auto &c : cases) {
        // A start that waited on the FIFO would end in the harness's own time limit.
        std::string why = refusalOf(c.args);
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
        // A refusal may name the file and the problem, but must not quote the token.
        EXPECT_EQ(why.find("never-shown"), std::string::npos) << c.name << ": " << why;
    }
    // This path was given without a control port, so the options must be checked before any token
    // file is made.
    EXPECT_FALSE(std::filesystem::exists(base + "/t")) << "a token was made for a server that did not start";
    EXPECT_FALSE(std::filesystem::exists(base + "/made-through-a-link")) << "a token was made through a link";
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vrel::testing
