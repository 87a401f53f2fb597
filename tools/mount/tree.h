// The mount's view of the bucket: keys under the mount's prefix turned into a tree of
// directories and files, with the keys that cannot be file names left out. Each
// directory is filled from its own one-level listing, when it is looked into.
#ifndef VREL_MOUNT_TREE_H
#define VREL_MOUNT_TREE_H

#include <chrono>
#include <cstdint>
#include <functional>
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
    bool listed = false;        // a directory whose children are those of its listing
    std::chrono::steady_clock::time_point listedAt{};  // when that listing was made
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

    // An entry of a directory's one-level listing, its name relative to the directory
    // (a subdirectory's without its "/").
    struct Entry {
        std::string name;
        bool dir = false;
        int64_t stored = -1;
        int64_t mtime = 0;
    };
    // Makes dir's children those of its listing. A name still there keeps its node and
    // what is known of it (a subdirectory its own listing); a new subdirectory is asked
    // shows() whether it is part of the view (it may hold only keys that are no names).
    // Entries that are no names, files shadowed by a directory of the same name, and
    // subdirectories left out are collected in left_out with the reason; a subdirectory's
    // name ends in "/" there, and the keys below it tell their own reasons.
    void refill(Node &dir, const std::vector<Entry> &entries, const std::function<bool(const std::string &, Node &)> &shows,
                std::vector<std::pair<std::string, std::string>> &left_out);

    Node &root() { return *root_; }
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
// The segments of a path of the mount, empty ones left out: "/a/b" -> {"a", "b"}.
std::vector<std::string_view> segments(std::string_view path);

}  // namespace vrel::mount

#endif
