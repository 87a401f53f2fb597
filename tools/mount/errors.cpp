// The errno table: what each status of the service and of the library means to a
// program using the mount.
#include "errors.h"

#include <cerrno>

namespace vrel::mount {
namespace {

struct StatusRow {
    int32_t status;
    int error;
};

constexpr StatusRow kByStatus[] = {
    {404, ENOENT},  // absent
    {401, EACCES},  // refused credentials
    {403, EACCES},
    {22, EINVAL},   // an argument the library refused
    {12, ENOMEM},   // no memory for the request
};

}  // namespace

int errnoFor(int32_t status) {
    for (const StatusRow &row : kByStatus)
        if (row.status == status) return row.error;
    return EIO;
}

}  // namespace vrel::mount
