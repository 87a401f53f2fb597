// Trees on both sides: the files under a local directory, and the rules that map keys
// below a prefix to paths inside a local directory without ever leaving it.
#ifndef VREL_TOOL_TREE_H
#define VREL_TOOL_TREE_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrel::tool {

struct LocalFile {
    std::string path;       // as it can be opened
    std::string relative;   // below the walked directory, "/"-separated
    int64_t size = 0;
};

// The regular files under dir (symbolic links followed to files, not into directories),
// in byte order of their relative paths. On a directory that cannot be read, why names it
// and false comes back.
bool walkLocalTree(const std::string &dir, std::vector<LocalFile> &files, std::string &why);

// The local relative path for rest, the part of a key below the prefix, when it is a
// plain relative path: not empty, not absolute, no empty, "." or ".." segment, no NUL.
// A trailing "/" (a directory marker) is allowed and kept. Otherwise nothing, and why.
std::optional<std::string> safeRelativePath(std::string_view rest, std::string &why);

// prefix and a relative path joined by one "/" (none for an empty prefix).
std::string joinKey(const std::string &prefix, const std::string &relative);
// The prefix as a directory: a "/" added unless it is empty or already ends in one.
std::string asDirectoryPrefix(const std::string &prefix);
// The last "/"-separated name of a path or key ("" when it ends in "/").
std::string lastName(std::string_view path);

}  // namespace vrel::tool

#endif
