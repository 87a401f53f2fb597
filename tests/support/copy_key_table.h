// The destination keys a prefix copy derives, as a table shared by the backend tests
// (over the service double) and the end-to-end tests (over the local server), so both prove
// the same rows.
#ifndef VREL_TESTS_COPY_KEY_TABLE_H
#define VREL_TESTS_COPY_KEY_TABLE_H

namespace vrel::testing {

struct CopyKeyRow {
    const char *srcPrefix;
    const char *dstPrefix;
    const char *listed;       // a key under the source prefix
    const char *destination;  // the key its copy gets
};

// A trailing "/" on either prefix makes no difference below the source prefix: the "/"
// that separates prefix from the rest of the key is carried over once, from the listed
// key.
inline constexpr CopyKeyRow kCopyKeyTable[] = {
    {"logs/", "backup/", "logs/a.txt", "backup/a.txt"},
    {"logs/", "backup/", "logs/", "backup/"},
    {"logs/", "backup", "logs/x/y.bin", "backup/x/y.bin"},
    {"logs", "backup/", "logs/a.txt", "backup/a.txt"},
    {"logs", "backup", "logs2/b", "backup2/b"},
    {"logs", "backup/", "logs", "backup"},
    {"logs/", "", "logs/a", "/a"},
    {"", "b/", "x", "bx"},
};

}  // namespace vrel::testing

#endif
