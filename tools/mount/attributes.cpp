// The time and mode of a file, kept as the user metadata items the vrel tool stores
// ("mtime-ns": nanoseconds since the epoch, "mode": the permission bits, both in
// decimal) and read by the tool's own reader, so that a file put by one shows its time
// and mode in the other.
#include <string>

#include "stored_meta.h"
#include "content.h"

namespace vrel::mount {

StoredAttributes storedAttributesOf(const VrelFileStatEx &stat) {
    const vrel::tool::StoredMeta meta = vrel::tool::storedMetaOf(stat);
    StoredAttributes found;
    if (meta.mtimeNs >= 0) found.mtimeNs = meta.mtimeNs;
    if (meta.mode >= 0) found.mode = meta.mode;
    return found;
}

bool attachStoredAttributes(OssFile *file, const StoredAttributes &attributes) {
    if (attributes.mtimeNs >= 0 &&
        vrelSetFileMetadata(file, VREL_META_MTIME, std::to_string(attributes.mtimeNs).c_str()) != 0)
        return false;
    return attributes.mode < 0 || vrelSetFileMetadata(file, VREL_META_MODE, std::to_string(attributes.mode).c_str()) == 0;
}

}  // namespace vrel::mount
