// Knobs for tests only. These symbols are hidden: the shared library does not export
// them, so only a test that links the layer's objects statically can reach them.
#ifndef VREL_HTTP_TESTING_H
#define VREL_HTTP_TESTING_H

#include <apr_errno.h>

#include <cstdint>

namespace vrel::http {

// Replaces the connect and stall timeouts that a controller's 0 stands for (10 s and
// 15 s); a value of 0 or less restores the default.
void setDefaultTimeoutsForTesting(int64_t connectMs, int64_t stallMs) noexcept;

// Replaces how the layer starts and stops APR (apr_initialize, apr_terminate); null
// restores them.
void setAprLifetimeForTesting(apr_status_t (*start)(), void (*stop)()) noexcept;

// Trusts only the certificate authority in this PEM file for TLS peers, instead of the
// system's store; null or empty goes back to the system's store.
void setTrustedAuthorityForTesting(const char *pemFile) noexcept;

}  // namespace vrel::http

#endif
