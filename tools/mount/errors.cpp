// The errno table: what each status of the service, and each failure the library
// describes only in words, means to a program using the mount.
#include "errors.h"

#include <cerrno>
#include <cstdio>
#include <string>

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
};

struct TextRow {
    std::string_view starts;
    int error;
};

constexpr TextRow kByText[] = {
    {"Out of memory", ENOMEM},
    {"File too large", EFBIG},
    {"Too large for a storage file", EFBIG},
};

}  // namespace

int errnoFor(int32_t status, std::string_view message) {
    if (status == 0) {
        // Reads return -1, not the status: their message "Error code %d : ..." has it.
        int code = 0;
        std::string text(message);
        if (std::sscanf(text.c_str(), "Error code %d", &code) == 1) status = code;
    }
    for (const StatusRow &row : kByStatus)
        if (row.status == status) return row.error;
    for (const TextRow &row : kByText)
        if (message.starts_with(row.starts)) return row.error;
    return EIO;
}

}  // namespace vrel::mount
