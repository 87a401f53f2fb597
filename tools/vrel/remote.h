// Remote arguments in the marked form vrel://BUCKET/PREFIX, the form the Python module
// takes too. A marked argument names its bucket and key; a bare argument is a key where
// the command can only mean a key, and a local path where it can only mean one. sync,
// whose arguments can be either, takes its remote side only marked.
#ifndef VREL_TOOL_REMOTE_H
#define VREL_TOOL_REMOTE_H

#include <string>
#include <string_view>

#include "cli.h"

namespace vrel::tool {

inline constexpr std::string_view kRemoteScheme = "vrel://";

bool isRemoteForm(std::string_view argument);

// Turns every marked argument of opts into its key and sets opts.connection.bucket to
// the bucket it names (for cp, a second bucket becomes the destination bucket), and
// records which arguments were marked in opts.remote. A marked argument where the
// command takes a local path, an empty bucket name, two buckets where only one can be
// meant, or sync arguments without exactly one marked side: false, and why says it.
bool resolveRemoteArguments(Options &opts, std::string &why);

}  // namespace vrel::tool

#endif
