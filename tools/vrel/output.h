// What the vrel tool prints besides its results: failures, verbose notes and summaries,
// all one line each with secrets redacted, and the text forms of keys and sizes.
#ifndef VREL_TOOL_OUTPUT_H
#define VREL_TOOL_OUTPUT_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vrel::tool {

void setVerbosity(bool quiet, bool verbose);
bool quietOutput();
bool verboseOutput();

// Where message lines go instead of standard error (a worker process sends them to its
// parent); an empty function restores standard error.
void setMessageSink(std::function<void(const std::string &line)> sink);
// Prints one line (already formatted, no newline) where messages go.
void emitLine(const std::string &line);

// Prints "vrel: CONTEXT: TEXT" (redacted) and returns status.
int fail(int status, std::string_view context, std::string_view text);
// The same with the library's last-error text (or fallback when it is empty), for a call
// that returns no result code (a handle, a listing, a byte count).
int failWithLastError(int status, std::string_view context, std::string_view fallback = {});
// The same for a call that returned the failing result code (fallback by default
// "status N"), with the hint to use http:// when an https:// endpoint met a transport
// failure, as a server that does not speak TLS gives.
int failWithResult(int status, std::string_view context, int32_t result, std::string_view fallback = {});
// The exit status for a status code from the library about one object: 404 means absent.
int statusFor(int32_t code);
// Remembers the endpoint, so that failures can suggest http:// for an https:// one.
void setEndpointForHints(const std::string &endpoint);

// With -v: "vrel: TEXT" for each request the tool makes and each retry the library made.
void note(std::string_view text);
// With -v, after a library call that failed with a message: says the request was given
// up, and how many attempts it had at most. (A call that succeeds after retried attempts
// leaves no text, so those retries do not show.)
void noteRetries(std::string_view operation, bool succeeded);

// A key as text output shows it: backslash, newline and other control bytes escaped
// (\\, \n, \r, \t, \xHH), so every key is one line and reads back unambiguously.
std::string escapeKey(std::string_view key);
// A JSON string literal.
std::string jsonString(std::string_view text);
// 1023 B, 1.5K, 12M, 3.4G: the form of ls -h and du -h.
std::string humanSize(int64_t bytes);
// 2026-03-01 12:34:56 (UTC) for seconds since the epoch; "-" for 0 (no time told).
std::string timeText(int64_t seconds);
// 0.8 s, 12 s, 3 min 4 s.
std::string humanDuration(double seconds);

}  // namespace vrel::tool

#endif
