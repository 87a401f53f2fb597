// Every failure text the library records, in one place, so each failure says exactly
// the words it must.
#ifndef VREL_RUNTIME_MESSAGES_H
#define VREL_RUNTIME_MESSAGES_H

namespace vrel::msg {

inline constexpr const char *kInvalidArgument = "Invalid Argument.";
inline constexpr const char *kErrorCode = "Error code %d : %s";
inline constexpr const char *kFailedToInit = "Failed to init.";
inline constexpr const char *kFilesStillOpen = "Exist file with this file system, can't free";
inline constexpr const char *kTypeNotMatch = "File system type not match";
inline constexpr const char *kWronlyWithoutTrunc = "O_WRONLY must with O_TRUNC";
inline constexpr const char *kInvalidFlags = "invalid flags : %d";
inline constexpr const char *kNotOpenForWrite = "File is not open for write.";
inline constexpr const char *kFailedToCompress = "Failed to compress data";
inline constexpr const char *kInvalidStorageFile = "Invalid storage file by vrel";
inline constexpr const char *kBufferTooShort = "Input buffer is too short (%d). Origin size is %d";
// Damaged or over-long containers, short objects and memory.
inline constexpr const char *kCorruptPayload =
    "Corrupt storage file by vrel: payload does not decode to %u bytes";
inline constexpr const char *kFileTooLarge = "File too large: %u + %u bytes passes the largest file of %u bytes";
// A stored object that holds fewer payload bytes than its header declares.
inline constexpr const char *kShortObject = "Stored object ends early: its header declares %u bytes, it holds %u";
inline constexpr const char *kOutOfMemory = "Out of memory";
// Reads at an offset and the version of a read handle.
inline constexpr const char *kNotOpenForRead = "File is not open for read.";
inline constexpr const char *kCompressedAtOffset =
    "A compressed file (method %d) cannot be read at an offset; read it whole with vrelRead";
inline constexpr const char *kEtagRoom = "The ETag (%u bytes) does not fit in %u bytes";
// User metadata of a write file.
inline constexpr const char *kMetadataName =
    "Invalid metadata name \"%s\": ASCII letters, digits and '-' only, and not \"author\"";
inline constexpr const char *kMetadataValue =
    "Invalid metadata value of \"%s\": printable ASCII only, no space at either end";
inline constexpr const char *kMetadataTooLarge = "User metadata of %u bytes passes the limit of %u bytes";
inline constexpr const char *kContainerTooLarge = "Too large for a storage file by vrel: %u bytes";
// Shown in place of a failed status that carries no text of its own.
inline constexpr const char *kNoStatusMessage = "(no message)";
// An answer to a stat's ranged get that tells neither the object's size nor its length.
inline constexpr const char *kNoObjectSize = "the service's answer does not tell the object's size";
// A request for which the service call handed back no status at all.
inline constexpr const char *kNoStatus = "no status returned for the request";

}  // namespace vrel::msg

#endif
