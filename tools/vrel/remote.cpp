// The marked remote form of arguments, resolved before a command runs.
#include "remote.h"

#include "command_rows.h"

namespace vrel::tool {

bool isRemoteForm(std::string_view argument) { return argument.starts_with(kRemoteScheme); }

// Rewrites opts in place as it goes, so after false some arguments may already be bare keys and
// opts must not be used to run the command.
bool resolveRemoteArguments(Options &opts, std::string &why) {
    const CommandRow *row = findCommand(opts.command);
    // One flag per argument, all false at first; runSync picks its direction from remote[1].
    opts.remote.assign(opts.args.size(), false);
    std::string bucket;
    for (size_t i = 0; i < opts.args.size(); ++i) {
        std::string &argument = opts.args[i];
        if (!isRemoteForm(argument)) continue;
        if (row && row->localArg >= 0 && static_cast<size_t>(row->localArg) == i) {
            why = "'" + argument + "' is remote, but " + opts.command + " takes a local path here";
            return false;
        }
        const std::string_view rest = std::string_view(argument).substr(kRemoteScheme.size());
        const size_t slash = rest.find('/');
        const std::string name(rest.substr(0, slash));
        if (name.empty()) {
            why = "'" + argument + "' names no bucket (the form is vrel://BUCKET/PREFIX)";
            return false;
        }
        // A copy, since rest views the very string that is overwritten below.
        const std::string key(slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1));
        if (bucket.empty()) {
            bucket = name;
        } else if (name != bucket) {
            if (opts.command != "cp" || i != 1) {
                why = "the arguments name two buckets, " + bucket + " and " + name +
                      "; only cp copies into another bucket";
                return false;
            }
            if (opts.haveDstBucket && opts.dstBucket != name) {
                why = "--dst-bucket " + opts.dstBucket + " and " + argument + " name different buckets";
                return false;
            }
            opts.dstBucket = name;
            opts.haveDstBucket = true;
        }
        argument = key;
        opts.remote[i] = true;
    }
    // With bare arguments only, the bucket already set in the options stays.
    if (!bucket.empty()) opts.connection.bucket = bucket;
    // Passing both tests leaves exactly one side marked, which runSync relies on when it looks at
    // remote[1] alone.
    if (row && row->markedSides && opts.args.size() == 2) {
        if (!opts.remote[0] && !opts.remote[1]) {
            why = "which side is remote? " + opts.command + " takes it marked, as vrel://BUCKET/PREFIX " +
                  "(vrel sync DIR vrel://BUCKET/PREFIX stores, vrel sync vrel://BUCKET/PREFIX DIR fetches)";
            return false;
        }
        if (opts.remote[0] && opts.remote[1]) {
            why = "both sides are remote; sync moves between a local directory and a bucket (cp -r copies inside it)";
            return false;
        }
    }
    return true;
}

}  // namespace vrel::tool
