// Message lines, verbose notes and text forms of the vrel tool.
#include "output.h"

#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>

#include "cli.h"
#include "connection.h"
#include "progress.h"
#include "vrel.h"

namespace vrel::tool {
namespace {

// One instance serves the whole process. Until a setter is called, messages go to standard error,
// notes are off and no TLS hint is given.
struct OutputState {
    bool quiet = false;
    bool verbose = false;
    std::function<void(const std::string &)> sink;
    std::string httpsEndpoint;   // the endpoint when it asks for TLS
};

// A function-local static is built on first use, so messages also work during the start-up of
// other static objects.
OutputState &state() {
    static OutputState s;
    return s;
}

// The library's negative results are transport failures: no HTTP answer came.
bool transportFailure(int32_t result) { return result < 0; }

// Never returns an empty text: the library's message comes first, then the fallback, then
// "failed". Call it before any further library call that could replace the message.
std::string lastErrorOr(std::string_view fallback) {
    std::string text = vrelGetLastError();
    if (text.empty()) text = fallback.empty() ? "failed" : std::string(fallback);
    return text;
}

}  // namespace

void setVerbosity(bool quiet, bool verbose) {
    state().quiet = quiet;
    state().verbose = verbose;
}
bool quietOutput() { return state().quiet; }
bool verboseOutput() { return state().verbose; }

// The function is kept until the next call, so whatever it captures by reference must live that
// long.
void setMessageSink(std::function<void(const std::string &line)> sink) { state().sink = std::move(sink); }

// Does not redact: fail and note do that before they call it, and a new direct caller must do the
// same. A sink gets the line without a newline.
void emitLine(const std::string &line) {
    if (state().sink) {
        state().sink(line);
        return;
    }
    ProgressBar::breakLine();
    std::cerr << line << '\n' << std::flush;
}

// Prints even under --quiet, and hands status back unchanged so that callers can write "return
// fail(...)".
int fail(int status, std::string_view context, std::string_view text) {
    emitLine("vrel: " + redact(context) + ": " + redact(text));
    return status;
}

// Any other endpoint stores an empty string, which turns the hint off and clears an earlier one.
void setEndpointForHints(const std::string &endpoint) {
    state().httpsEndpoint = endpoint.starts_with("https://") ? endpoint : std::string();
}

int failWithLastError(int status, std::string_view context, std::string_view fallback) {
    return fail(status, context, lastErrorOr(fallback));
}

int failWithResult(int status, std::string_view context, int32_t result, std::string_view fallback) {
    std::string text = lastErrorOr(fallback.empty() ? "status " + std::to_string(result) : std::string(fallback));
    if (!state().httpsEndpoint.empty() && transportFailure(result))
        text += " (the endpoint asks for TLS; if the server speaks plain HTTP, use --endpoint http://" +
                state().httpsEndpoint.substr(8) + ")";
    return fail(status, context, text);
}

// For failures only: 0 would also come out as kService.
int statusFor(int32_t code) { return code == 404 ? kAbsent : kService; }

void note(std::string_view text) {
    if (state().verbose) emitLine("vrel: " + redact(text));
}

// Call it straight after the library call, while the last-error text still belongs to that call. A
// failWithResult that follows reads the same text.
void noteRetries(std::string_view operation, bool succeeded) {
    if (!state().verbose) return;
    const char *text = vrelGetLastError();
    if (!succeeded && *text != '\0')
        note(std::string(operation) + ": gave up (" + std::to_string(VREL_RETRY_SIZE) +
             " attempts at most, only transient failures are retried): " + text);
}

std::string escapeKey(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    // Unsigned matters: as negative chars, the bytes of UTF-8 letters would pass the c < 0x20 test
    // and be escaped.
    for (unsigned char c : key) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    // Four characters, as in \x1b, and the terminator.
                    char hex[5];
                    std::snprintf(hex, sizeof hex, "\\x%02x", c);
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

// Bytes from 0x80 up are copied as they are, so the result is valid JSON only when text is UTF-8.
std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char hex[7];
                    std::snprintf(hex, sizeof hex, "\\u%04x", c);
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string humanSize(int64_t bytes) {
    static constexpr const char *kUnits = "KMGTPE";
    if (bytes < 1024) return std::to_string(bytes);
    double value = static_cast<double>(bytes);
    int unit = -1;
    // unit starts at -1 so that the first division selects K. Sizes here are at least 1024, so the
    // loop runs at least once; the bound of 5 stops at E. 1536 becomes "1.5K" and 12582912 becomes
    // "12M".
    while (value >= 1024 && unit < 5) {
        value /= 1024;
        ++unit;
    }
    char text[16];
    if (value < 10)
        std::snprintf(text, sizeof text, "%.1f%c", value, kUnits[unit]);
    else
        std::snprintf(text, sizeof text, "%.0f%c", value, kUnits[unit]);
    return text;
}

// A time that gmtime_r cannot represent also gives "-". The text does not name its zone, so a
// caller that wants "UTC" shown adds it.
std::string timeText(int64_t seconds) {
    if (seconds == 0) return "-";
    const time_t when = static_cast<time_t>(seconds);
    struct tm utc {};
    char text[32];
    if (!gmtime_r(&when, &utc) || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc) == 0) return "-";
    return text;
}

// Seconds are rounded below a minute but cut off above it: 59.7 gives "60 s", 184.9 gives "3 min 4
// s".
std::string humanDuration(double seconds) {
    char text[32];
    if (seconds < 10)
        std::snprintf(text, sizeof text, "%.1f s", seconds);
    else if (seconds < 60)
        std::snprintf(text, sizeof text, "%.0f s", seconds);
    else
        std::snprintf(text, sizeof text, "%d min %d s", static_cast<int>(seconds) / 60, static_cast<int>(seconds) % 60);
    return text;
}

}  // namespace vrel::tool
