// Feeds arbitrary text to the protocol's text forms (percent-encoding, HTTP dates, base64,
// bucket names, endpoints) and checks each against its inverse and, where the forms
// overlap, against libcurl: its unescaping and escaping, its date parser and its URL
// parser must agree with what the layer accepts and builds.
//
// Input: the whole of it is each form's text; its first 8 bytes are also a time to
// format and parse back.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "http/endpoint.h"
#include "wire/chars.h"
#include "wire/digest.h"
#include "wire/text.h"

namespace {

// A broken property names its line, then stops the run as a crash.
#define check(condition) \
    ((condition) ? void(0) : (std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition), __builtin_trap()))

CURL *easy() {
    static CURL *handle = [] {
        curl_global_init(CURL_GLOBAL_NOTHING);
        return curl_easy_init();
    }();
    return handle;
}

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

bool upperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

void percentForms(std::string_view view) {
    // libcurl reads a length of 0 as "up to the NUL": hand it a terminated copy.
    const std::string text(view);
    // Encoding: only unreserved bytes (and "/" for paths) stay; the query form is
    // libcurl's escaping exactly; both decode back to the input.
    for (bool keepSlash : {false, true}) {
        const std::string encoded = vrel::wire::percentEncode(text, keepSlash);
        for (size_t i = 0; i < encoded.size(); ++i) {
            auto c = static_cast<unsigned char>(encoded[i]);
            check(unreserved(c) || (keepSlash && c == '/') ||
                  (c == '%' && i + 2 < encoded.size() && upperHex(encoded[i + 1]) && upperHex(encoded[i + 2])));
        }
        auto back = vrel::wire::percentDecode(encoded);
        check(back.has_value() && *back == text);
        if (!keepSlash) {
            char *theirs = curl_easy_escape(easy(), text.data(), static_cast<int>(text.size()));
            check(theirs != nullptr && encoded == theirs);
            curl_free(theirs);
        }
    }
    // Decoding: where the layer accepts a text, libcurl (which leaves malformed sequences
    // as they are) decodes it to the same bytes.
    if (auto plain = vrel::wire::percentDecode(text)) {
        int length = 0;
        char *theirs = curl_easy_unescape(easy(), text.data(), static_cast<int>(text.size()), &length);
        check(theirs != nullptr && std::string_view(theirs, static_cast<size_t>(length)) == *plain);
        curl_free(theirs);
    } else {
        // Refused only for a "%" without two hex digits after it.
        bool malformed = false;
        for (size_t i = 0; i < text.size() && !malformed; ++i)
            malformed = text[i] == '%' && (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                                           !std::isxdigit(static_cast<unsigned char>(text[i + 2])));
        check(malformed);
    }
}

void dateForms(std::string_view text) {
    // A date the layer reads is one libcurl reads as the same instant, and it prints back
    // as the same text but for the day of the week.
    if (auto when = vrel::wire::parseHttpDate(text)) {
        // libcurl reads no year before 1583 (the Gregorian calendar's first full year);
        // from then on both must agree.
        const std::string copy(text);
        if (std::atoi(copy.substr(12, 4).c_str()) >= 1583)
            check(curl_getdate(copy.c_str(), nullptr) == static_cast<time_t>(*when));
        // The weekday is not checked against the date (as libcurl does not check it).
        check(vrel::wire::httpDate(*when).substr(3) == text.substr(3));
    }
    // Any time from 1970 to 9999 prints as a date that reads back as that time.
    if (text.size() >= 8) {
        uint64_t raw = 0;
        std::memcpy(&raw, text.data(), 8);
        const std::time_t when = static_cast<std::time_t>(raw % 253402300800ULL);
        const std::string printed = vrel::wire::httpDate(when);
        auto back = vrel::wire::parseHttpDate(printed);
        check(back.has_value() && *back == when);
        check(curl_getdate(printed.c_str(), nullptr) == when);
        const auto iso = vrel::wire::parseIsoDate(vrel::wire::isoDate(when));
        check(iso.has_value() && *iso == when);
    }
    // A listing time the layer reads prints back as the same instant (within the years
    // 0 to 9999 that the four-digit form holds: an offset can move past either end).
    if (auto when = vrel::wire::parseIsoDate(text); when && *when >= -62167219200 && *when < 253402300800)
        check(vrel::wire::parseIsoDate(vrel::wire::isoDate(*when)) == when);
}

void base64Forms(std::string_view text) {
    const std::string encoded = vrel::wire::base64Encode(text);
    check(encoded.size() == (text.size() + 2) / 3 * 4);
    auto back = vrel::wire::base64Decode(encoded);
    check(back.has_value() && *back == text);
    // The decoder accepts only the one canonical form of each byte string.
    if (auto bytes = vrel::wire::base64Decode(text)) check(vrel::wire::base64Encode(*bytes) == text);
}

bool validBucket(std::string_view name) {
    if (name.size() < 3 || name.size() > 63) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return name.front() != '-' && name.back() != '-';
}

std::string urlPart(CURLU *url, CURLUPart part) {
    char *value = nullptr;
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK) return {};
    std::string out = value;
    curl_free(value);
    return out;
}

// libcurl writes an IPv6 address in its shortest form ("[0eb::]" reads "[eb::]"): the
// same address.
bool sameHost(const std::string &ours, const std::string &theirs) {
    if (ours == theirs) return true;
    if (ours.size() < 2 || ours.front() != '[' || theirs.size() < 2 || theirs.front() != '[') return false;
    in6_addr a{}, b{};
    return inet_pton(AF_INET6, ours.substr(1, ours.size() - 2).c_str(), &a) == 1 &&
           inet_pton(AF_INET6, theirs.substr(1, theirs.size() - 2).c_str(), &b) == 1 &&
           std::memcmp(&a, &b, sizeof a) == 0;
}

void endpointForms(std::string_view text) {
    check(vrel::wire::isValidBucketName(text) == validBucket(text));
    auto endpoint = vrel::http::parseEndpoint(text);
    if (!endpoint) return;
    check(endpoint->scheme == "http" || endpoint->scheme == "https");
    // libcurl reads every URL the layer builds on an endpoint it accepts, with the same
    // scheme, host and port, and the bucket and key where they belong.
    for (bool cname : {false, true}) {
        const auto address = vrel::http::addressOf(*endpoint, "demo-bucket", "dir/a b%.txt", "acl", cname);
        CURLU *url = curl_url();
        check(url != nullptr);
        check(curl_url_set(url, CURLUPART_URL, address.url.c_str(), 0) == CURLUE_OK);
        check(urlPart(url, CURLUPART_SCHEME) == endpoint->scheme);
        const std::string host = vrel::wire::asciiLowered(urlPart(url, CURLUPART_HOST));
        const bool virtualHosted = !cname && !endpoint->pathStyle;
        const std::string expected = virtualHosted ? "demo-bucket." + endpoint->host : endpoint->host;
        check(sameHost(expected, host));
        const std::string port = urlPart(url, CURLUPART_PORT);
        check(endpoint->port.empty() ? port.empty() : std::atoi(port.c_str()) == std::atoi(endpoint->port.c_str()));
        const std::string path = urlPart(url, CURLUPART_PATH);
        check(path == (virtualHosted || cname ? "/" : "/demo-bucket/") + std::string("dir/a%20b%25.txt"));
        check(urlPart(url, CURLUPART_QUERY) == "acl");
        curl_url_cleanup(url);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    percentForms(text);
    dateForms(text);
    base64Forms(text);
    endpointForms(text);
    return 0;
}
