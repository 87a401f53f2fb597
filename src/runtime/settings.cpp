// The process-wide settings every part of the library reads: the last-error text, the
// allocator hooks and the retry numbers, with their setters and the string duplicator.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/results.h"
#include "vrel.h"

extern "C" {

char VREL_ERROR_MSG[VREL_ERROR_MSG_SIZE] = {0};
VrelAllocFn VREL_ALLOC = std::malloc;
VrelReallocFn VREL_REALLOC = std::realloc;
VrelFreeFn VREL_FREE = std::free;
int32_t VREL_RETRY_SIZE = 3;
int32_t VREL_RETRY_INTERVAL = 100;

char *vrelGetLastError(void) noexcept { return VREL_ERROR_MSG; }

char *vrelResetError(void) noexcept {
    VREL_ERROR_MSG[0] = '\0';
    return VREL_ERROR_MSG;
}

int vrelSetError(const char *format, ...) noexcept {
    if (format == nullptr) {
        VREL_ERROR_MSG[0] = '\0';
        return 0;
    }
    va_list args;
    va_start(args, format);
    // vsnprintf cuts at the buffer's end and always terminates the text.
    int written = std::vsnprintf(VREL_ERROR_MSG, sizeof VREL_ERROR_MSG, format, args);
    va_end(args);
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
