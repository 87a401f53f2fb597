// Text forms of the protocol: percent-encoding, HTTP and ISO dates, bucket
// names and the host forms that decide the scheme and the addressing style.
#include "wire/text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "wire/chars.h"

namespace vrel::wire {
namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Dotted decimal, four parts of 1 to 3 digits up to 255. Leading zeros are refused: some
// resolvers read them as octal, so "010.0.0.1" would not mean what it shows.
std::optional<std::array<int, 4>> parseIpv4(std::string_view s) {
    std::array<int, 4> parts{};
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= s.size() || s[i] != '.') return std::nullopt;
            ++i;
        }
        size_t start = i;
        int v = 0;
        while (i < s.size() && isDigit(s[i]) && i - start < 3) v = v * 10 + (s[i++] - '0');
        size_t len = i - start;
        if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
        parts[static_cast<size_t>(part)] = v;
    }
    if (i != s.size()) return std::nullopt;
    return parts;
}

std::optional<in6_addr> parseIpv6(std::string_view s) {
    if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    char buf[INET6_ADDRSTRLEN];
    std::memcpy(buf, s.data(), s.size());
    buf[s.size()] = '\0';
    in6_addr addr;
    if (inet_pton(AF_INET6, buf, &addr) != 1) return std::nullopt;
    return addr;
}

std::string_view unbracket(std::string_view host, bool &bracketed) {
    bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    return bracketed ? host.substr(1, host.size() - 2) : host;
}

constexpr const char *kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int year, int month) {
    static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 1 && leapYear(year) ? 29 : kDaysIn[month];
}

// The len digits of s at `at` as a number; -1 when one of them is no digit.
int digitsAt(std::string_view s, size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) {
        if (!isDigit(s[i])) return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// A date and time of day in GMT (month 0 to 11) as seconds since the epoch; nullopt
// when a field is out of its range (the 29th of February of a common year included).
std::optional<std::time_t> civilTime(int year, int month, int day, int hour, int min, int sec) {
    if (year < 0 || month < 0 || month > 11 || day < 1 || hour < 0 || hour > 23 || min < 0 || min > 59 ||
        sec < 0 || sec > 59)
        return std::nullopt;
    if (day > daysInMonth(year, month)) return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    return timegm(&tm);
}

}  // namespace

std::string percentEncode(std::string_view raw, bool keepSlash) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(raw.size());
    for (unsigned char c : raw) {
        if (unreserved(c) || (keepSlash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::optional<size_t> percentDecodeInto(std::string_view encoded, char *out) {
    size_t n = 0;
    for (size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
            out[n++] = encoded[i];
            continue;
        }
        if (i + 2 >= encoded.size()) return std::nullopt;
        int hi = hexValue(encoded[i + 1]), lo = hexValue(encoded[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[n++] = static_cast<char>(hi << 4 | lo);
        i += 2;
    }
    return n;
}

std::optional<std::string> percentDecode(std::string_view encoded) {
    std::string out(encoded.size(), '\0');
    auto n = percentDecodeInto(encoded, out.data());
    if (!n) return std::nullopt;
    out.resize(*n);
    return out;
}

std::string httpDate(std::time_t when) {
    std::tm tm{};
    if (!gmtime_r(&when, &tm)) return {};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// Exactly "Ddd, DD Mon YYYY HH:MM:SS GMT". The weekday must be a real day name; it is not
// checked against the date, as HTTP readers do not.
std::optional<std::time_t> parseHttpDate(std::string_view s) {
    if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
        s[19] != ':' || s[22] != ':' || s.substr(25) != " GMT")
        return std::nullopt;
    bool dayOk = false;
    for (const char *d : kDays) dayOk = dayOk || s.substr(0, 3) == d;
    if (!dayOk) return std::nullopt;
    int month = -1;
    for (int m = 0; m < 12; ++m)
        if (s.substr(8, 3) == kMonths[m]) month = m;
    if (month < 0) return std::nullopt;
    return civilTime(digitsAt(s, 12, 4), month, digitsAt(s, 5, 2), digitsAt(s, 17, 2), digitsAt(s, 20, 2),
                     digitsAt(s, 23, 2));
}

// "YYYY-MM-DDTHH:MM:SS", an optional fraction of a second (dropped), then "Z" or an
// offset "+HH:MM" / "-HH:MM" from GMT.
std::optional<std::time_t> parseIsoDate(std::string_view s) {
    if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
        return std::nullopt;
    std::optional<std::time_t> when = civilTime(digitsAt(s, 0, 4), digitsAt(s, 5, 2) - 1, digitsAt(s, 8, 2),
                                                digitsAt(s, 11, 2), digitsAt(s, 14, 2), digitsAt(s, 17, 2));
    if (!when) return std::nullopt;
    std::string_view zone = s.substr(19);
    if (zone[0] == '.') {
        size_t digits = 1;
        while (digits < zone.size() && isDigit(zone[digits])) ++digits;
        if (digits == 1) return std::nullopt;
        zone.remove_prefix(digits);
    }
    if (zone == "Z") return when;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
    const int hours = digitsAt(zone, 1, 2), minutes = digitsAt(zone, 4, 2);
    if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) return std::nullopt;
    const std::time_t offset = (hours * 60 + minutes) * 60;
    return zone[0] == '+' ? *when - offset : *when + offset;
}

std::string isoDate(std::time_t when) {
    std::tm tm{};
    if (!gmtime_r(&when, &tm)) return {};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

bool isValidBucketName(std::string_view name) {
    if (name.size() < 3 || name.size() > 63) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || isDigit(c) || c == '-')) return false;
    return name.front() != '-' && name.back() != '-';
}

bool isLoopbackHost(std::string_view host) {
    if (equalsNoCase(host, "localhost")) return true;
    if (auto v4 = parseIpv4(host)) return (*v4)[0] == 127;
    bool bracketed = false;
    auto v6 = parseIpv6(unbracket(host, bracketed));
    if (!v6) return false;
    if (IN6_IS_ADDR_LOOPBACK(&*v6)) return true;
    // ::ffff:127.x.y.z is the IPv4 loopback seen through an IPv6 socket.
    return IN6_IS_ADDR_V4MAPPED(&*v6) && v6->s6_addr[12] == 127;
}

bool isPathStyleHost(std::string_view host) {
    if (equalsNoCase(host, "localhost") || parseIpv4(host)) return true;
    bool bracketed = false;
    std::string_view inner = unbracket(host, bracketed);
    return bracketed && parseIpv6(inner).has_value();
}

}  // namespace vrel::wire
