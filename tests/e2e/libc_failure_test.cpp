// Allocation failure in the C library's allocator at every point of a run of every
// public call: the N-th allocation the process makes (the library's, libcurl's,
// OpenSSL's, APR's, the C++ runtime's) fails, for N = 1, 2, ... until a run completes
// without reaching N. Each N runs in a child process that starts the library cold, so
// a crash shows as that N's failure, and the start-up points (libcurl's and OpenSSL's
// initialisation, with OpenSSL's reading of its configuration file) are reached too. In
// each child the run must say why any call failed and report only what the server then
// holds; a creation after a failed one must succeed unless OpenSSL's own start failed;
// repeated runs with the same failure must not grow the process.
//
// The program brings its own OpenSSL configuration, so that the points are the same on
// every machine. One fault remains that is OpenSSL's: on some OpenSSL 3.0 builds, an
// allocation failure inside the ssl_conf module's start makes its clean-up take a lock
// that was never made, and the process crashes inside OpenSSL's loading of the file,
// before the library gets control back. Such a crash, told by its stack, is counted and
// shown, not failed; a crash anywhere else fails its point.
#include <algorithm>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "e2e/e2e_support.h"
#include "e2e/every_call_run.h"
#include "support/libc_failure/failing_malloc.h"
#include "support/libc_failure/openssl_config.h"

namespace vrel::e2e {
namespace {

using vrel::testing::armAllocationFailure;
using vrel::testing::disarmAllocationFailure;
using vrel::testing::liveAllocatedBytes;

// What a child reports back through its pipe.
struct ChildReport {
    bool reached = false;  // the N-th allocation happened (and failed) in the cold run
    long counted = 0;      // allocations of the cold run
    bool crashedInOpenSslConfig = false;  // it died inside OpenSSL's loading of its configuration
};

// Points this program's own OpenSSL configuration before any test starts OpenSSL, and
// removes it at the end.
class OwnOpenSslConfig : public ::testing::Environment {
public:
    void SetUp() override {
        char dir[] = "/tmp/vrel-libc-failure-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        const std::string file = vrel::testing::useOwnOpenSslConfig(dir_);
        char *read = CONF_get1_default_config_file();
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(std::string(read), file) << "OpenSSL would read another configuration file";
        OPENSSL_free(read);
    }
    void TearDown() override {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

private:
    std::string dir_;
};
const auto *const kOwnOpenSslConfig = ::testing::AddGlobalTestEnvironment(new OwnOpenSslConfig);

// Children running at once: the runs wait on loopback exchanges far more than on the CPU.
constexpr int kChildrenAtOnce = 4;
// Runs of the same failure after the cold one; the process must hold as much after the
// last as after the one before it.
constexpr int kRepeatedRuns = 2;

// Failures recorded so far in the test (a child inherits those of the parent).
int failuresSoFar() {
    const ::testing::TestResult *result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i) failed += result->GetTestPartResult(i).failed() ? 1 : 0;
    return failed;
}

long g_failAt = 0;
void armForThisChild() { armAllocationFailure(g_failAt); }

// Where the child's report goes, also from its crash handler.
int g_reportFd = -1;
void reportCrashInOpenSslConfig() {
    ChildReport report{true, vrel::testing::countedAllocations(), true};
    if (write(g_reportFd, &report, sizeof report) < 0) _exit(1);
}

// After a creation that failed, with nothing failing any more: the next creation starts
// the layer again and succeeds, unless OpenSSL's own start failed, which OpenSSL runs once
// per process and remembers; then it fails the same way. OpenSSL shows a failed start
// when asked to start again (of one that has not started, that starts it, as the
// library's start would), or by a missing default library context, a stage of its own
// that a start goes on without.
void checkCreationAfterFailedOne(long n) {
    const bool openSslFailed = OPENSSL_init_ssl(0, nullptr) != 1 || OSSL_LIB_CTX_get0_global_default() == nullptr;
    ERR_clear_error();
    OssFileSystem *fs =
        vrelCreateTokenOSSFS(server().endpoint().c_str(), kKey.id.c_str(), kKey.secret.c_str(), nullptr, "demo");
    if (openSslFailed) {
        EXPECT_EQ(fs, nullptr) << "a creation succeeded after OpenSSL's start failed, allocation " << n;
        EXPECT_STREQ(vrelGetLastError(), "Failed to init.") << "allocation " << n;
    } else {
        EXPECT_NE(fs, nullptr) << "the creation after a failed one failed too (" << vrelGetLastError()
                               << "), although OpenSSL had started, allocation " << n;
    }
    if (fs) {
        EXPECT_EQ(vrelCloseFS(fs), 0);
    }
}

// The child's whole work for one N; its exit status is whether every check held.
[[noreturn]] void child(long n, int reportFd, const std::string &data) {
    const std::string dir = "libc-torture/" + std::to_string(n) + "/";
    const int inherited = failuresSoFar();
    g_failAt = n;
    g_reportFd = reportFd;
    vrel::testing::onCrashInOpenSslConfigLoading(reportCrashInOpenSslConfig);
    Reported r = runEveryCall(n, dir, data, armForThisChild);
    ChildReport report{disarmAllocationFailure(), vrel::testing::countedAllocations()};
    if (!r.fsOpened) checkCreationAfterFailedOne(n);
    checkEveryCall(r, dir, data, n);
    long long held[kRepeatedRuns] = {};
    for (int round = 0; round < kRepeatedRuns; ++round) {
        Reported again = runEveryCall(n, dir, data, armForThisChild);
        disarmAllocationFailure();
        checkEveryCall(again, dir, data, n);
        held[round] = liveAllocatedBytes();
    }
    EXPECT_EQ(held[kRepeatedRuns - 1], held[kRepeatedRuns - 2])
        << "the process grew by " << held[kRepeatedRuns - 1] - held[kRepeatedRuns - 2]
        << " bytes over a repeated run with allocation " << n << " failing";
    bool wrote = write(reportFd, &report, sizeof report) == static_cast<ssize_t>(sizeof report);
    std::fflush(stdout);
    _exit(wrote && failuresSoFar() == inherited ? 0 : 1);
}

TEST(LibcAllocationFailure, EveryAllocationPointFailsSoundly) {
    // Started in this process before any child, so no child's failure touches it.
    ASSERT_FALSE(server().endpoint().empty());
    vrelSetRetryTimes(1);
    const std::string data = sampleData(100000, 7);

    // VREL_LIBC_FAIL_AT=N runs that one N in this process, for a debugger to follow.
    if (const char *only = std::getenv("VREL_LIBC_FAIL_AT")) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        child(std::atol(only), fds[1], data);
    }
    // VREL_LIBC_FAIL_STEP=K fails every K-th point only (1, 1+K, ...): the emulated
    // build's runs are many times slower, and the native build covers every point.
    long step = 1;
    if (const char *every = std::getenv("VREL_LIBC_FAIL_STEP")) step = std::max(1L, std::atol(every));
    std::map<pid_t, std::pair<long, int>> running;  // pid -> N, read end of its report
    long next = 1, completedAt = 0;
    long counted = 0;
    int failures = 0;
    std::vector<long> openSslConfigCrashes;
    // Waits for one of this test's children (the server is a child of the process too).
    auto reap = [&] {
        int status = 0;
        pid_t pid = 0;
        for (;;) {
            for (auto &entry : running)
                if ((pid = waitpid(entry.first, &status, WNOHANG)) != 0) break;
            if (pid != 0) break;
            usleep(1000);
        }
        ASSERT_GT(pid, 0);
        auto [n, fd] = running.at(pid);
        running.erase(pid);
        ChildReport report;
        bool read_ = read(fd, &report, sizeof report) == static_cast<ssize_t>(sizeof report);
        close(fd);
        if (WIFSIGNALED(status) && read_ && report.crashedInOpenSslConfig) {
            openSslConfigCrashes.push_back(n);
            return;
        }
        if (WIFSIGNALED(status)) {
            ADD_FAILURE() << "the run crashed (signal " << WTERMSIG(status) << ") when allocation " << n << " failed";
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !read_) {
            ADD_FAILURE() << "the run's checks failed when allocation " << n << " failed (see above; exit status "
                          << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << (read_ ? "" : ", no report") << ")";
        }
        if (!read_ || WIFSIGNALED(status) || WEXITSTATUS(status) != 0) ++failures;
        if (read_ && !report.reached && (completedAt == 0 || n < completedAt)) {
            completedAt = n;
            counted = report.counted;
        }
    };
    while ((completedAt == 0 || next < completedAt) && failures < 20) {
        while (static_cast<int>(running.size()) < kChildrenAtOnce && (completedAt == 0 || next < completedAt)) {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            std::fflush(stdout);
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                close(fds[0]);
                child(next, fds[1], data);
            }
            close(fds[1]);
            running[pid] = {next, fds[0]};
            next += step;
        }
        reap();
    }
    while (!running.empty()) reap();
    // The first N that the run did not reach ends the points.
    std::printf("libc allocation points failed: %ld (the run that failed none made %ld)\n", completedAt - 1, counted);
    std::string crashes;
    for (long n : openSslConfigCrashes) crashes += " " + std::to_string(n);
    std::printf("crashes inside OpenSSL's loading of its configuration, OpenSSL's own fault: %zu%s\n",
                openSslConfigCrashes.size(), crashes.empty() ? "" : (", at" + crashes).c_str());
    RecordProperty("points", static_cast<int>(completedAt - 1));
    RecordProperty("openssl_config_crashes", static_cast<int>(openSslConfigCrashes.size()));
    EXPECT_NE(completedAt, 0) << "no run got past its failing allocation";
    EXPECT_GT(completedAt, 1000) << "the run made fewer allocations than libcurl, OpenSSL and its calls need";
}

}  // namespace
}  // namespace vrel::e2e

