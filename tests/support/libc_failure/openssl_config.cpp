// The libc-failure programs' own OpenSSL configuration, and the recognition of a crash
// inside OpenSSL's loading of it (by the stack at the crash: OpenSSL's loader is the
// exported CONF_modules_load_file_ex, which every start that reads the file runs).
#include "support/libc_failure/openssl_config.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace vrel::testing {
namespace {

void writeFile(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

void (*g_onCrash)() = nullptr;

bool inConfigLoading(void *const *frames, int count) {
    for (int i = 0; i < count; ++i) {
        Dl_info info{};
        if (dladdr(frames[i], &info) != 0 && info.dli_sname && std::strcmp(info.dli_sname, "CONF_modules_load_file_ex") == 0)
            return true;
    }
    return false;
}

void crashed(int) {
    void *frames[128];
    int count = backtrace(frames, 128);
    if (g_onCrash && inConfigLoading(frames, count)) g_onCrash();
    // SA_RESETHAND has put back the default action: the faulting instruction runs again
    // and the process dies of the same signal.
}

}  // namespace

std::string useOwnOpenSslConfig(const std::string &dir) {
    const std::string main = dir + "/openssl.cnf", included = dir + "/tls.cnf";
    writeFile(main,
              "# The libc-failure test's own configuration: the modules it names come in through\n"
              "# an .include, as on many machines.\n"
              "openssl_conf = vrel_test_init\n"
              ".include " + included + "\n");
    writeFile(included,
              "[vrel_test_init]\n"
              "ssl_conf = vrel_test_ssl\n"
              "\n"
              "[vrel_test_ssl]\n"
              "system_default = vrel_test_tls\n"
              "\n"
              "[vrel_test_tls]\n"
              "MinProtocol = TLSv1.2\n"
              "CipherString = DEFAULT:@SECLEVEL=2\n"
              "Ciphersuites = TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256\n"
              "Groups = X25519:P-256:P-384\n");
    if (setenv("OPENSSL_CONF", main.c_str(), 1) != 0) throw std::runtime_error("cannot set OPENSSL_CONF");
    return main;
}

void onCrashInOpenSslConfigLoading(void (*onCrash)()) noexcept {
    // backtrace loads the unwinder at its first call: done here, not in the handler.
    void *warm[1];
    backtrace(warm, 1);
    g_onCrash = onCrash;
    struct sigaction action {};
    action.sa_handler = crashed;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
    sigaction(SIGBUS, &action, nullptr);
}

}  // namespace vrel::testing
