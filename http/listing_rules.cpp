// The rules a listing page is held to before any caller sees it (listing_rules.h).
#include "http/listing_rules.h"

#include <cstddef>
#include <vector>

namespace vrel::http {

const char *pageOutsideRequest(const ListPage &page, std::string_view prefix, std::string_view marker,
                               std::string_view delimiter) {
    // Where the first delimiter past the prefix ends in text, or npos when there is none.
    auto levelEnd = [&](std::string_view text) {
        const size_t at = text.find(delimiter, prefix.size());
        return at == std::string_view::npos ? at : at + delimiter.size();
    };
    for (const ListedObject &obj : page.objects) {
        if (!obj.key.starts_with(prefix))
            return "The service's listing names a key outside the requested prefix";
        if (obj.key <= marker) return "The service's listing names a key that does not come after the marker";
        if (!delimiter.empty() && levelEnd(obj.key) != std::string_view::npos)
            return "The service's listing names a key below a common prefix of the level asked for";
    }
    for (std::string_view p : page.commonPrefixes) {
        if (!p.starts_with(prefix))
            return "The service's listing names a common prefix outside the requested prefix";
        if (p <= marker)
            return "The service's listing names a common prefix that does not come after the marker";
        if (!delimiter.empty() && levelEnd(p) != p.size())
            return "The service's listing names a common prefix that does not end at the level's delimiter";
    }
    if (page.truncated && page.objects.empty() && page.commonPrefixes.empty())
        return "The service's truncated listing page holds no entries";
    return nullptr;
}

void cutToMaximum(ListPage &page, int maxKeys) {
    std::vector<ListedObject> &objects = page.objects;
    std::vector<std::string_view> &prefixes = page.commonPrefixes;
    if (maxKeys <= 0 || objects.size() + prefixes.size() <= static_cast<size_t>(maxKeys)) return;
    size_t keys = 0, rolled = 0;
    std::string_view lastKept;
    while (keys + rolled < static_cast<size_t>(maxKeys)) {
        if (rolled == prefixes.size() || (keys < objects.size() && objects[keys].key < prefixes[rolled]))
            lastKept = objects[keys++].key;
        else
            lastKept = prefixes[rolled++];
    }
    objects.resize(keys);
    prefixes.resize(rolled);
    page.truncated = true;
    page.nextMarker = lastKept;
}

bool continuesPastMarker(ListPage &page, std::string_view marker) {
    if (!page.truncated) return true;
    if (page.nextMarker.empty()) {
        std::string_view last = page.objects.empty() ? std::string_view() : page.objects.back().key;
        if (!page.commonPrefixes.empty() && page.commonPrefixes.back() > last) last = page.commonPrefixes.back();
        page.nextMarker = last;
    }
    return !page.nextMarker.empty() && page.nextMarker > marker;
}

void leaveOutNulEntries(ListPage &page) {
    auto hasNul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
    page.leftOut += std::erase_if(page.objects, [&](const ListedObject &obj) { return hasNul(obj.key); });
    page.leftOut += std::erase_if(page.commonPrefixes, hasNul);
}

}  // namespace vrel::http
