// The --include and --exclude patterns of the tree commands, with the conventions users
// know from rsync and rclone: a leading / anchors a pattern at the tree's top, a trailing
// / makes it match a directory (and so everything below it), * and ? stay within one
// path segment, ** crosses segments and **/ also matches at the top. A pattern without
// a / (other than a trailing one) matches the last segment at any depth; one with a /
// matches whole trailing segments of the path. The last pattern that matches decides.
#ifndef VREL_TOOL_FILTERS_H
#define VREL_TOOL_FILTERS_H

#include <string_view>
#include <vector>

#include "cli.h"

namespace vrel::tool {

// Whether pattern (one --include or --exclude value) matches relative, a path below a
// tree's top ("/"-separated; a trailing "/" makes it a directory), or a directory above it.
bool filterMatches(std::string_view pattern, std::string_view relative);

// Whether relative is taken by the filters: the last one that matches decides, and a
// path none matches is taken. Every pattern that matches is remembered for the warning.
bool passesFilters(const std::vector<Options::Filter> &filters, std::string_view relative);

// Warns on standard error about each pattern that matched no path in the whole run
// (nothing when no path was tried).
void warnAboutUnmatchedFilters(const std::vector<Options::Filter> &filters);

}  // namespace vrel::tool

#endif
