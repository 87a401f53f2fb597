// The request attempt loop shared by every operation that talks to the service: up to
// VREL_RETRY_SIZE attempts, pausing n * VREL_RETRY_INTERVAL microseconds after a
// transient failure of attempt n. Both settings are read afresh where they are used, so
// a change takes effect inside a running loop.
#ifndef VREL_OSS_RETRY_H
#define VREL_OSS_RETRY_H

#include <apr_time.h>

#include <cstdint>

#include "service_calls.h"
#include "runtime/results.h"
#include "vrel.h"

namespace vrel {

// 500 to 599 and the transport codes that mean "try again".
constexpr bool isRetriable(int32_t code) noexcept {
    if (code >= 500 && code <= 599) return true;
    switch (code) {
        case VREL_HTTP_CONNECT_FAILED:
        case VREL_HTTP_INTERNAL:
        case VREL_HTTP_TIMED_OUT:
        case VREL_HTTP_BROKEN_EXCHANGE:
        case VREL_HTTP_MALFORMED_ANSWER: return true;
        default: return false;
    }
}

// The pause after failed attempt n, in 64 bits so it never wraps; a negative step
// pauses 0.
inline void pauseAfterAttempt(int32_t attempt) noexcept {
    int64_t step = VREL_RETRY_INTERVAL;
    if (step < 0) step = 0;
    apr_sleep(static_cast<apr_interval_time_t>(step * attempt));
}

// Whether the settings allow no attempt (VREL_RETRY_SIZE of 0 or less): an operation
// then does nothing, not even look at its arguments, and returns its nothing-done result.
inline bool attemptsSwitchedOff() noexcept { return VREL_RETRY_SIZE <= 0; }

// Runs attempt(status) until it ends the loop. The attempt returns the operation's
// result for that attempt and leaves in status the code of the request it sent; a
// status that is not retriable (success, a refusal that sent nothing and left 0, or a
// permanent failure) ends the loop with that result. The caller owns status so that a
// loop around a one-attempt function can keep it across attempts (and across objects).
// An attempt that is tried again leaves no text behind: the last-error texts (the
// process's and the thread's) are cleared before the next attempt, so what the call
// leaves is the last attempt's alone, and a call that succeeds in the end reads as one.
template <typename Result, typename Attempt>
Result attemptLoop(Result nothingDone, int32_t &status, Attempt &&attempt) {
    if (attemptsSwitchedOff()) return nothingDone;
    for (int32_t n = 0;;) {
        if (n > 0) vrelResetError();
        Result result = attempt(status);
        if (!isRetriable(status)) return result;
        ++n;
        pauseAfterAttempt(n);
        if (n >= VREL_RETRY_SIZE) return result;
    }
}

}  // namespace vrel

#endif
