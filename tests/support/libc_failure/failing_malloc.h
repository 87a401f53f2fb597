// A replacement of the C library's allocator for one test program: while armed, it
// counts every allocation the process makes (the library's, libcurl's, OpenSSL's, APR's,
// the C++ runtime's) and fails the chosen one with ENOMEM. Linked into the executable,
// whose definitions of malloc and its kin take the place of the C library's for every
// shared library of the process.
#ifndef VREL_TESTS_FAILING_MALLOC_H
#define VREL_TESTS_FAILING_MALLOC_H

#include <cstddef>

namespace vrel::testing {

// From now on, count allocations and fail the failAt-th (0: count, fail none).
void armAllocationFailure(long failAt) noexcept;
// Stops counting; whether the chosen allocation was reached (and failed).
bool disarmAllocationFailure() noexcept;
// Allocations counted since the last arming.
long countedAllocations() noexcept;
// Bytes the process holds in blocks from the allocator, as its usable sizes add up.
long long liveAllocatedBytes() noexcept;

}  // namespace vrel::testing

#endif
