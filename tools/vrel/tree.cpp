// Local directory walks and the key-to-path rules of put -r and get -r.
#include "tree.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace vrel::tool {

bool walkLocalTree(const std::string &dir, std::vector<LocalFile> &files, std::string &why) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
    if (ec) {
        why = "cannot read " + dir + ": " + ec.message();
        return false;
    }
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            why = "cannot read below " + dir + ": " + ec.message();
            return false;
        }
        std::error_code statError;
        // A link to a directory is not entered (no loops); a link to a file is a file.
        if (it->is_symlink(statError) && it->is_directory(statError)) {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file(statError)) continue;
        LocalFile file;
        file.path = it->path().string();
        file.relative = it->path().lexically_relative(dir).generic_string();
        file.size = static_cast<int64_t>(it->file_size(statError));
        files.push_back(std::move(file));
    }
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
    std::string_view body = rest.back() == '/' ? rest.substr(0, rest.size() - 1) : rest;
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
    return prefix.empty() || prefix.back() == '/' ? prefix : prefix + "/";
}

std::string lastName(std::string_view path) {
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace vrel::tool
