// The process-wide settings every part of the library reads: the last-error text (with
// the calling thread's own copy of it), the allocator hooks and the retry numbers, with
// their setters and the string duplicator.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/results.h"
#include "vrel.h"

namespace {

// The calling thread's own last-error text. It is part of the thread's storage, which
// the C library sets up with the thread (or, for a library loaded later, on the thread's
// first use, ending the process if it cannot): nothing is obtained through the hooks,
// nothing can fail silently, and nothing needs releasing when the thread ends.
thread_local char tThreadError[VREL_ERROR_MSG_SIZE] = {0};

}  // namespace

extern "C" {

char VREL_ERROR_MSG[VREL_ERROR_MSG_SIZE] = {0};
VrelAllocFn VREL_ALLOC = std::malloc;
VrelReallocFn VREL_REALLOC = std::realloc;
VrelFreeFn VREL_FREE = std::free;
int32_t VREL_RETRY_SIZE = 3;
int32_t VREL_RETRY_INTERVAL = 100;

char *vrelGetLastError(void) noexcept { return VREL_ERROR_MSG; }

const char *vrelGetThreadLastError(void) noexcept { return tThreadError; }

char *vrelResetError(void) noexcept {
    VREL_ERROR_MSG[0] = '\0';
    tThreadError[0] = '\0';
    return VREL_ERROR_MSG;
}

int vrelSetError(const char *format, ...) noexcept {
    if (format == nullptr) {
        vrelResetError();
        return 0;
    }
    // Formatted apart first, so an argument may be either text itself; vsnprintf cuts
    // at the buffer's end and always terminates the text.
    char text[VREL_ERROR_MSG_SIZE];
    va_list args;
    va_start(args, format);
    int written = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (written < 0) text[0] = '\0';
    const size_t size = std::strlen(text) + 1;
    std::memcpy(tThreadError, text, size);
    std::memcpy(VREL_ERROR_MSG, text, size);
    return written;
}

int32_t vrelSetMemoryHandle(VrelAllocFn alloc_fn, VrelReallocFn realloc_fn,
                            VrelFreeFn free_fn) noexcept {
    if (alloc_fn == nullptr || realloc_fn == nullptr || free_fn == nullptr) return vrel::result::kInvalidArgument;
    VREL_ALLOC = alloc_fn;
    VREL_REALLOC = realloc_fn;
    VREL_FREE = free_fn;
    return 0;
}

int32_t vrelSetRetryTimes(int32_t times) noexcept {
    int32_t previous = VREL_RETRY_SIZE;
    VREL_RETRY_SIZE = times;
    return previous;
}

int32_t vrelSetRetryInterval(int32_t interval_us) noexcept {
    int32_t previous = VREL_RETRY_INTERVAL;
    VREL_RETRY_INTERVAL = interval_us;
    return previous;
}

char *vrelStringDump(const char *text) noexcept {
    if (text == nullptr) return nullptr;
    size_t size = std::strlen(text) + 1;
    char *copy = static_cast<char *>(VREL_ALLOC(size));
    if (copy != nullptr) std::memcpy(copy, text, size);
    return copy;
}

}  // extern "C"
