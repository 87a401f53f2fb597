// Matching the tree filters against paths, and the warning about patterns that never
// matched.
#include "filters.h"

#include <iostream>

#include "connection.h"

namespace vrel::tool {
namespace {

// The patterns that matched some path in this run, by their place on the command line.
std::vector<bool> &matchedSoFar() {
    static std::vector<bool> matched;
    return matched;
}

// A bracket expression at p[0] == '[' against c: whether it matches, and its length in
// len (0 when it does not close, and the '[' is then an ordinary character).
bool bracketMatches(std::string_view p, char c, size_t &len) {
    size_t i = 1;
    const bool negated = i < p.size() && (p[i] == '!' || p[i] == '^');
    if (negated) ++i;
    bool found = false;
    for (bool first = true; i < p.size() && (first || p[i] != ']'); first = false) {
        char low = p[i];
        if (low == '\\' && i + 1 < p.size()) low = p[++i];
        char high = low;
        if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
            high = p[i + 2];
            i += 2;
        }
        found = found || (c >= low && c <= high);
        ++i;
    }
    if (i >= p.size()) {
        len = 0;
        return false;
    }
    len = i + 1;
    return found != negated && c != '/';
}

// Glob matching of a whole text: * and ? within a segment, ** across segments, "**/"
// also for no directory at all.
bool glob(std::string_view p, std::string_view s) {
    while (!p.empty()) {
        if (p.starts_with("**")) {
            std::string_view rest = p.substr(2);
            if (rest.starts_with('/')) {
                // Zero or more whole directories.
                if (glob(rest.substr(1), s)) return true;
                for (size_t i = 0; i < s.size(); ++i)
                    if (s[i] == '/' && glob(rest.substr(1), s.substr(i + 1))) return true;
                return false;
            }
            for (size_t i = 0; i <= s.size(); ++i)
                if (glob(rest, s.substr(i))) return true;
            return false;
        }
        const char c = p.front();
        if (c == '*') {
            for (size_t i = 0; i <= s.size(); ++i) {
                if (glob(p.substr(1), s.substr(i))) return true;
                if (i < s.size() && s[i] == '/') break;
            }
            return false;
        }
        if (s.empty()) return false;
        if (c == '?') {
            if (s.front() == '/') return false;
        } else if (c == '[') {
            size_t len = 0;
            const bool hit = bracketMatches(p, s.front(), len);
            if (len > 0) {
                if (!hit) return false;
                p.remove_prefix(len);
                s.remove_prefix(1);
                continue;
            }
            if (s.front() != '[') return false;
        } else if (c == '\\' && p.size() > 1) {
            if (s.front() != p[1]) return false;
            p.remove_prefix(1);
        } else if (c != s.front()) {
            return false;
        }
        p.remove_prefix(1);
        s.remove_prefix(1);
    }
    return s.empty();
}

// Whether the pattern (anchor and trailing / already taken off) matches one path.
bool matchesPath(std::string_view pattern, bool anchored, bool wholePath, std::string_view path) {
    if (!wholePath) {
        const size_t slash = path.rfind('/');
        return glob(pattern, slash == std::string_view::npos ? path : path.substr(slash + 1));
    }
    if (glob(pattern, path)) return true;
    if (anchored) return false;
    for (size_t i = 0; i < path.size(); ++i)
        if (path[i] == '/' && glob(pattern, path.substr(i + 1))) return true;
    return false;
}

}  // namespace

bool filterMatches(std::string_view pattern, std::string_view relative) {
    const bool anchored = pattern.starts_with('/');
    if (anchored) pattern.remove_prefix(1);
    const bool directoryOnly = pattern.size() > 1 && pattern.ends_with('/');
    if (directoryOnly) pattern.remove_suffix(1);
    const bool wholePath = anchored || pattern.find('/') != std::string_view::npos ||
                           pattern.find("**") != std::string_view::npos;
    const bool isDirectory = relative.ends_with('/');
    if (isDirectory) relative.remove_suffix(1);
    // Each directory above the path (a match there covers all below it), then the path.
    for (size_t i = 0; i < relative.size(); ++i)
        if (relative[i] == '/' && matchesPath(pattern, anchored, wholePath, relative.substr(0, i))) return true;
    if (directoryOnly && !isDirectory) return false;
    return matchesPath(pattern, anchored, wholePath, relative);
}

bool passesFilters(const std::vector<Options::Filter> &filters, std::string_view relative) {
    std::vector<bool> &matched = matchedSoFar();
    matched.resize(filters.size(), false);
    bool taken = true;
    for (size_t i = 0; i < filters.size(); ++i) {
        if (!filterMatches(filters[i].pattern, relative)) continue;
        matched[i] = true;
        taken = filters[i].include;
    }
    return taken;
}

void warnAboutUnmatchedFilters(const std::vector<Options::Filter> &filters) {
    // Filters never consulted (a run that failed before its tree was known) warn of nothing.
    std::vector<bool> &matched = matchedSoFar();
    if (matched.empty()) return;
    for (size_t i = 0; i < filters.size(); ++i) {
        if (matched[i]) continue;
        std::cerr << "vrel: warning: " << (filters[i].include ? "--include '" : "--exclude '")
                  << redact(filters[i].pattern) << "' matched nothing\n";
    }
}

}  // namespace vrel::tool
