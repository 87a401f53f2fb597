// Trees on both sides: the entries under a local directory (and the ones that cannot be
// stored, with why), and the rules that map keys below a prefix to paths inside a local
// directory without ever leaving it.
#ifndef VREL_TOOL_TREE_H
#define VREL_TOOL_TREE_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"

namespace vrel::tool {

struct LocalFile {
    std::string path;       // as it can be opened
    std::string relative;   // below the walked directory, "/"-separated
    int64_t size = 0;
    int64_t mtime = 0;      // seconds since the epoch
    bool emptyDirectory = false;   // a directory with nothing in it (stored as a marker)
    int64_t mtimeNs = 0;    // the same time to the nanosecond
};

// An entry under the walked directory that is no file to store: a broken link, a link
// to a directory that is not followed or leads into a loop, a FIFO, a device, a socket,
// a directory that cannot be read.
struct SkippedEntry {
    std::string path;
    std::string why;
};

// The regular files under dir in byte order of their relative paths, and the empty
// directories. Links to files are followed; links to directories are entered only with
// followDirLinks, and never one that leads back into a directory being walked. Entries
// that are no file go to skipped. On a dir that cannot be read, why names it and false
// comes back.
bool walkLocalTree(const std::string &dir, bool followDirLinks, std::vector<LocalFile> &files,
                   std::vector<SkippedEntry> &skipped, std::string &why);

// The local relative path for rest, the part of a key below the prefix, when it is a
// plain relative path: not empty, not absolute, no empty, "." or ".." segment, no NUL.
// A trailing "/" (a directory marker) is allowed and kept. Otherwise nothing, and why.
std::optional<std::string> safeRelativePath(std::string_view rest, std::string &why);

// prefix and a relative path joined by one "/" (none for an empty prefix).
std::string joinKey(const std::string &prefix, const std::string &relative);
// The prefix as a directory: a "/" added unless it is empty or already ends in one.
std::string asDirectoryPrefix(const std::string &prefix);
// A tree command's argument as the start of the keys it covers: the directory
// ("t1" means "t1/"), or the text as given with --raw-prefix.
std::string treePrefix(const Options &opts, const std::string &argument);
// The last "/"-separated name of a path or key ("" when it ends in "/").
std::string lastName(std::string_view path);

}  // namespace vrel::tool

#endif
