// Child-process runner for the CLI tests: outputs go to files (standard error to a
// pseudo-terminal when asked), so nothing can block on a full pipe.
#include "cli_runner.h"

#include <fcntl.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "launcher.h"

namespace vrel::clitest {

// Starts a program with fork and execve, feeds it prepared input and returns its exit status and
// both outputs. runVrel and runProgram build the argument list, and run does the work for both.
// The child's streams are files in a TempDir that goes away when run returns, so the outputs are
// read into the result before that. With stderrOnTerminal, standard error passes through a
// pseudo-terminal instead, which the parent drains before it waits for the child.
TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vrel-cli-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload reports a failed removal instead of throwing; an exception leaving a
    // destructor would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::string &path) {
    // A file that cannot be opened gives an empty string, just as an empty file does; fileExists
    // tells the two apart.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool fileExists(const std::string &path) { return std::filesystem::exists(path); }

namespace {

RunResult run(std::vector<std::string> argv_text, const RunOptions &options) {
    TempDir io;
    const std::string in_path = io.file("stdin"), out_path = io.file("stdout"), err_path = io.file("stderr");
    writeFile(in_path, options.input);

    std::vector<std::string> env_text;
    env_text.push_back("PATH=/usr/bin:/bin");
    // Sanitizer settings of the test run apply to the tool as well.
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR"})
        if (const char *value = std::getenv(name); value && !options.env.count(name))
            env_text.push_back(std::string(name) + "=" + value);
    for (const auto &[name, value] : options.env) env_text.push_back(name + "=" + value);
    // The pointers lead into the strings of env_text, so that vector must be complete by now: a
    // later push_back could move the strings.
    std::vector<char *> envp;
    for (std::string &e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char *> argv;
    for (std::string &a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    int master = -1, slave = -1;
    struct winsize size {};
    size.ws_row = 24;
    size.ws_col = options.terminalColumns;
    if (options.stderrOnTerminal && openpty(&master, &slave, nullptr, nullptr, &size) != 0)
        throw std::runtime_error("openpty failed");

    // All strings and pointer arrays are built before the fork, so the child has only system calls
    // left to make before execve.
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int in = open(in_path.c_str(), O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = slave >= 0 ? slave : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // _exit leaves out the exit handlers and stream buffers copied from the test program.
        // Statuses 124 to 126 come from this setup: 126 means that execve failed.
        if (in < 0 || out < 0 || err < 0) _exit(125);
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        if (master >= 0) close(master);
        // Permissions hold for root only as far as it drops its own.
        // Root's program then gains no capabilities at exec.
        if (options.withoutFileModeOverride && geteuid() == 0 &&
            prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED, 0, 0, 0) != 0)
            _exit(124);
        execve(argv[0], argv.data(), envp.data());
        _exit(126);
    }

    RunResult result;
    // The child is not reaped until waitpid below, so the pid stays its own during the callback
    // even if it has already ended.
    if (options.whileRunning) options.whileRunning(pid);
    if (master >= 0) {
        // With the parent's copy of the slave still open, the read below would never report that
        // the writers had gone.
        close(slave);
        // Drain the terminal while the child runs; EIO means every writer has gone.
        char chunk[4096];
        for (;;) {
            ssize_t n = read(master, chunk, sizeof chunk);
            if (n > 0) {
                result.err.append(chunk, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        close(master);
    }
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // A child killed by signal 9 gives 128 + 9 = 137.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    result.out = readFile(out_path);
    if (master < 0) result.err = readFile(err_path);
    return result;
}

}  // namespace

RunResult runVrel(const std::vector<std::string> &args, const RunOptions &options) {
    return run(vrel::testing::launchCommand(VREL_CLI_PATH, args), options);
}

RunResult runProgram(const std::string &program, const std::vector<std::string> &args, const RunOptions &options) {
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    return run(std::move(argv_text), options);
}

}  // namespace vrel::clitest
