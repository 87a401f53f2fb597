// The bash completion of vrel, vrel-mount and vrel-oss-server: each command offers its
// own options and no other command's; and the local server's --print-env beside a running one.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "launcher.h"

namespace {

using namespace vrel::clitest;

// What Tab offers after words (the last one is the word being completed).
std::vector<std::string> complete(const std::string &function, const std::vector<std::string> &words) {
    std::string array, line;
    for (const std::string &w : words) {
        array += "'" + w + "' ";
        line += (line.empty() ? "" : " ") + w;
    }
    const std::string script = "source /usr/share/bash-completion/bash_completion; source '" VREL_COMPLETION_PATH
                               "'; COMP_WORDS=(" + array + "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                               "; COMP_LINE='" + line + "'; COMP_POINT=${#COMP_LINE}; " + function +
                               "; printf '%s\\n' \"${COMPREPLY[@]}\"";
    RunResult r = runProgram("/bin/bash", {"-c", script}, RunOptions{});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> offered = lines(r.out);
    std::sort(offered.begin(), offered.end());
    return offered;
}

bool has(const std::vector<std::string> &offered, const std::string &word) {
    return std::find(offered.begin(), offered.end(), word) != offered.end();
}

// A program of this build with these arguments, through the emulator when the build has one.
vrel::clitest::RunResult runBuilt(const std::string &program, const std::vector<std::string> &args) {
    const std::vector<std::string> command = vrel::testing::launchCommand(program, args);
    return vrel::clitest::runProgram(command.front(), {command.begin() + 1, command.end()},
                                     vrel::clitest::RunOptions{});
}

TEST(CliCompletion, EachCommandOffersItsOwnOptions) {
    const struct {
        const char *function;
        std::vector<std::string> words;
        std::vector<std::string> offered, notOffered;
    } cases[] = {
        {"_vrel", {"vrel", "sync", "--"}, {"--delete", "--dry-run", "--exclude", "--follow-links", "--endpoint"},
         {"--long", "--force", "--raw-prefix", "--dst-bucket"}},
        {"_vrel", {"vrel", "ls", "--"}, {"--long", "--json", "--human-readable"}, {"--delete", "--jobs", "--force"}},
        {"_vrel", {"vrel", "rm", "-"}, {"--force", "-f", "--raw-prefix", "--dry-run"}, {"--compress", "--long"}},
        {"_vrel", {"vrel", "cp", "--d"}, {"--dst-bucket", "--dry-run"}, {"--delete"}},
        {"_vrel", {"vrel", "s"}, {"stat", "sync"}, {"put"}},
        {"_vrel_mount", {"vrel-mount", "--r"}, {"--read-only", "--retries", "--retry-interval"}, {"--recursive"}},
        {"_vrel_oss_server", {"vrel-oss-server", "--p"}, {"--port-file", "--print-env"}, {"--prefix"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words[1] + " " + c.words.back());
        const std::vector<std::string> offered = complete(c.function, c.words);
        for (const std::string &word : c.offered) EXPECT_TRUE(has(offered, word)) << word;
        for (const std::string &word : c.notOffered) EXPECT_FALSE(has(offered, word)) << word;
    }
}

// Every command row's options are what the completion offers after "vrel COMMAND -",
// besides the options every command takes; and the commands are the rows' names.
TEST(CliCompletion, EachCommandOffersTheOptionsOfItsRow) {
    auto words = [](const std::vector<std::string> &args) {
        RunResult r = runBuilt(VREL_CLI_PATH, args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> out;
        std::istringstream in(r.out);
        for (std::string w; in >> w;) out.push_back(w);
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::vector<std::string> commands = words({"--completion-words"});
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(complete("_vrel", {"vrel", ""}), commands);
    const std::vector<std::string> common = complete("_vrel", {"vrel", "cat", "-"});
    for (const std::string &command : commands) {
        SCOPED_TRACE(command);
        std::vector<std::string> want = words({"--completion-words", command});
        want.insert(want.end(), common.begin(), common.end());
        std::sort(want.begin(), want.end());
        want.erase(std::unique(want.begin(), want.end()), want.end());
        EXPECT_EQ(complete("_vrel", {"vrel", command, "-"}), want);
        // Its help starts with its usage, and the overview names it.
        RunResult help = runBuilt(VREL_CLI_PATH, {"help", command});
        EXPECT_EQ(help.status, 0) << help.err;
        EXPECT_EQ(help.out.rfind("usage: vrel " + command, 0), 0u) << help.out;
        EXPECT_GT(lines(help.out).size(), 2u) << help.out;
    }
    RunResult overview = runBuilt(VREL_CLI_PATH, {"--help"});
    for (const std::string &command : commands)
        EXPECT_NE(overview.out.find("\n  " + command + " "), std::string::npos) << command;
}

// vrel-mount and vrel-oss-server offer exactly the options their --help lists, which
// those programs print from their option rows.
TEST(CliCompletion, TheMountAndTheServerOfferTheOptionsOfTheirHelp) {
    const struct {
        const char *function, *program, *path;
        size_t column;   // where the help of an option starts
    } cases[] = {
        {"_vrel_mount", "vrel-mount", VREL_MOUNT_PATH, 27},
        {"_vrel_oss_server", "vrel-oss-server", VREL_OSS_SERVER_PATH, 26},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program);
        RunResult help = runBuilt(c.path, {"--help"});
        ASSERT_EQ(help.status, 0) << help.err;
        std::vector<std::string> listed;
        for (const std::string &line : lines(help.out)) {
            if (!line.starts_with("  -")) continue;
            std::istringstream label(line.substr(0, c.column));
            for (std::string word; label >> word;) {
                if (word.ends_with(',')) word.pop_back();
                if (word.starts_with('-')) listed.push_back(word);
            }
        }
        std::sort(listed.begin(), listed.end());
        ASSERT_GT(listed.size(), 10u) << help.out;
        EXPECT_EQ(complete(c.function, {c.program, "-"}), listed);
    }
}

}  // namespace

namespace {

// A second shell asks the server already running on a data directory for its settings.
TEST(CliLocalServer, PrintEnvOfTheServerRunningOnADataDirectory) {
    vrel::clitest::TempDir data;
    vrel::testing::ServerOptions options;
    options.keys = {{"me", "a-secret-of-mine", ""}};
    options.dataDir = data.path();
    vrel::testing::TestServer server(options);
    const std::vector<std::string> args = {"--bucket", "demo", "--key", "me:a-secret-of-mine", "--data-dir",
                                           data.path(), "--print-env"};
    vrel::clitest::RunResult r = runBuilt(VREL_OSS_SERVER_PATH, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("OSS_ENDPOINT='" + server.endpoint() + "'; export OSS_ENDPOINT"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("OSS_ACCESS_KEY_ID='me'"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("VREL_OSS_SERVER_PID="), std::string::npos) << r.out;

    // Without --print-env the directory is still refused: it is in use.
    std::vector<std::string> start(args.begin(), args.end() - 1);
    vrel::clitest::RunResult refused = runBuilt(VREL_OSS_SERVER_PATH, start);
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("is in use"), std::string::npos) << refused.err;
}

}  // namespace
