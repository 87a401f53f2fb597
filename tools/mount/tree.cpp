// Fills and edits the mount's directory tree, a directory at a time from its listing.
#include "tree.h"


namespace vrel::mount {

// Keeps a tree of nodes below root_ and edits it by directory or by path. refill replaces a
// directory's children from a listing, while find, add and remove reach a node by its path, where
// empty segments count for nothing, so "" and "/" both lead to the root. The tree owns its nodes:
// a Node pointer handed out holds only until refill or remove drops that node or one above it. The
// segments returned here are views into the caller's string and must not outlive it. Nothing here
// locks, so calls must not overlap.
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

// Only one trailing "/" is forgiven: "a/" passes, "a//" becomes "a/" and fails on the empty
// segment after the slash, and "/" alone fails as an empty name.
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

// Lengths are in bytes and both limits are inclusive: a segment of 255 bytes passes, one of 256
// does not. Empty segments pass here, since whyNotAName is what refuses them.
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

// find and add step into a node only when its dir flag is set, so the root needs it before the
// first call.
Tree::Tree() : root_(std::make_unique<Node>()) { root_->dir = true; }

void Tree::refill(Node &dir, const std::vector<Entry> &entries,
                  const std::function<bool(const std::string &, Node &)> &shows,
                  std::vector<std::pair<std::string, std::string>> &left_out) {
    // Nodes that kept() does not take out of before are destroyed with their subtrees when refill
    // returns. The listed and listedAt fields of dir are not touched here.
    auto before = std::move(dir.children);
    // A moved-from map is valid but its contents are unspecified, so it is emptied explicitly.
    dir.children.clear();
    // The node a name had before, when it is of the same kind.
    auto kept = [&](const std::string &name, bool isDir) -> std::unique_ptr<Node> {
        auto it = before.find(name);
        // A node of the other kind stays in before, so a later entry of the same name and the
        // right kind can still claim it.
        if (it == before.end() || it->second->dir != isDir) return nullptr;
        std::unique_ptr<Node> node = std::move(it->second);
        before.erase(it);
        return node;
    };
    const std::string shadowed = "a file of the same name as a directory";
    for (const Entry &entry : entries) {
        std::string reason = whyNotAName(entry.name);
        // whyNotAName accepts "a/b" and "a/", but a child's name must be a single segment.
        if (reason.empty() && entry.name.find('/') != std::string::npos) reason = "more than one path segment";
        if (!reason.empty()) {
            left_out.emplace_back(entry.dir ? entry.name + "/" : entry.name, reason);
            continue;
        }
        // Looked up before the node is made; kept() changes only before, so this iterator stays
        // valid until it is used below.
        auto there = dir.children.find(entry.name);
        std::unique_ptr<Node> node = kept(entry.name, entry.dir);
        if (!entry.dir) {
            // A file and a directory of one name: the directory wins, the file is left out.
            if (there != dir.children.end()) {
                left_out.emplace_back(entry.name, shadowed);
                continue;
            }
            if (!node) node = std::make_unique<Node>();
            // A kept file node still takes the listing's size and time; only its identity carries
            // over.
            node->stored = entry.stored;
            node->mtime = entry.mtime;
            dir.children.emplace(entry.name, std::move(node));
            continue;
        }
        if (!node) {
            node = std::make_unique<Node>();
            node->dir = true;
            // Asked before a file of the same name is replaced, so a directory that is not shown
            // leaves that file in place. shows() gets the new node and can fill it in.
            if (!shows(entry.name, *node)) {
                left_out.emplace_back(entry.name + "/", "");
                continue;
            }
        }
        if (there != dir.children.end()) {
            left_out.emplace_back(entry.name, shadowed);
            // The file came first in the listing, so its node is swapped for the directory's under
            // the same map key.
            there->second = std::move(node);
        } else {
            dir.children.emplace(entry.name, std::move(node));
        }
    }
}

// A file in the middle of the path gives nullptr: with a file "/f", "/f/x" is not found.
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

// An existing node is returned unchanged. Failure leaves the tree as it was, because only a node
// that already existed can be a file in the way; once one is created, everything below it is new.
Node *Tree::add(std::string_view path, bool dir) {
    Node *node = root_.get();
    std::vector<std::string_view> parts = segments(path);
    for (size_t i = 0; i < parts.size(); ++i) {
        if (!node->dir) return nullptr;
        auto it = node->children.find(parts[i]);
        if (it == node->children.end()) {
            it = node->children.emplace(std::string(parts[i]), std::make_unique<Node>()).first;
            // Parts before the last are always directories: for "/a/b" with dir false, "a" becomes
            // a directory and "b" a file.
            it->second->dir = i + 1 < parts.size() || dir;
        }
        node = it->second.get();
    }
    return node;
}

// Removes the whole subtree, and does nothing when the path is absent. For "/" the last name is
// empty and matches no child, so the root stays.
void Tree::remove(std::string_view path) {
    Node *parent = find(parentPath(path));
    if (parent != nullptr && parent->dir) {
        auto it = parent->children.find(baseName(path));
        if (it != parent->children.end()) parent->children.erase(it);
    }
}

// The prefix is joined as it stands, so it must bring its own "/": "p/" and "/a/b" give "p/a/b",
// and "/" gives just "p/".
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
    // "/a" has its only slash at 0, where the cut below would give "" instead of the root.
    if (slash == std::string_view::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace vrel::mount
