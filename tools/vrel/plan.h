// What a tree command (put -r, get -r, cp -r, rm -r, mv -r, sync) does: a plan of items
// and the work done to each, carried out by the workers (or printed with --dry-run), and
// the summary line that ends it. The work of each kind of item lives here once.
#ifndef VREL_TOOL_PLAN_H
#define VREL_TOOL_PLAN_H

#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "filters.h"
#include "transfer.h"
#include "tree.h"
#include "workers.h"

namespace vrel::tool {

struct Plan {
    std::string what;              // the summary's subject: "put -r photos"
    std::string label;             // the bar's: "put"
    const char *noun = "files";    // what the summary counts
    bool bytes = true;             // the bar and the summary count bytes, not items
    const char *verb = "store";    // --dry-run: "would store FROM -> TO"
    std::vector<WorkItem> items;
    WorkReport before;             // items skipped or found unchanged while planning
};

// Runs work over the plan's items (or prints them under --dry-run) and adds what was
// counted while planning. Prints no summary.
WorkReport carryOut(const Options &opts, const Plan &plan, const WorkFn &work);
// carryOut, then the summary line; returns the exit status.
int carryOutAndSum(const Options &opts, const Plan &plan, const WorkFn &work, const std::string &extra = {});

// Names a skipped item ("vrel: CONTEXT: skipped WHAT: WHY") and counts it.
void skipItem(WorkReport &report, const std::string &context, const std::string &what, const std::string &why);
// The entries a local walk could not store, named and counted.
void skipEntries(WorkReport &report, const std::string &context, const std::vector<SkippedEntry> &skipped);

bool isDirectory(const std::string &path);
TransferOptions transferOptions(const Options &opts, bool bar);

// The work of one item: store a local file (or a marker), fetch an object, copy one
// inside the service, delete one. Items with sameIfLength are first compared.
WorkFn storeWork(const Options &opts);
WorkFn fetchWork(const Options &opts);
WorkFn copyWork();
WorkFn deleteWork();

// For sync --dry-run: the items the workers would compare first, compared here (one
// ranged read each, nothing written); those found unchanged leave plan.items and are
// counted in plan.before. upward: the local file is the item's source. kOk, or the
// status of a failure (reported).
int compareBeforeDryRun(const Options &opts, bool upward, Plan &plan);

// The fetches of the listed objects below prefix into dir: the directories are made
// here (markers become directories), keys that are no safe path inside dir are skipped
// into plan.before. kOk, or the status of a failure (reported).
int planFetches(const Options &opts, const std::string &prefix, const std::string &dir,
                const std::vector<Listed> &listed, Plan &plan);

// Lists every object under prefix on a file system opened (and closed) here, so that it
// is closed before the workers start.
int listTree(const Options &opts, const std::string &prefix, const std::string &context, std::vector<Listed> &out);

}  // namespace vrel::tool

#endif
