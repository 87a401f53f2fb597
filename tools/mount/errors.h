// How a failure of the library reads as an errno, decided by one table.
#ifndef VREL_MOUNT_ERRORS_H
#define VREL_MOUNT_ERRORS_H

#include <cstdint>

namespace vrel::mount {

// The errno for the status code a failed call returned (0 when it returned none). EIO
// when nothing more precise applies: a service or transport failure after the library's
// retries.
int errnoFor(int32_t status);

}  // namespace vrel::mount

#endif
