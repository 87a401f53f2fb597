// How tests start the project's programs: in a cross build the programs they exec (the
// local server, the vrel tool) run under the same emulator as the tests themselves.
#ifndef VREL_TESTS_LAUNCHER_H
#define VREL_TESTS_LAUNCHER_H

#include <string>
#include <vector>

namespace vrel::testing {

// The words to put before a program's path: empty in a native build, the emulator and
// its options ("qemu-aarch64 -cpu max -L SYSROOT") in a cross build.
const std::vector<std::string> &launcherPrefix();

// Do the programs run under an emulator? Some checks mean nothing there (the process
// list, for one, shows the emulator's command line, not the program's).
inline bool emulated() { return !launcherPrefix().empty(); }

// The prefix, then `program` and its arguments: an argv for exec.
std::vector<std::string> launchCommand(const std::string &program, const std::vector<std::string> &args = {});

}  // namespace vrel::testing

#endif
