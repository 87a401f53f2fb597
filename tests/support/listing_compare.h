// Whether two listing pages hold the same texts in every field: how the usual-shape
// listing reader is held to the general one, by its table tests and by the XML fuzz
// target alike.
#ifndef VREL_TESTS_LISTING_COMPARE_H
#define VREL_TESTS_LISTING_COMPARE_H

#include <cstddef>

#include "http/xml.h"

namespace vrel::testing {

inline bool sameObject(const http::ListedObject &x, const http::ListedObject &y) {
    return x.key == y.key && x.lastModified == y.lastModified && x.size == y.size && x.ownerName == y.ownerName;
}

inline bool samePage(const http::ListPage &a, const http::ListPage &b) {
    if (a.truncated != b.truncated || a.nextMarker != b.nextMarker || a.commonPrefixes != b.commonPrefixes ||
        a.objects.size() != b.objects.size())
        return false;
    for (size_t i = 0; i < a.objects.size(); ++i)
        if (!sameObject(a.objects[i], b.objects[i])) return false;
    return true;
}

}  // namespace vrel::testing

#endif
