// Every result code the library returns or judges by, named once: its own refusals
// (errno values, as callers of a file-like API expect), the statuses of the service
// that the backend treats specially. The HTTP layer's negative codes are the seam's
// (seam/service_calls.h).
#ifndef VREL_RUNTIME_RESULTS_H
#define VREL_RUNTIME_RESULTS_H

#include <cstdint>

#include "vrel.h"

namespace vrel::result {

inline constexpr int32_t kOk = 0;
// An argument the call cannot use (EINVAL).
inline constexpr int32_t kInvalidArgument = 22;
// A flush whose write buffer could not be encoded (E2BIG).
inline constexpr int32_t kEncodeFailed = 7;
// A flush or copy that could not get memory for its request or keys (ENOMEM).
inline constexpr int32_t kOutOfMemory = 12;
// What a refused file operation (write, read) returns.
inline constexpr int32_t kFileRefused = -1;
// ossCloseFS while files of the file system are still open.
inline constexpr int32_t kFilesStillOpen = -1;
// A read at an offset of a compressed container (EOPNOTSUPP), and of an object that is
// no container or a stored one shorter than its header declares (EBADMSG).
inline constexpr int32_t kReadCompressed = VREL_READ_COMPRESSED;
inline constexpr int32_t kReadDamaged = VREL_READ_DAMAGED;
// ossExists: the object is there.
inline constexpr int32_t kExists = 1;

}  // namespace vrel::result

namespace vrel::http {

inline constexpr int32_t kNotFound = 404;
inline constexpr int32_t kPreconditionFailed = 412;
inline constexpr int32_t kRangeNotSatisfiable = 416;

}  // namespace vrel::http

#endif
