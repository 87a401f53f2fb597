// The mount's view of the bucket: keys under the mount's prefix turned into a tree of
// directories and files, with the keys that cannot be file names left out.
#ifndef VREL_MOUNT_TREE_H
#define VREL_MOUNT_TREE_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vrel::mount {

struct Node {
    bool dir = false;
    bool marker = false;        // a directory whose marker object exists
    int64_t stored = -1;        // a file's stored size from the listing; -1 when unknown
    int64_t mtime = 0;          // a file's last-modified time; 0 when unknown
    std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
};

// The longest key the service takes, and the longest name of one path segment.
constexpr size_t kMaxKey = 1023;
constexpr size_t kMaxName = 255;

// Why a key is not in the view, or empty when it is.
std::string whyNotAName(std::string_view relative);
// Whether a key (with its prefix) or one of its segments is longer than they may be.
bool tooLong(std::string_view key);

class Tree {
public:
    Tree();

    struct Key {
        std::string name;  // relative to the mount's prefix
        int64_t stored = -1;
        int64_t mtime = 0;
    };
    // Rebuilds the tree from the keys of a listing. Keys that cannot be file names, and files shadowed by a directory of the
    // same name, are collected in `left_out` with the reason.
    void rebuild(const std::vector<Key> &keys,
                 std::vector<std::pair<std::string, std::string>> &left_out);

    // The node at a path of the mount ("/", "/a/b"), or nullptr.
    Node *find(std::string_view path);
    // Adds a file or directory at path, making the directories above it; nullptr when a
    // file stands where a directory is needed.
    Node *add(std::string_view path, bool dir);
    void remove(std::string_view path);

private:
    std::unique_ptr<Node> root_;
};

// The key of a path of the mount under prefix ("" or ending in "/"): "/a/b" -> "P a/b".
std::string keyOf(std::string_view prefix, std::string_view path);
// The last segment of a path and the path above it.
std::string_view baseName(std::string_view path);
std::string_view parentPath(std::string_view path);

}  // namespace vrel::mount

#endif
