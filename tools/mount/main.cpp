// vrel-mount: a bucket of an OSS object store as a directory that every program can read
// and write, through libvrel and FUSE 3.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "handles.h"
#include "header_workers.h"
#include "log.h"
#include "mount.h"
#include "options.h"
#include "read_ahead.h"

namespace {

using vrel::mount::MountOptions;

int failure(int status, const std::string &text) {
    std::cerr << "vrel-mount: " << vrel::tool::redact(text) << "\n";
    return status;
}

// The FUSE command line: only what the mount chose and the user's -o options, never a
// connection setting, so nothing secret shows in the mount table.
std::vector<std::string> fuseArguments(const MountOptions &opts) {
    std::vector<std::string> args = {"vrel-mount", "-o", "fsname=vrel:" + opts.connection.bucket + ",subtype=vrel",
                                     "-o", "max_read=" + std::to_string(vrel::mount::maxReadOf(opts.fuseOptions))};
    if (opts.readOnly) args.insert(args.end(), {"-o", "ro"});
    for (const std::string &o : opts.fuseOptions) args.insert(args.end(), {"-o", o});
    return args;
}

// Whether path is a mount point already (of another device than the directory above
// it, or the root): a second mount there would hide the first one.
bool holdsAMount(const std::string &path) {
    struct stat here {}, above {};
    if (stat(path.c_str(), &here) != 0 || stat((path + "/..").c_str(), &above) != 0) return false;
    return here.st_dev != above.st_dev || here.st_ino == above.st_ino;
}

int serve(OssFileSystem *fs, const MountOptions &opts, vrel::mount::HeaderWorkers &workers,
          vrel::mount::ReadAhead &ahead) {
    vrel::mount::Mount mount(fs, opts, &workers, &ahead);
    std::vector<std::string> strings = fuseArguments(opts);
    std::vector<char *> argv;
    for (std::string &s : strings) argv.push_back(s.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    fuse_operations ops = vrel::mount::Mount::operations();
    fuse *f = fuse_new(&args, &ops, sizeof ops, &mount);
    fuse_opt_free_args(&args);
    if (f == nullptr) return failure(vrel::mount::kUsage, "FUSE refused the mount options");
    if (fuse_mount(f, opts.mountpoint.c_str()) != 0) {
        fuse_destroy(f);
        return failure(vrel::mount::kLocal, "cannot mount on " + opts.mountpoint);
    }
    // In the background the log goes to the system log; on a machine without one, to the
    // standard error the mount was started with, which going to the background would
    // otherwise close.
    const bool background = opts.logFile.empty() && !opts.foreground;
    const bool syslogHere = access("/dev/log", W_OK) == 0;
    const int startedStderr = background && !syslogHere ? dup(STDERR_FILENO) : -1;
    if (fuse_daemonize(opts.foreground ? 1 : 0) != 0) {
        fuse_unmount(f);
        fuse_destroy(f);
        return failure(vrel::mount::kLocal, "cannot go to the background");
    }
    if (background && syslogHere) vrel::mount::openLog(vrel::mount::LogTarget::kSyslog);
    if (startedStderr >= 0) {
        dup2(startedStderr, STDERR_FILENO);
        close(startedStderr);
        vrel::mount::logLine("no system log (/dev/log): the log goes to the standard error vrel-mount was started with");
    }
    fuse_session *session = fuse_get_session(f);
    fuse_set_signal_handlers(session);
    vrel::mount::logLine("mounted bucket " + opts.connection.bucket + (opts.prefix.empty() ? "" : " prefix " + opts.prefix) +
                         " on " + opts.mountpoint);
    // One thread serves every request: the library's file system serves one thread at a
    // time and keeps one process-wide last-error text, which is then always the text of
    // the call just made.
    int looped = fuse_loop(f);
    fuse_remove_signal_handlers(session);
    fuse_unmount(f);
    fuse_destroy(f);
    vrel::mount::logLine("unmounted " + opts.mountpoint);
    // FUSE's handlers end the loop with the number of the signal that asked for it: an
    // end asked for by SIGINT, SIGTERM or SIGHUP is as clean as an unmount.
    const bool clean = looped == 0 || looped == SIGINT || looped == SIGTERM || looped == SIGHUP;
    return clean ? vrel::mount::kOk : vrel::mount::kLocal;
}

}  // namespace

int main(int argc, char **argv) {
    MountOptions opts;
    if (int status = vrel::mount::parseMountCommandLine(argc, argv, opts); status != vrel::mount::kOk) return status;
    if (opts.help) {
        vrel::mount::printMountHelp();
        return vrel::mount::kOk;
    }
    if (opts.version) {
        std::cout << "vrel-mount " VREL_TOOL_VERSION "\n";
        return vrel::mount::kOk;
    }
    if (holdsAMount(opts.mountpoint))
        return failure(vrel::mount::kLocal, opts.mountpoint + " holds a mount already; unmount it first");
    vrel::tool::applyRetrySettings(opts.connection);
    if (!opts.logFile.empty() && !vrel::mount::openLog(vrel::mount::LogTarget::kFile, opts.logFile))
        return failure(vrel::mount::kLocal, "cannot open the log file " + opts.logFile);

    const std::string &bucket = opts.connection.bucket;
    vrel::tool::FsHandle fs(vrel::tool::openFileSystem(opts.connection));
    if (fs.get() == nullptr)
        return failure(vrel::mount::kService, "cannot open bucket " + bucket + ": " + vrelGetLastError());
    // Fail here, not at the first ls, when the bucket cannot be listed with these keys.
    vrelResetError();
    int32_t count = 1;
    VrelFileInfo *probe = vrelListDirectory(fs.get(), opts.prefix.c_str(), &count);
    vrelFreeFileInfo(probe, count);
    if (probe == nullptr && vrelGetLastError()[0] != '\0')
        return failure(vrel::mount::kService, "cannot list bucket " + bucket + ": " + vrelGetLastError());

    // The workers are forked with no file system open here, so that none of them shares
    // a connection of this process; the mount's own file system is opened after them.
    fs.close();
    vrel::mount::HeaderWorkers workers(opts.connection, opts.jobs);
    // Slots for as many chunks as the cache holds, and for those in flight beside them.
    // Forked after the header workers, its worker holds their pipes' parent ends too:
    // declared after them, it ends first, so that theirs see their pipes close.
    using vrel::mount::Content;
    using vrel::mount::ReadAhead;
    ReadAhead ahead(opts.connection, opts.cacheBytes / Content::kChunk + 2 * (ReadAhead::kAhead + 1),
                    Content::kChunk + 4096);
    fs.reset(vrel::tool::openFileSystem(opts.connection));
    if (fs.get() == nullptr)
        return failure(vrel::mount::kService, "cannot open bucket " + bucket + ": " + vrelGetLastError());
    int status = serve(fs.get(), opts, workers, ahead);
    vrel::mount::closeLog();
    return status;
}
