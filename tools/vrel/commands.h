// The commands of the vrel tool, one function each, called once the command line has
// been checked against the command's rules.
#ifndef VREL_TOOL_COMMANDS_H
#define VREL_TOOL_COMMANDS_H

#include <string>
#include <vector>

#include "cli.h"

namespace vrel::tool {

int runPut(const Options &opts);
int runGet(const Options &opts);
int runCat(const Options &opts);
int runCopy(const Options &opts);
int runRemove(const Options &opts);
int runExists(const Options &opts);
int runMkdir(const Options &opts);
int runList(const Options &opts);
int runDu(const Options &opts);
int runStat(const Options &opts);
int runMove(const Options &opts);
int runSync(const Options &opts);

// The tree forms (-r) of put, get, cp, rm and mv.
int putTree(const Options &opts);
int getTree(const Options &opts);
int copyTree(const Options &opts);
int removeTree(const Options &opts);
int moveTree(const Options &opts);

// Every object under prefix (name and stored size), in the service's order; kOk, or
// kService after a failed listing (reported under context).
struct Listed {
    std::string key;
    int64_t size = 0;
    std::string owner;
    int64_t mtime = 0;   // last modified, seconds since the epoch (0: not told)
};
int listAll(OssFileSystem *fs, const std::string &prefix, const std::string &context, std::vector<Listed> &out);

}  // namespace vrel::tool

#endif
