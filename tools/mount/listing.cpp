// The mount's view, a directory at a time: each directory is filled from its own
// one-level listing when it is looked into, and listed again once that listing is older
// than its lifetime, so that what a stat, ls or refresh costs grows with the directory,
// not with the bucket.
#include "mount.h"

#include "log.h"

namespace vrel::mount {
namespace {

constexpr int32_t kLevelFields = VREL_LIST_NAME | VREL_LIST_SIZE | VREL_LIST_MTIME;
// Pages asked of a subdirectory to tell whether it holds a name: the first entry as a
// rule, more only past entries that are no names.
constexpr int32_t kFirstEntry = 1;
constexpr int32_t kMorePage = 999;

// An entry's name relative to the prefix listed, a subdirectory's without its "/".
std::string_view relativeName(const VrelDirEntry &entry, const std::string &level) {
    std::string_view name = entry.name;
    name.remove_prefix(level.size());
    if (entry.kind == VREL_ENTRY_DIRECTORY && name.ends_with('/')) name.remove_suffix(1);
    return name;
}

bool belongs(const VrelDirEntry &entry, const std::string &level) {
    return entry.name != nullptr && std::string_view(entry.name).starts_with(level);
}

}  // namespace

bool Mount::stale(const Node &dir) const {
    return !dir.listed || Clock::now() - dir.listedAt >= std::chrono::milliseconds(opts_.listTtlMs);
}

std::string Mount::levelOf(const std::string &path) const {
    std::string level = key(path.c_str());
    if (level.size() > opts_.prefix.size()) level += '/';
    return level;
}

int Mount::lookup(const char *op, std::string_view path, Node *&found, bool listed) {
    found = nullptr;
    Node *node = &tree_.root();
    std::string at = "/";
    const std::vector<std::string_view> parts = segments(path);
    for (size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        if (!node->listed || (stale(*node) && (last || !node->children.contains(parts[i]))))
            if (int r = listLevel(op, at, *node); r != 0) return r;
        auto it = node->children.find(parts[i]);
        if (it == node->children.end() || (!last && !it->second->dir)) return 0;
        node = it->second.get();
        if (at != "/") at += '/';
        at += parts[i];
    }
    if (listed && node->dir && stale(*node))
        if (int r = listLevel(op, at, *node); r != 0) return r;
    found = node;
    return 0;
}

int Mount::listLevel(const char *op, const std::string &path, Node &dir) {
    const std::string level = levelOf(path);
    vrelResetError();
    int32_t count = 0;
    VrelDirEntry *got = vrelListLevel(fs_, level.c_str(), &count, kLevelFields);
    if (got == nullptr && vrelGetLastError()[0] != '\0') return failWithLastError(op, level, 0);
    std::vector<Tree::Entry> entries;
    entries.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        if (!belongs(got[i], level)) continue;
        entries.push_back({std::string(relativeName(got[i], level)), got[i].kind == VREL_ENTRY_DIRECTORY, got[i].size,
                           got[i].mtime});
    }
    vrelFreeDirEntries(got, count);
    int failed = 0;
    std::vector<std::pair<std::string, std::string>> leftOut;
    // After a failure the subdirectories still to come show, as the listing has them;
    // the directory counts as not listed.
    tree_.refill(
        dir, entries,
        [&](const std::string &name, Node &sub) { return failed != 0 || showsDirectory(op, level + name + "/", sub, failed); },
        leftOut);
    for (const auto &[name, reason] : leftOut) {
        if (name.ends_with('/'))
            reportBelow(level + name);
        else
            logOnce("left out of the view: " + level + name + ": " + reason);
    }
    // Files being written in it are part of the view before they are stored.
    for (const auto &[k, file] : open_)
        if (file->pending() && k.size() > level.size() && k.starts_with(level) && k.find('/', level.size()) == std::string::npos)
            tree_.add(pathOf(k), false);
    if (failed != 0) return failed;
    dir.listed = true;
    dir.listedAt = Clock::now();
    return 0;
}

bool Mount::showsDirectory(const char *op, const std::string &prefix, Node &dir, int &failed) {
    std::string after;
    int32_t want = kFirstEntry;
    for (;;) {
        int32_t count = want;
        char *next = nullptr;
        vrelResetError();
        VrelDirEntry *page = vrelListLevelPage(fs_, prefix.c_str(), after.empty() ? nullptr : after.c_str(), &count,
                                               VREL_LIST_NAME, &next);
        if (page == nullptr && vrelGetLastError()[0] != '\0') {
            failed = failWithLastError(op, prefix, 0);
            return true;
        }
        bool named = false;
        for (int32_t i = 0; i < count && !named; ++i) {
            if (!belongs(page[i], prefix)) continue;
            const std::string_view name = relativeName(page[i], prefix);
            named = whyNotAName(name).empty() && name.find('/') == std::string_view::npos;
        }
        vrelFreeDirEntries(page, count);
        const bool more = next != nullptr;
        if (more) after = next;
        VREL_FREE(next);
        if (named) return true;
        if (!more) break;
        want = kMorePage;
    }
    // Nothing at its first level is a name: it is a directory only when its marker is.
    vrelResetError();
    const int32_t exists = vrelExists(fs_, prefix.c_str());
    if (exists != 0 && exists != 1) {
        failed = failWithLastError(op, prefix, exists);
        return true;
    }
    dir.marker = exists == 1;
    return dir.marker;
}

void Mount::reportBelow(const std::string &prefix) {
    if (reportedBelow_.contains(prefix)) return;
    vrelResetError();
    int32_t count = 0;
    VrelFileInfo *info = ossListDirectoryEx(fs_, prefix.c_str(), &count, VREL_LIST_NAME);
    if (info == nullptr && vrelGetLastError()[0] != '\0') {
        logOnce("left out of the view: " + prefix + " (its keys could not be listed: " + vrelGetLastError() + ")");
        return;
    }
    for (int32_t i = 0; i < count; ++i) {
        if (info[i].name == nullptr) continue;
        const std::string_view k = info[i].name;
        if (!k.starts_with(opts_.prefix)) continue;
        const std::string reason = whyNotAName(k.substr(opts_.prefix.size()));
        if (!reason.empty()) logOnce("left out of the view: " + std::string(k) + ": " + reason);
    }
    vrelFreeFileInfo(info, count);
    reportedBelow_.insert(prefix);
}

}  // namespace vrel::mount
