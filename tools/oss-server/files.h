// The server's own small files beside its objects (the port file, DIR/.endpoint) and the
// trust it puts in an existing data directory: a folder others may write could hold a
// link planted where the server writes.
#ifndef VREL_OSS_SERVER_FILES_H
#define VREL_OSS_SERVER_FILES_H

#include <string>

namespace vrel::server {

// Writes text to path whole: into a new file of an unguessable name in path's folder,
// made exclusively (never through a link, never over another file), then renamed over
// path. Throws std::runtime_error naming the file and the reason.
void writeFileAtomically(const std::string &path, const std::string &text);

// Throws std::runtime_error when the existing directory dir may be written by others than
// the server's user: writable by its group or by all, or owned by another user (but root).
void checkDataDirectory(const std::string &dir);

}  // namespace vrel::server

#endif
