// The launcher prefix, written into a generated header by the build (empty natively).
#include "launcher.h"

#include "vrel_test_launcher.h"

namespace vrel::testing {

const std::vector<std::string> &launcherPrefix() {
    static const std::vector<std::string> prefix = {VREL_TEST_LAUNCHER};
    return prefix;
}

std::vector<std::string> launchCommand(const std::string &program, const std::vector<std::string> &args) {
    std::vector<std::string> command = launcherPrefix();
    command.push_back(program);
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

}  // namespace vrel::testing
