// Runs the vrel tool as a child process with a chosen environment, standard input and
// terminal, and collects its exit status and outputs.
#ifndef VREL_TESTS_CLI_RUNNER_H
#define VREL_TESTS_CLI_RUNNER_H

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vrel::clitest {

struct RunResult {
    int status = -1;   // exit status; 128 + signal when killed by one
    std::string out;
    std::string err;
};

struct RunOptions {
    std::map<std::string, std::string> env;   // the child's whole environment (plus PATH)
    std::string input;                         // standard input
    bool stderrOnTerminal = false;             // stderr on a pseudo-terminal
    unsigned short terminalColumns = 80;       // that terminal's width
    std::function<void(pid_t)> whileRunning;   // called with the child's pid once started
    // As root, run without the capabilities that pass over file modes, so that a mode-000
    // directory is unreadable to the tool too. It stays root, so it still reaches the
    // build wherever the checkout lies (a folder of mode 700 stops any other user).
    bool withoutFileModeOverride = false;
};

// Runs `vrel ARGS...`.
RunResult runVrel(const std::vector<std::string> &args, const RunOptions &options);
// Runs a program of the build machine (a path, such as /bin/sh) the same way.
RunResult runProgram(const std::string &program, const std::vector<std::string> &args, const RunOptions &options);

// A fresh directory for a test's local files, removed on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &bytes);
bool fileExists(const std::string &path);

}  // namespace vrel::clitest

#endif
