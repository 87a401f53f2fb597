// The OpenSSL configuration of the libc-failure test programs, and how they tell a crash
// inside OpenSSL's own loading of it from any other. OpenSSL reads its configuration
// file once per process, at the start of the HTTP layer, and which allocations that
// makes depends on the file: the program brings its own, so that the points it fails are
// the same on every machine, shaped as machines' files often are (an .include, an
// ssl_conf module with a system_default section).
#ifndef VREL_TESTS_LIBC_FAILURE_OPENSSL_CONFIG_H
#define VREL_TESTS_LIBC_FAILURE_OPENSSL_CONFIG_H

#include <string>

namespace vrel::testing {

// Writes the configuration into the existing directory dir (its main file and the file
// that one includes) and points OPENSSL_CONF at the main file, for this process and
// every process it starts; returns that file's path. Call it before anything starts
// OpenSSL.
std::string useOwnOpenSslConfig(const std::string &dir);

// From now on, a crash (SIGSEGV or SIGBUS) whose stack runs through OpenSSL's loading of
// its configuration file calls onCrash, from the signal handler (so it may do only
// async-signal-safe work), before the process dies of the signal as it would have; other
// crashes are left as they are.
void onCrashInOpenSslConfigLoading(void (*onCrash)()) noexcept;

}  // namespace vrel::testing

#endif
