/* Compiled as strict C11: the public header must serve C callers, not only C++. */
#include <string.h>

#include "vrel.h"

/* Walks the public header's constants, struct layouts and calls from C, then takes one buffer
   through compression and decompression. The early checks return at once because they hold nothing
   to free; once the buffers exist, a failure is kept in a local so that the frees still run. */
int vrelCHeaderCheck(void);

/* 0 when every step behaves, else the line of the first step that did not. */
int vrelCHeaderCheck(void) {
    static const char text[] = "a C caller's bytes, a C caller's bytes, a C caller's bytes";
    VrelBuffer *plain;
    VrelBuffer *packed;
    VrelBuffer *unpacked;
    VrelFileInfo info = {NULL, 0, 0, NULL};
    VrelFileStat stat = {0, VREL_METHOD_NOT_CONTAINER, 0, 0, 0, ""};
    VrelDirEntry entry = {NULL, NULL, 0, 0, VREL_ENTRY_DIRECTORY};
    VrelMetadataItem item = {NULL, NULL};
    VrelFileStatEx extended = {{0, VREL_METHOD_NOT_CONTAINER, 0, 0, 0, ""}, 0, 0, 0, NULL};
    /* Setting the count hands back the previous one, so the check below both proves that 4 was
       stored and restores the caller's setting before any later step can return. */
    int32_t before = vrelSetRetryTimes(4);
    int failed = 0;

    if (vrelSetRetryTimes(before) != 4) return __LINE__;
    if (vrelGetLastError() != VREL_ERROR_MSG) return __LINE__;
    if (vrelSetMemoryHandle(VREL_ALLOC, VREL_REALLOC, NULL) != 22) return __LINE__;
    vrelSetError("C caller %d", 11);
    if (strcmp(vrelGetThreadLastError(), "C caller 11") != 0) return __LINE__;
    /* The left operand runs first, so the thread's text is read only after the reset has emptied
       it. */
    if (vrelResetError()[0] != '\0' || vrelGetThreadLastError()[0] != '\0') return __LINE__;
    if (info.size != 0 || VREL_MAGIC != 0xCFD0) return __LINE__;
    if (stat.method != -1 || sizeof stat.etag != VREL_ETAG_SIZE || (VREL_LIST_MTIME & 0xffff) != 0) return __LINE__;
    if (entry.kind != VREL_ENTRY_DIRECTORY || VREL_ENTRY_OBJECT == VREL_ENTRY_DIRECTORY || sizeof entry.size != 8)
        return __LINE__;
    /* The listing calls' types as a C caller spells them (not evaluated: nothing is linked). */
    if (!_Generic(&vrelListLevelPage,
                  VrelDirEntry *(*)(OssFileSystem *, const char *, const char *, int32_t *, int32_t, char **): 1,
                  default: 0) ||
        !_Generic(&vrelListLevel, VrelDirEntry *(*)(OssFileSystem *, const char *, int32_t *, int32_t): 1, default: 0) ||
        !_Generic(&vrelFreeDirEntries, void (*)(VrelDirEntry *, int32_t): 1, default: 0))
        return __LINE__;
    if (VREL_READ_COMPRESSED != 95 || VREL_READ_DAMAGED != 74) return __LINE__;
    if (item.name != NULL || extended.stat.method != -1 || extended.metadata != NULL || VREL_METADATA_LIMIT != 8192)
        return __LINE__;
    /* Both sizes include the terminating NUL, so each is 9. */
    if (sizeof VREL_META_MTIME != sizeof "mtime-ns") return __LINE__;

    plain = vrelBufferNew();
    if (plain == NULL) return __LINE__;
    /* sizeof counts the terminating NUL too: 59 bytes go in, and the same 59 must come back. */
    vrelBufferAppend(plain, text, (uint32_t)sizeof text);
    packed = vrelBufferCompress(plain, VREL_COMPRESS_ZSTD, 3);
    unpacked = vrelBufferDecompress(packed, NULL);
    /* The length test comes before data[3], the header byte holding the compression kind, so a
       short result is never indexed. */
    if (packed == NULL || packed->len < VREL_CONTAINER_HEADER_SIZE || packed->data[3] != VREL_COMPRESS_ZSTD)
        failed = __LINE__;
    else if (unpacked == NULL || unpacked->len != sizeof text || memcmp(unpacked->data, text, sizeof text) != 0)
        failed = __LINE__;
    /* After a failed step this may be NULL, which vrelBufferFree accepts. */
    vrelBufferFree(unpacked);
    vrelBufferFree(packed);
    vrelBufferFree(plain);
    return failed;
}