namespace vrel::e2e {
namespace {

// A call whose own pool allocation is refused (a key of 100 MB in a process under an
// address-space limit, where APR's allocator maps its blocks past the C library) fails with the out-of-memory result and says so. Run in a child,
// since the fault it guards against is a write through the refused allocation.
TEST(LibcAllocationFailure, RefusedPoolAllocationIsOutOfMemory) {
    ASSERT_FALSE(server().endpoint().empty());
    const std::string key(100u << 20, 'k');
    EXPECT_EXIT(
        {
            OssFileSystem *fs = vrelCreateTokenOSSFS(server().endpoint().c_str(), kKey.id.c_str(),
                                                     kKey.secret.c_str(), nullptr, "demo");
            if (!fs) _exit(2);
            // Room for 50 MB more than the process maps now: the key fits, a copy does not.
            long pages = 0;
            if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
                if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
                std::fclose(statm);
            }
            if (pages == 0) _exit(3);
            rlimit limit{};
            limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (50u << 20);
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(4);
            int32_t made = vrelCreateDirectory(fs, key.c_str());
            std::fprintf(stderr, "result %d: %s\n", made, vrelGetLastError());
            _exit(made == 12 && std::strcmp(vrelGetLastError(), "Out of memory") == 0 ? 0 : 10 + (made & 0x7f));
        },
        ::testing::ExitedWithCode(0), "result 12: Out of memory");
}

}  // namespace
}  // namespace vrel::e2e
