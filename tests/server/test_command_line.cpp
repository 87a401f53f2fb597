// The server's command line: the first output line, the port file, refusals of bad
// options (without ever echoing a secret), the data directory's lock, --print-env,
// --version and --help, and a stop with connections open.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <stdexcept>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "helpers.h"
#include "launcher.h"
#include "server_harness.h"

namespace vrel::testing {
namespace {

std::string startFailure(const std::vector<std::string> &extra, std::vector<Credential> keys = {{"id", "s3cr3t-value", ""}}) {
    ServerOptions o;
    o.keys = std::move(keys);
    o.extraArgs = extra;
    try {
        TestServer server(o);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "started";
}

TEST(CommandLine, BadOptionsStopTheStartWithAReason) {
    struct Case {
        std::vector<std::string> args;
        const char *reason;
    } cases[] = {
        {{"--listen", "10.1.2.3:0"}, "loopback"},
        {{"--listen", "0.0.0.0:0"}, "loopback"},
        {{"--control", "192.168.0.1:0"}, "loopback"},
        {{"--listen", "127.0.0.1"}, "HOST:PORT"},
        {{"--listen", "127.0.0.1:70000"}, "HOST:PORT"},
        {{"--bucket", "Not_A_Bucket"}, "bucket"},
        {{"--max-object-size", "lots"}, "--max-object-size"},
        {{"--frobnicate", "1"}, "unknown option"},
        {{"--owner"}, "missing value"},
        {{"--tls-cert", "server.crt"}, "--tls-cert and --tls-key go together"},
        {{"--tls-cert", "/nonexistent/server.crt", "--tls-key", "/nonexistent/server.key"},
         "cannot load the TLS certificate /nonexistent/server.crt"},
        {{"--domain", "127.0.0.1"}, "--domain"},
        {{"--domain", "oss..localhost"}, "--domain"},
    };
    for (const auto &c : cases) {
        std::string why = startFailure(c.args);
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.args[0] << ": " << why;
    }
}

TEST(CommandLine, ABadKeyIsRefusedWithoutShowingTheSecret) {
    for (const char *key : {"id:s3cr3t-value:", "id-without-secret", ":s3cr3t-value"}) {
        std::string why = startFailure({"--key", key});
        EXPECT_NE(why.find("--key"), std::string::npos) << why;
        EXPECT_EQ(why.find("s3cr3t-value"), std::string::npos) << why;
    }
    // A bad line in the key file: its number is given, not its text.
    std::string why = startFailure({}, {{"id", "s3cr3t-value", ""}, {"", "s3cr3t-value", ""}});
    EXPECT_NE(why.find("line 2"), std::string::npos) << why;
    EXPECT_EQ(why.find("s3cr3t-value"), std::string::npos) << why;
}

TEST(CommandLine, TheFirstLineNamesBothAddresses) {
    TestServer server;   // the harness itself reads the addresses from the port file
    server.restart();
    std::string expected = "listening 127.0.0.1:" + std::to_string(server.port()) + " control 127.0.0.1:" +
                           std::to_string(server.controlPort()) + "\n";
    EXPECT_EQ(server.stdoutText(), expected + expected);   // one line per start, nothing else
    EXPECT_EQ(server.control().call("GET", "/health"), "ok\n");
    EXPECT_EQ(server.stderrText(), "");
}

// The server with these arguments as a shell command (through the emulator where the
// build needs one).
std::string serverCommand(const std::vector<std::string> &args) {
    std::string cmd;
    for (const std::string &word : launchCommand(VREL_OSS_SERVER_PATH, args)) cmd += (cmd.empty() ? "" : " ") + word;
    return cmd;
}

// Runs a shell command; its standard output, and its exit status in `status`.
std::string run(const std::string &command, int &status) {
    FILE *p = ::popen(command.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run " + command);
    std::string text;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    status = ::pclose(p);
    return text;
}

// Runs a shell script in the background, its output dropped; its pid, which is the
// server's when the script ends by exec-ing it ($$ in the script names it too).
pid_t spawnScript(const std::string &script) {
    std::vector<std::string> words = {"/bin/sh", "-c", script};
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start /bin/sh");
    return pid;
}

// The wait status of pid once it has ended, or -1 when it is still running after ms (it
// is then killed, so no process is left behind).
int endedWithin(pid_t pid, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
}

// A start that waits on a file that never ends (a FIFO as the certificate) still stops
// at once on SIGTERM or SIGINT.
TEST(CommandLine, AStopSignalEndsAStartThatWaits) {
    char dir[] = "/tmp/vrel-stoppable-start-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string cert = std::string(dir) + "/server.crt", key = std::string(dir) + "/server.key";
    ASSERT_EQ(::mkfifo(cert.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
    for (int signal : {SIGTERM, SIGINT}) {
        pid_t pid = spawnScript("exec " + serverCommand({"--bucket", "demo", "--key", "id:secret", "--tls-cert", cert,
                                                         "--tls-key", key}));
        // Once a writer can open the FIFO the server is reading it, and waits there.
        int writer = -1;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((writer = ::open(cert.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_GE(writer, 0) << "the server never read its certificate";
        ::kill(pid, signal);
        int status = endedWithin(pid, 10000);
        EXPECT_NE(status, -1) << strsignal(signal) << " did not stop the start";
        if (writer >= 0) ::close(writer);
    }
    std::filesystem::remove_all(dir);
}

// The port file and DIR/.endpoint: a link planted where a guessable temporary name would
// be (the server's pid) is left as it is, and the files hold the server's lines.
TEST(CommandLine, ThePortFileAndTheEndpointAreWrittenWithoutFollowingALink) {
    char dir[] = "/tmp/vrel-port-file-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string base = dir, data = base + "/data", portFile = base + "/port", victim = base + "/victim";
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    std::ofstream(victim) << "precious\n";
    // The shell's pid is the server's: exec keeps it.
    pid_t pid = spawnScript("ln -s " + victim + " " + portFile + ".tmp-$$ && ln -s " + victim + " " + data +
                            "/.endpoint.tmp-$$ && exec " +
                            serverCommand({"--bucket", "demo", "--key", "id:secret", "--data-dir", data, "--port-file",
                                           portFile}));
    const std::string pidText = std::to_string(pid);
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((line = fileText(portFile)).empty() || line.back() != '\n') {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no port file";
        ASSERT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the server exited at start";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::smatch port;
    EXPECT_TRUE(std::regex_match(line, port, std::regex("listening 127\\.0\\.0\\.1:([0-9]+)\n"))) << line;
    EXPECT_EQ(fileText(data + "/.endpoint"), "http://127.0.0.1:" + (port.size() > 1 ? port[1].str() : "?") + "\n");
    EXPECT_EQ(fileText(victim), "precious\n");
    for (const std::string &planted : {portFile + ".tmp-" + pidText, data + "/.endpoint.tmp-" + pidText}) {
        std::error_code ec;
        EXPECT_TRUE(std::filesystem::is_symlink(planted, ec)) << planted << " was moved or replaced";
    }
    EXPECT_FALSE(std::filesystem::is_symlink(portFile));
    EXPECT_FALSE(std::filesystem::is_symlink(data + "/.endpoint"));
    // No temporary file is left beside them but the planted links.
    for (const std::string &folder : {base, data})
        for (const auto &entry : std::filesystem::directory_iterator(folder)) {
            std::string name = entry.path().filename().string();
            EXPECT_TRUE(name.find(".tmp-") == std::string::npos || entry.is_symlink()) << name;
        }
    ::kill(pid, SIGTERM);
    int status = endedWithin(pid, 20000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::filesystem::remove_all(dir);
}

// A data directory others may write could hold a link planted where the server writes.
TEST(CommandLine, ADataDirectoryOthersMayWriteIsRefused) {
    char dir[] = "/tmp/vrel-data-dir-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    auto folder = [&](const std::string &name, mode_t mode, uid_t owner) {
        std::string path = std::string(dir) + "/" + name;
        bool made = ::mkdir(path.c_str(), 0700) == 0 && ::chmod(path.c_str(), mode) == 0 &&
                    ::chown(path.c_str(), owner, owner) == 0;
        return made ? path : "cannot make " + path;
    };
    const uid_t me = ::geteuid(), nobody = 65534;
    struct Case {
        const char *name;
        std::string path;
        const char *reason;   // nullptr: it is served
    } cases[] = {
        {"writable by all", folder("all", 0777, me), "may be written by others than its owner"},
        {"writable by all, sticky", folder("sticky", 01777, me), "may be written by others than its owner"},
        {"writable by its group", folder("group", 0770, me), "may be written by others than its owner"},
        {"of another user", folder("nobody", 0700, nobody), "belongs to user 65534"},
        {"readable by others, writable by its owner only", folder("readable", 0755, me), nullptr},
    };
    for (const auto &c : cases) {
        std::string why = startFailure({"--data-dir", c.path});
        if (c.reason) {
            EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
            EXPECT_FALSE(std::filesystem::exists(c.path + "/.lock")) << c.name << ": the server wrote in it";
        } else {
            EXPECT_EQ(why, "started") << c.name;
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(CommandLine, HelpExplainsEveryOption) {
    int status = -1;
    std::string text = run(serverCommand({"--help"}), status);
    EXPECT_EQ(status, 0);
    for (const char *option : {"--listen", "--control ", "--control-token-file", "--bucket", "--key ", "--key-file", "--owner", "--data-dir",
                               "--max-object-size", "--port-file", "--journal-limit", "--journal-bytes",
                               "--head-timeout", "--idle-timeout", "--max-connections", "--print-env",
                               "--tls-cert", "--tls-key", "--domain", "--version", "--help"})
        EXPECT_NE(text.find(option), std::string::npos) << option;
    // And how to make a certificate for https://BUCKET.oss.localhost.
    EXPECT_NE(text.find("openssl req -x509"), std::string::npos);
    EXPECT_NE(text.find("DNS:*.oss.localhost"), std::string::npos);
}

TEST(CommandLine, VersionNamesTheProgramAndItsVersion) {
    int status = -1;
    std::string text = run(serverCommand({"--version"}), status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(text.rfind("vrel-oss-server ", 0), 0u) << text;
    EXPECT_NE(text.find_first_of("0123456789"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
}

TEST(CommandLine, ASecondServerOnTheSameDataDirectoryRefusesToStart) {
    ServerOptions first;
    first.onDisk = true;
    TestServer server(first);
    ASSERT_EQ(SignedClient(server).put("demo", "k", "first").status, 200);
    ServerOptions second;
    second.dataDir = server.dataDir();
    std::string why;
    try {
        TestServer again(second);
        why = "started";
    } catch (const std::runtime_error &e) {
        why = e.what();
    }
    EXPECT_NE(why.find("in use by another vrel-oss-server"), std::string::npos) << why;
    // The first one goes on, and once it has stopped the directory is free again.
    EXPECT_EQ(SignedClient(server).get("demo", "k").body, "first");
    server.stop();
    TestServer after(second);
    EXPECT_EQ(SignedClient(after).get("demo", "k").body, "first");
}

TEST(CommandLine, PrintEnvGivesAShellWhatItNeedsToUseTheServer) {
    char dir[] = "/tmp/vrel-print-env-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string keyFile = std::string(dir) + "/keys";
    std::ofstream(keyFile) << "env-key:it's a $ecret\n";
    // The server goes on in the background; $(...) returns once the settings are out.
    const std::string script = "eval \"$(" + serverCommand({}) + " --print-env --bucket demo --key-file " +
                               keyFile + " &)\"; printf '%s\\n' \"$OSS_ENDPOINT\" \"$OSS_BUCKET\" " +
                               "\"$OSS_ACCESS_KEY_ID\" \"$OSS_ACCESS_KEY_SECRET\" \"$VREL_OSS_SERVER_PID\"";
    int status = -1;
    std::istringstream out(run("sh -c '" + std::regex_replace(script, std::regex("'"), "'\\''") + "'", status));
    EXPECT_EQ(status, 0);
    std::string endpoint, bucket, id, secret, pid;
    std::getline(out, endpoint);
    std::getline(out, bucket);
    std::getline(out, id);
    std::getline(out, secret);
    std::getline(out, pid);
    EXPECT_EQ(bucket, "demo");
    EXPECT_EQ(id, "env-key");
    EXPECT_EQ(secret, "it's a $ecret");
    ASSERT_EQ(endpoint.rfind("http://127.0.0.1:", 0), 0u) << endpoint;
    SignedClient client(endpoint.substr(7), {id, secret, ""});
    EXPECT_EQ(client.put("demo", "k", "via the environment").status, 200);
    EXPECT_EQ(client.get("demo", "k").body, "via the environment");
    ASSERT_GT(std::atoi(pid.c_str()), 0) << pid;
    EXPECT_EQ(::kill(std::atoi(pid.c_str()), SIGTERM), 0);
    std::filesystem::remove_all(dir);
}

TEST(CommandLine, AStopWithConnectionsOpenIsPromptAndKeepsEveryAnsweredWrite) {
    allowDescriptors(4096);
    ServerOptions options;
    options.onDisk = true;
    // A stop that waited for any connection's timeout would take two minutes.
    options.extraArgs = {"--head-timeout", "120000", "--idle-timeout", "120000"};
    TestServer server(options);
    SignedClient client(server);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(client.put("demo", "k" + std::to_string(i), "v" + std::to_string(i)).status, 200);
    std::vector<int> idle;
    for (int i = 0; i < 500; ++i)
        if (int fd = connectTo(server.port()); fd >= 0) idle.push_back(fd);
    // One more client in the middle of sending a body: not answered, so not kept.
    int midway = connectTo(server.port());
    sendText(midway, signedHead(server, "PUT", "unanswered", "Content-Length: 100\r\n\r\nabc"));
    auto start = std::chrono::steady_clock::now();
    int stopped = server.stop();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << stopped;
    // Far below those timeouts, and generous for a loaded machine; the benchmark gives
    // the figure.
    EXPECT_LT(took, std::chrono::seconds(10));
    for (int fd : idle) ::close(fd);
    ::close(midway);
    server.start();
    SignedClient again(server);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(again.get("demo", "k" + std::to_string(i)).body, "v" + std::to_string(i));
    EXPECT_EQ(again.get("demo", "unanswered").status, 404);
}

}  // namespace
}  // namespace vrel::testing
