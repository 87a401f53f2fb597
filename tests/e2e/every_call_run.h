// One run of every public call against the local server, for the allocation-failure
// tests: what the run reported, and a check of it against what the server then holds.
#ifndef VREL_TESTS_EVERY_CALL_RUN_H
#define VREL_TESTS_EVERY_CALL_RUN_H

#include <cstdint>
#include <string>

namespace vrel::e2e {

// What one run reported; checked afterwards against the server.
struct Reported {
    bool fsOpened = false;
    bool written = false;
    bool copied = false;
    bool prefixCopied = false;
    bool deleted = false;
    bool prefixDeleted = false;
    bool listedEmpty = false;
    bool discarded = false;
    bool sized = false;
    int64_t size = 0;
};

// Runs every public call under dir/ with data as the file; n names the failing
// allocation in the messages. A call that fails must say why. callsBegin, when given,
// is called once the run has made what it needs itself, just before its first call:
// from then on the run takes no memory but the calls'.
Reported runEveryCall(long n, const std::string &dir, const std::string &data, void (*callsBegin)() = nullptr);

// With a fresh file system: what the server holds agrees with what the run reported.
// Removes dir/ afterwards.
void checkEveryCall(const Reported &r, const std::string &dir, const std::string &data, long n);

}  // namespace vrel::e2e

#endif
