// One HTTP exchange over a reused libcurl handle: running a request (http/message.h) and
// the transport's lifetime and default timeouts.
#ifndef VREL_HTTP_TRANSPORT_H
#define VREL_HTTP_TRANSPORT_H

#include <cstdint>

#include "http/message.h"
#include "service_calls.h"

namespace vrel::http {

// Runs one exchange; the body pieces are allocated in pool, which must outlive the
// response. Never throws.
void perform(const HttpRequest &request, aos_pool_t *pool, HttpResponse &response) noexcept;

// Process-wide transport lifetime.
int transportInit() noexcept;
void transportShutdown() noexcept;

// The defaults a controller's 0 timeouts stand for.
int64_t defaultConnectTimeoutMs() noexcept;
int64_t defaultStallTimeoutMs() noexcept;

}  // namespace vrel::http

#endif
