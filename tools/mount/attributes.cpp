// The time and mode of a file, kept as the user metadata items the vrel tool stores
// too ("mtime-ns": nanoseconds since the epoch, "mode": the permission bits, both in
// decimal), so that a file put by one shows its time and mode in the other.
#include <charconv>
#include <string>
#include <string_view>

#include "content.h"

namespace vrel::mount {
namespace {

template <typename T>
bool number(const char *text, T &out) {
    const std::string_view s(text);
    const auto [end, problem] = std::from_chars(s.data(), s.data() + s.size(), out);
    return problem == std::errc() && end == s.data() + s.size();
}

}  // namespace

StoredAttributes storedAttributesOf(const VrelFileStatEx &stat) {
    StoredAttributes found;
    for (int32_t i = 0; i < stat.metadata_count; ++i) {
        const VrelMetadataItem &item = stat.metadata[i];
        if (item.name == nullptr || item.value == nullptr) continue;
        const std::string_view name(item.name);
        if (name == VREL_META_MTIME && (!number(item.value, found.mtimeNs) || found.mtimeNs < 0)) found.mtimeNs = -1;
        if (name == VREL_META_MODE && (!number(item.value, found.mode) || found.mode < 0 || found.mode > 07777))
            found.mode = -1;
    }
    return found;
}

bool attachStoredAttributes(OssFile *file, const StoredAttributes &attributes) {
    if (attributes.mtimeNs >= 0 &&
        vrelSetFileMetadata(file, VREL_META_MTIME, std::to_string(attributes.mtimeNs).c_str()) != 0)
        return false;
    return attributes.mode < 0 || vrelSetFileMetadata(file, VREL_META_MODE, std::to_string(attributes.mode).c_str()) == 0;
}

}  // namespace vrel::mount
