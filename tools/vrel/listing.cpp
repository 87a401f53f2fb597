// ls, du and stat: what is in the bucket, as text for people or JSON for programs.
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "compression.h"
#include "output.h"
#include "transfer.h"
#include "tree.h"

namespace vrel::tool {
namespace {

std::string sizeText(int64_t size, bool human, bool capped) {
    if (capped && size == INT32_MAX) return "2GiB+";   // the full listing's sizes are 32-bit
    return human ? humanSize(size) : std::to_string(size);
}

// Pads but does not cut: "42" in width 5 gets three spaces, while a text longer than the width is
// returned whole and pushes the line to the right.
std::string padLeft(const std::string &text, size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// One line of ls: a key (or a level, "PRE name/") with size and owner under -l.
struct Row {
    bool level = false;
    std::string shown;   // the name printed in text form
    std::string key;     // the full key or level prefix, for JSON
    int64_t size = 0;
    std::string owner;
    int64_t mtime = 0;
    bool capped = false;   // its size is the full listing's, which stops at INT32_MAX
};

// Every key under the prefix, each a row of its own.
std::vector<Row> rowsOf(const std::vector<Listed> &listed) {
    std::vector<Row> rows;
    for (const Listed &entry : listed) rows.push_back({false, entry.key, entry.key, entry.size, entry.owner, entry.mtime, true});
    return rows;
}

// One level under the prefix, from the library's one-level listing, so that only that
// level's pages are read however many keys lie below it. Names are shown below the
// prefix's last "/", as the common object-store tools do: "ls docs/" shows "PRE 2025/"
// and "report.pdf"; "ls docs" the level that holds docs/ and docs.txt.
int levelRows(OssFileSystem *fs, const std::string &prefix, const std::string &context, std::vector<Row> &rows) {
    const size_t slash = prefix.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    note("list " + escapeKey(prefix) + " (one level)");
    int32_t count = 0;
    VrelDirEntry *entries =
        vrelListLevel(fs, prefix.c_str(), &count, VREL_LIST_NAME | VREL_LIST_OWNER | VREL_LIST_SIZE | VREL_LIST_MTIME);
    noteRetries("list " + escapeKey(prefix), entries != nullptr || vrelGetLastError()[0] == '\0');
    if (!entries) return vrelGetLastError()[0] == '\0' ? kOk : failWithLastError(kService, context);
    for (int32_t i = 0; i < count; ++i) {
        const VrelDirEntry &entry = entries[i];
        const std::string name = entry.name ? entry.name : "";
        const std::string shown = name.substr(base < name.size() ? base : name.size());
        if (entry.kind == VREL_ENTRY_DIRECTORY)
            rows.push_back({true, shown, name, 0, {}, 0});
        else
            rows.push_back({false, shown, name, entry.size, entry.owner ? entry.owner : "", entry.mtime});
    }
    vrelFreeDirEntries(entries, count);
    return kOk;
}

// Whether the prefix has anything under it: rows, or the marker of the directory it
// names, which a one-level listing leaves out (an empty directory lists as empty).
int holdsAnything(OssFileSystem *fs, const std::string &prefix, const std::string &context,
                  const std::vector<Row> &rows, bool &holds) {
    holds = !rows.empty() || prefix.empty();
    if (holds || !prefix.ends_with('/')) return kOk;
    note("exists " + escapeKey(prefix));
    const int32_t exists = vrelExists(fs, prefix.c_str());
    noteRetries("exists " + escapeKey(prefix), exists == 0 || exists == 1);
    if (exists != 0 && exists != 1) return failWithResult(kService, context, exists);
    holds = exists == 1;
    return kOk;
}

}  // namespace

// Appends to out without clearing it first. An empty listing returns kOk and adds nothing, so the
// caller decides whether finding no objects is a failure.
int listAll(OssFileSystem *fs, const std::string &prefix, const std::string &context, std::vector<Listed> &out) {
    note("list " + escapeKey(prefix) + " (every key)");
    int32_t count = 0;
    VrelFileInfo *info = ossListDirectoryEx(fs, prefix.c_str(), &count,
                                            VREL_LIST_NAME | VREL_LIST_OWNER | VREL_LIST_SIZE | VREL_LIST_MTIME);
    noteRetries("list " + escapeKey(prefix), info != nullptr || vrelGetLastError()[0] == '\0');
    // A null list with an empty last-error text means there was nothing to list; with a text it is
    // a failed request.
    if (!info) return vrelGetLastError()[0] == '\0' ? kOk : failWithLastError(kService, context);
    // Names and owners are copied into strings, null becoming empty, before the list is freed
    // below. The modification time is taken from the entry's reserved field.
    for (int32_t i = 0; i < count; ++i)
        out.push_back({info[i].name ? info[i].name : "", info[i].size, info[i].owner ? info[i].owner : "",
                       static_cast<int64_t>(info[i].reserved)});
    vrelFreeFileInfo(info, count);
    return kOk;
}

int runList(const Options &opts) {
    // "/" is the root, as on a local disk.
    const std::string prefix = opts.args.empty() || opts.args[0] == "/" ? "" : opts.args[0];
    const std::string context = prefix.empty() ? "ls" : "ls " + escapeKey(prefix);
    FsHandle fs;
    if (int status = openFs(opts, "", fs); status != kOk) return status;
    std::vector<Row> rows;
    bool holds = false;
    if (opts.recursive) {
        std::vector<Listed> listed;
        if (int status = listAll(fs.get(), prefix, context, listed); status != kOk) return status;
        rows = rowsOf(listed);
        holds = !rows.empty() || prefix.empty();
    } else {
        if (int status = levelRows(fs.get(), prefix, context, rows); status != kOk) return status;
        if (int status = holdsAnything(fs.get(), prefix, context, rows, holds); status != kOk) return status;
    }
    if (!holds) return fail(kAbsent, context, "no objects under this prefix");

    std::string out;
    if (opts.json) {
        out = "[";
        for (size_t i = 0; i < rows.size(); ++i) {
            const Row &row = rows[i];
            out += i ? ",\n " : "";
            if (row.level)
                out += "{\"prefix\": " + jsonString(row.key) + "}";
            else
                out += "{\"key\": " + jsonString(row.key) + ", \"size\": " + std::to_string(row.size) +
                       ", \"owner\": " + jsonString(row.owner) + ", \"mtime\": " + std::to_string(row.mtime) + "}";
        }
        out += "]\n";
    } else {
        for (const Row &row : rows) {
            if (opts.longList) {
                out += padLeft(row.level ? "PRE" : sizeText(row.size, opts.human, row.capped), 12) + "  ";
                out += (row.level || row.owner.empty() ? "-" : escapeKey(row.owner)) + "  ";
                out += (row.level ? std::string(19, ' ').replace(18, 1, "-") : timeText(row.mtime)) + "  ";
                out += escapeKey(row.shown);
            } else {
                out += (row.level ? "PRE " : "") + escapeKey(row.shown);
            }
            out += '\n';
        }
    }
    std::cout << out << std::flush;
    return kOk;
}

int runDu(const Options &opts) {
    const std::string prefix = opts.args.empty() || opts.args[0] == "/" ? "" : treePrefix(opts, opts.args[0]);
    const std::string context = prefix.empty() ? "du" : "du " + escapeKey(prefix);
    FsHandle fs;
    if (int status = openFs(opts, "", fs); status != kOk) return status;
    note("list " + escapeKey(prefix) + " (sizes)");
    int32_t count = 0;
    int64_t total = vrelObjectSize(fs.get(), prefix.c_str(), &count);
    // No objects is either an empty prefix or a failed listing; the last-error text
    // tells them apart.
    if (count == 0) {
        if (vrelGetLastError()[0] != '\0') return failWithLastError(kService, context);
        if (!prefix.empty()) return fail(kAbsent, context, "no objects under this prefix");
    }
    if (opts.json)
        std::cout << "{\"prefix\": " << jsonString(prefix) << ", \"bytes\": " << total << ", \"objects\": " << count
                  << "}\n";
    else
        std::cout << (opts.human ? humanSize(total) : std::to_string(total)) << '\t' << count << '\t'
                  << escapeKey(prefix) << '\n';
    std::cout << std::flush;
    return kOk;
}

int runStat(const Options &opts) {
    const std::string &key = opts.args[0];
    const std::string context = "stat " + escapeKey(key);
    FsHandle fs;
    if (int status = openFs(opts, "", fs); status != kOk) return status;
    VrelFileStat stat;
    if (int status = statObject(fs.get(), key, context, stat); status != kOk) return status;
    if (!stat.exists) return failAbsent(fs.get(), key, context);
    // The owner comes only with a listing.
    int64_t listed = -1;
    std::string owner;
    if (int status = lookUp(fs.get(), key, context, listed, &owner); status != kOk) return status;
    const CompressionMethod *row = compressionMethod(stat.method);
    const char *method = row != nullptr ? row->shownName : "none: not a container written by libvrel";
    std::string out = "key: " + escapeKey(key) + "\n";
    out += "stored size: " + std::to_string(stat.stored_size) + "\n";
    out += "owner: " + (owner.empty() ? std::string("-") : escapeKey(owner)) + "\n";
    out += std::string("method: ") + method + "\n";
    if (stat.method != VREL_METHOD_NOT_CONTAINER) out += "length: " + std::to_string(stat.length) + "\n";
    out += "modified: " + timeText(stat.mtime) + (stat.mtime != 0 ? " UTC" : "") + "\n";
    out += "etag: " + (stat.etag[0] != '\0' ? escapeKey(stat.etag) : std::string("-")) + "\n";
    std::cout << out << std::flush;
    return kOk;
}

}  // namespace vrel::tool
