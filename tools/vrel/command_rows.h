// The commands of the vrel tool as rows: each command's overview lines, its help, its
// arguments, the options that apply to it and the function that runs it. The overview,
// each command's --help, the checks of the command line, the "applies to" messages and
// the completion words all come from these rows.
#ifndef VREL_TOOL_COMMAND_ROWS_H
#define VREL_TOOL_COMMAND_ROWS_H

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "cli.h"

namespace vrel::tool {

// The options some commands take and others refuse.
enum class OptionId { kRecursive, kLong, kHuman, kJson, kCompress, kDstBucket, kJobs, kForce, kDryRun, kFilters,
                      kRawPrefix, kFollowLinks, kDelete, kWholeBucket, kChecksum };

// Where an option applies: never, always, or to the tree form (with -r) only. A command
// that is a tree command by nature (sync, du) takes its tree options always.
enum class Applies { kNever, kAlways, kWithTree };

struct OptionUse {
    OptionId id = OptionId::kRecursive;
    Applies applies = Applies::kNever;
};

struct CommandRow {
    const char *name;
    const char *overview;   // its lines under "Commands:" in vrel --help
    const char *help;       // vrel COMMAND --help, starting with its usage
    size_t minArgs = 0, maxArgs = 0;
    OptionUse options[10] = {};
    int (*run)(const Options &) = nullptr;   // nullptr: main answers it (help)
    bool keyed = true;   // the arguments are keys that must not be empty (without -r)
    int localArg = -1;   // the argument that is a local path (put's first, get's second)
    bool markedSides = false;   // either argument may be local: the remote one must be marked
};

std::span<const CommandRow> commandRows();
// The row of a command name; nullptr for an unknown one.
const CommandRow *findCommand(std::string_view name);
// Where option applies for row.
Applies appliesTo(const CommandRow &row, OptionId option);

// Whether the option was given on the command line.
bool optionGiven(const Options &opts, OptionId option);
// The option's line when given where it does not apply: "--json applies to ls and du
// only", the commands taken from the rows.
std::string misplacedOption(OptionId option);
// The words a shell completes for the command's own options (the tool's options that
// apply to every command come on top).
std::string completionWords(const CommandRow &row);
// Every option that some command takes and another refuses.
std::span<const OptionId> commandOptions();

}  // namespace vrel::tool

#endif
