// Local directory walks and the key-to-path rules of the tree commands.
#include "tree.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace vrel::tool {
namespace {

// What an entry that is neither a file nor a directory is, for the skip message.
const char *kindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// directory() and entry() call each other down the tree and append to the caller's two vectors
// through the references. open holds just the chain from the top to the current directory, so each
// directory() call must remove what it pushed.
struct Walk {
    bool followDirLinks;
    std::vector<LocalFile> &files;
    std::vector<SkippedEntry> &skipped;
    // The directories being walked, outermost first: a link into one of them is a loop.
    std::vector<std::pair<dev_t, ino_t>> open;

    // Walks path (relative below the top); false when it cannot be read.
    bool directory(const std::string &path, const std::string &relative, const struct stat &self, std::string &why) {
        // Failing here, before the push, leaves open balanced.
        DIR *dir = ::opendir(path.c_str());
        if (!dir) {
            why = std::strerror(errno);
            return false;
        }
        open.emplace_back(self.st_dev, self.st_ino);
        // The names are read in full and the handle closed before descending, so a deep tree holds
        // one directory handle at a time.
        std::vector<std::string> names;
        while (dirent *entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(std::move(name));
        }
        ::closedir(dir);
        for (const std::string &name : names) entry(path + "/" + name, relative.empty() ? name : relative + "/" + name);
        // Names that end up skipped count too: a directory holding only a broken link gets no
        // marker. The top, whose relative path is empty, never gets one.
        if (names.empty() && !relative.empty()) files.push_back({path, relative, 0, self.st_mtime, true});
        open.pop_back();
        return true;
    }

    void entry(const std::string &path, const std::string &relative) {
        struct stat link {}, st {};
        // lstat describes the link itself; the stat below describes its target, whose type, size
        // and times are then used under the link's own path.
        if (::lstat(path.c_str(), &link) != 0) {
            skipped.push_back({path, std::string("cannot be examined: ") + std::strerror(errno)});
            return;
        }
        const bool isLink = S_ISLNK(link.st_mode);
        if (isLink && ::stat(path.c_str(), &st) != 0) {
            skipped.push_back({path, "a broken symbolic link"});
            return;
        }
        if (!isLink) st = link;
        if (S_ISREG(st.st_mode)) {
            files.push_back({path, relative, static_cast<int64_t>(st.st_size), st.st_mtime, false,
                             static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
            return;
        }
        if (!S_ISDIR(st.st_mode)) {
            skipped.push_back({path, std::string(kindOf(st.st_mode)) + (isLink ? " behind a symbolic link" : "")});
            return;
        }
        if (isLink && !followDirLinks) {
            skipped.push_back({path, "a symbolic link to a directory (-L follows them)"});
            return;
        }
        // Inode numbers are unique only within one device, so both must match. Two links to the
        // same directory outside this chain are both walked.
        for (const auto &[dev, ino] : open) {
            if (dev == st.st_dev && ino == st.st_ino) {
                skipped.push_back({path, "a symbolic link back into a directory above it (a loop)"});
                return;
            }
        }
        std::string why;
        // An unreadable directory below the top costs only its own subtree; the walk goes on.
        if (!directory(path, relative, st, why)) skipped.push_back({path, "a directory that cannot be read: " + why});
    }
};

}  // namespace

bool walkLocalTree(const std::string &dir, bool followDirLinks, std::vector<LocalFile> &files,
                   std::vector<SkippedEntry> &skipped, std::string &why) {
    // stat follows links, so the top may itself be a link to a directory, even without
    // followDirLinks.
    struct stat top {};
    if (::stat(dir.c_str(), &top) != 0) {
        why = "cannot read " + dir + ": " + std::strerror(errno);
        return false;
    }
    Walk walk{followDirLinks, files, skipped, {}};
    std::string error;
    // "data/" becomes "data", giving paths like "data/a"; a lone "/" stays, since cutting it would
    // leave an empty path.
    const std::string root = dir.size() > 1 && dir.ends_with('/') ? dir.substr(0, dir.size() - 1) : dir;
    if (!walk.directory(root, "", top, error)) {
        why = "cannot read " + dir + ": " + error;
        return false;
    }
    // readdir promises no order. Whole paths are compared, so "a-b" comes before "a/b" ('-' is
    // below '/').
    std::sort(files.begin(), files.end(),
              [](const LocalFile &a, const LocalFile &b) { return a.relative < b.relative; });
    return true;
}

std::optional<std::string> safeRelativePath(std::string_view rest, std::string &why) {
    if (rest.empty()) {
        why = "its path below the prefix is empty";
        return std::nullopt;
    }
    if (rest.front() == '/') {
        why = "it would be an absolute path";
        return std::nullopt;
    }
    if (rest.find('\0') != std::string_view::npos) {
        why = "it holds a NUL byte";
        return std::nullopt;
    }
    // Only one "/" is cut: "a/" passes as a marker, while "a//" leaves "a/", whose last segment is
    // empty and refused.
    std::string_view body = rest.back() == '/' ? rest.substr(0, rest.size() - 1) : rest;
    // With <=, the empty segment after a final "/" is examined too. For "a/b", at takes 0 and 2,
    // then 4 ends the loop.
    for (size_t at = 0; at <= body.size();) {
        size_t slash = body.find('/', at);
        if (slash == std::string_view::npos) slash = body.size();
        std::string_view segment = body.substr(at, slash - at);
        if (segment.empty()) {
            why = "it has an empty path segment (//)";
            return std::nullopt;
        }
        if (segment == "." || segment == "..") {
            why = "it has a '" + std::string(segment) + "' segment and could leave the directory";
            return std::nullopt;
        }
        at = slash + 1;
    }
    return std::string(rest);
}

std::string joinKey(const std::string &prefix, const std::string &relative) {
    return asDirectoryPrefix(prefix) + relative;
}

std::string asDirectoryPrefix(const std::string &prefix) {
    // An empty prefix stays empty, as a "/" would make every joined key start with one.
    return prefix.empty() || prefix.back() == '/' ? prefix : prefix + "/";
}

std::string treePrefix(const Options &opts, const std::string &argument) {
    // As raw text "t1" also covers "t10/x"; as the directory "t1/" it does not.
    return opts.rawPrefix ? argument : asDirectoryPrefix(argument);
}

std::string lastName(std::string_view path) {
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace vrel::tool
