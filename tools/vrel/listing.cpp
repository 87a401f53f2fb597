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

std::string sizeText(int64_t size, bool human) {
    if (size == INT32_MAX) return "2GiB+";   // listing sizes are 32-bit
    return human ? humanSize(size) : std::to_string(size);
}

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
};

std::vector<Row> rowsOf(const std::vector<Listed> &listed, const std::string &prefix, bool recursive) {
    std::vector<Row> rows;
    // One level is computed below the prefix's last "/", as the common object-store
    // tools do: "ls docs/" shows "PRE 2025/" and "report.pdf".
    const size_t slash = prefix.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    for (const Listed &entry : listed) {
        if (recursive) {
            rows.push_back({false, entry.key, entry.key, entry.size, entry.owner, entry.mtime});
            continue;
        }
        std::string rest = entry.key.substr(base);
        if (rest.empty()) continue;   // the marker of the listed level itself
        size_t cut = rest.find('/');
        if (cut == std::string::npos) {
            rows.push_back({false, rest, entry.key, entry.size, entry.owner, entry.mtime});
            continue;
        }
        std::string level = rest.substr(0, cut + 1);
        // Keys with a common start are neighbours in byte order, so one look back dedupes.
        if (!rows.empty() && rows.back().level && rows.back().shown == level) continue;
        rows.push_back({true, level, entry.key.substr(0, base) + level, 0, {}, 0});
    }
    return rows;
}

}  // namespace

int listAll(OssFileSystem *fs, const std::string &prefix, const std::string &context, std::vector<Listed> &out) {
    note("list " + escapeKey(prefix) + " (every key)");
    int32_t count = 0;
    VrelFileInfo *info = ossListDirectoryEx(fs, prefix.c_str(), &count,
                                            VREL_LIST_NAME | VREL_LIST_OWNER | VREL_LIST_SIZE | VREL_LIST_MTIME);
    noteRetries("list " + escapeKey(prefix), info != nullptr || vrelGetLastError()[0] == '\0');
    if (!info) return vrelGetLastError()[0] == '\0' ? kOk : failWithLastError(kService, context);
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
    std::vector<Listed> listed;
    if (int status = listAll(fs.get(), prefix, context, listed); status != kOk) return status;
    if (listed.empty() && !prefix.empty()) return fail(kAbsent, context, "no objects under this prefix");

    std::string out;
    const std::vector<Row> rows = rowsOf(listed, prefix, opts.recursive);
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
                out += padLeft(row.level ? "PRE" : sizeText(row.size, opts.human), 12) + "  ";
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
