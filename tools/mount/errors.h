// How a failure of the library reads as an errno, decided by one table.
#ifndef VREL_MOUNT_ERRORS_H
#define VREL_MOUNT_ERRORS_H

#include <cstdint>
#include <string_view>

namespace vrel::mount {

// The errno for a failed call: by its status code when it returned one (0 when it did
// not, as reads do), else by the status or text its message names. EIO when nothing
// more precise applies: a service or transport failure after the library's retries.
int errnoFor(int32_t status, std::string_view message);

}  // namespace vrel::mount

#endif
