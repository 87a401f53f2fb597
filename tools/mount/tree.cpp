// Builds and edits the mount's directory tree from the keys of a listing.
#include "tree.h"


namespace vrel::mount {
namespace {

// Longest file name the kernel takes (NAME_MAX).

std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> out;
    size_t at = 0;
    while (at < path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > at) out.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return out;
}

}  // namespace

std::string whyNotAName(std::string_view relative) {
    // One trailing "/" marks a directory marker; every segment before it must be a name.
    if (relative.ends_with('/')) relative.remove_suffix(1);
    if (relative.empty()) return "an empty name";
    size_t at = 0;
    while (true) {
        size_t slash = relative.find('/', at);
        std::string_view segment = relative.substr(at, slash == std::string_view::npos ? relative.npos : slash - at);
        if (segment.empty()) return "an empty path segment";
        if (segment == "." || segment == "..") return "a '.' or '..' path segment";
        if (segment.size() > kMaxName) return "a name longer than 255 bytes";
        if (slash == std::string_view::npos) return {};
        at = slash + 1;
    }
}

bool tooLong(std::string_view key) {
    if (key.size() > kMaxKey) return true;
    for (size_t at = 0; at < key.size();) {
        size_t slash = key.find('/', at);
        if (slash == std::string_view::npos) slash = key.size();
        if (slash - at > kMaxName) return true;
        at = slash + 1;
    }
    return false;
}

Tree::Tree() : root_(std::make_unique<Node>()) { root_->dir = true; }

void Tree::rebuild(const std::vector<Key> &keys,
                   std::vector<std::pair<std::string, std::string>> &left_out) {
    root_ = std::make_unique<Node>();
    root_->dir = true;
    for (const auto &[key, size, mtime] : keys) {
        if (key.empty()) continue;  // the marker of the mount's prefix itself
        std::string reason = whyNotAName(key);
        if (!reason.empty()) {
            left_out.emplace_back(key, reason);
            continue;
        }
        const bool marker = key.ends_with('/');
        std::vector<std::string_view> parts = segments(key);
        Node *node = root_.get();
        std::string walked;
        for (size_t i = 0; i < parts.size(); ++i) {
            const bool last = i + 1 == parts.size();
            const bool wantDir = !last || marker;
            if (!walked.empty()) walked += '/';
            walked += parts[i];
            auto it = node->children.find(parts[i]);
            if (it == node->children.end()) {
                it = node->children.emplace(std::string(parts[i]), std::make_unique<Node>()).first;
                it->second->dir = wantDir;
            } else if (it->second->dir != wantDir) {
                // A file and a directory of one name: the directory wins, the file is
                // left out.
                if (wantDir) {
                    left_out.emplace_back(walked, "a file of the same name as a directory");
                    it->second = std::make_unique<Node>();
                    it->second->dir = true;
                } else {
                    left_out.emplace_back(key, "a file of the same name as a directory");
                    break;
                }
            }
            node = it->second.get();
            if (last) {
                if (marker) node->marker = true;
                else {
                    node->stored = size;
                    node->mtime = mtime;
                }
            }
        }
    }
}

Node *Tree::find(std::string_view path) {
    Node *node = root_.get();
    for (std::string_view part : segments(path)) {
        if (!node->dir) return nullptr;
        auto it = node->children.find(part);
        if (it == node->children.end()) return nullptr;
        node = it->second.get();
    }
    return node;
}

Node *Tree::add(std::string_view path, bool dir) {
    Node *node = root_.get();
    std::vector<std::string_view> parts = segments(path);
    for (size_t i = 0; i < parts.size(); ++i) {
        if (!node->dir) return nullptr;
        auto it = node->children.find(parts[i]);
        if (it == node->children.end()) {
            it = node->children.emplace(std::string(parts[i]), std::make_unique<Node>()).first;
            it->second->dir = i + 1 < parts.size() || dir;
        }
        node = it->second.get();
    }
    return node;
}

void Tree::remove(std::string_view path) {
    Node *parent = find(parentPath(path));
    if (parent != nullptr && parent->dir) {
        auto it = parent->children.find(baseName(path));
        if (it != parent->children.end()) parent->children.erase(it);
    }
}

std::string keyOf(std::string_view prefix, std::string_view path) {
    while (path.starts_with('/')) path.remove_prefix(1);
    std::string key(prefix);
    key += path;
    return key;
}

std::string_view baseName(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view parentPath(std::string_view path) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace vrel::mount
