/*
 * vrel.h: the whole public interface of libvrel.
 *
 * libvrel lets a program use one bucket of an OSS object store like a small file
 * system: open a file system from an endpoint, a key pair, an optional security token
 * and a bucket; write files (collected in memory, stored whole on flush), read them
 * back with ranged requests, make directories, test existence, delete a key or a whole
 * prefix, list and size prefixes, and copy objects or prefixes inside the service.
 *
 * Conventions
 *   - Operations on a file system return 0 for success, 22 (EINVAL) for an invalid
 *     argument, 12 (ENOMEM) when there was no memory for the request (flushes and
 *     copies, mostly), or the failing status code of the service (an HTTP status, or a
 *     negative transport code). vrelExists answers 1 for an existing object, 0 for an
 *     absent one.
 *   - The reason of a failure is kept in one process-wide text, vrelGetLastError(), and
 *     in the calling thread's own, vrelGetThreadLastError(). Entry points that are given
 *     a handle clear both first; a call that succeeds leaves them empty (the few 0
 *     results that keep a message on purpose are listed with vrelGetThreadLastError).
 *   - Transient failures (HTTP 500-599 and the transport codes -998, -996, -995, -992,
 *     -986) are retried up to VREL_RETRY_SIZE attempts, pausing n * VREL_RETRY_INTERVAL
 *     microseconds after failed attempt n.
 *   - TLS peers are verified against the system's certificate store: a refused
 *     certificate gives -988, a peer that speaks the other scheme (https:// to plain
 *     HTTP, http:// to TLS) -984; neither is retried.
 *   - Threads: no locks anywhere. One file system and the files opened on it serve one
 *     thread at a time; create and close file systems from one thread at a time.
 *   - The library prints nothing and reads no environment, file or command line.
 */
#ifndef VREL_H
#define VREL_H

#include <stddef.h>
#include <stdint.h>

/* Version of this header and of the library it declares. */
#define VREL_VERSION_MAJOR 1
#define VREL_VERSION_MINOR 1
#define VREL_VERSION_PATCH 0
#define VREL_VERSION_STRING "1.1.0"

/* The flags of vrelOpenFileEx that open a file for writing, O_WRONLY | O_TRUNC on Linux;
 * 0 opens for reading. No other flags are accepted. */
#define VREL_WRITE_FLAGS 0x201

/* Beware: vrelDelete(fs, "", 1) deletes every object of the bucket, since every key
 * begins with the empty prefix. The library does exactly that when asked; a tool that
 * takes prefixes from users should refuse the empty one (the vrel tool does). */

#ifdef __cplusplus
#define VREL_NOEXCEPT noexcept
extern "C" {
#else
#define VREL_NOEXCEPT
#endif

/* ------------------------------------------------------------------------------ */
/* Last error and library settings                                                 */
/* ------------------------------------------------------------------------------ */

/* Size of the last-error text, terminating NUL included. */
#define VREL_ERROR_MSG_SIZE 2048

/* The text of the last failure; empty when nothing was recorded since the last reset. */
extern char VREL_ERROR_MSG[VREL_ERROR_MSG_SIZE];

/* Allocator hooks for every record, text, buffer and array the library owns. They are
 * read at each use; memory is released through whatever VREL_FREE holds then.
 * Initially malloc, realloc and free. */
typedef void *(*VrelAllocFn)(size_t size);
typedef void *(*VrelReallocFn)(void *ptr, size_t size);
typedef void (*VrelFreeFn)(void *ptr);
extern VrelAllocFn VREL_ALLOC;
extern VrelReallocFn VREL_REALLOC;
extern VrelFreeFn VREL_FREE;

/* Number of attempts of every network operation (initially 3). At 0 or less every
 * network operation returns at once without contacting the service. */
extern int32_t VREL_RETRY_SIZE;
/* Pause step between attempts, in microseconds (initially 100). */
extern int32_t VREL_RETRY_INTERVAL;

/* Returns VREL_ERROR_MSG itself; never NULL. The text is empty when nothing was
 * recorded since the last reset. Each thread also has its own copy of the text:
 * vrelGetThreadLastError, below. */
char *vrelGetLastError(void) VREL_NOEXCEPT;
/* Empties the last-error text; returns VREL_ERROR_MSG. */
char *vrelResetError(void) VREL_NOEXCEPT;
/* Replaces the last-error text with a printf-style message (nothing is appended). A
 * longer text is cut to 2047 bytes and still NUL-terminated. Returns what vsnprintf
 * returns: the length of the whole formatted text, cut or not. */
int vrelSetError(const char *format, ...) VREL_NOEXCEPT
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
/* Installs all three allocator hooks at once: 0, or 22 when any of them is NULL, in
 * which case nothing changes and no message is recorded. Memory obtained under the old
 * hooks is later released through the new VREL_FREE, so keep them compatible. */
int32_t vrelSetMemoryHandle(VrelAllocFn alloc_fn, VrelReallocFn realloc_fn, VrelFreeFn free_fn) VREL_NOEXCEPT;
/* Set the retry settings; each returns the previous value. No value is refused. */
int32_t vrelSetRetryTimes(int32_t times) VREL_NOEXCEPT;
int32_t vrelSetRetryInterval(int32_t interval_us) VREL_NOEXCEPT;
/* A copy of text (strlen + 1 bytes) obtained through VREL_ALLOC, released by the
 * caller with VREL_FREE. NULL for NULL, or when VREL_ALLOC gives NULL. */
char *vrelStringDump(const char *text) VREL_NOEXCEPT;

/* ------------------------------------------------------------------------------ */
/* Growable byte buffer                                                            */
/* ------------------------------------------------------------------------------ */

/* A byte buffer: len bytes in use out of capacity bytes at data. A buffer made by
 * vrelBufferNew owns its storage (capacity starts at 8192 and grows by doubling). A
 * record may also wrap memory it does not own, with capacity set to that memory's size;
 * such a record is never grown or freed. Capacity 0 marks a record that owns no storage.
 * No buffer grows beyond 2^31 bytes. */
typedef struct VrelBuffer {
    uint32_t len;
    uint32_t capacity;
    uint8_t *data;
} VrelBuffer;

/* A new empty buffer with 8192 bytes of storage, both obtained through VREL_ALLOC, or
 * NULL when either allocation fails. */
VrelBuffer *vrelBufferNew(void) VREL_NOEXCEPT;
/* Releases the storage (when capacity is not 0 and data is not NULL) and the record
 * through VREL_FREE; NULL does nothing. */
void vrelBufferFree(VrelBuffer *buffer) VREL_NOEXCEPT;
/* Grows capacity by doubling until it holds size bytes; never shrinks, and leaves len
 * and the bytes in use as they are. A record of capacity 0 gets fresh storage, grown
 * from 8192, with its bytes in use copied over. A doubling that would pass 2^31 stops
 * at 2^31; a size above 2^31 is refused. When refused or when VREL_REALLOC gives NULL,
 * the buffer keeps its storage and capacity. */
void vrelBufferResize(VrelBuffer *buffer, uint32_t size) VREL_NOEXCEPT;
/* Appends count bytes of source, growing as vrelBufferResize does; returns buffer.
 * NULL buffer or source, or count 0, changes nothing. When the buffer cannot grow to
 * hold all of them, nothing is appended (len shows it). */
VrelBuffer *vrelBufferAppend(VrelBuffer *buffer, const void *source, uint32_t count) VREL_NOEXCEPT;

/* ------------------------------------------------------------------------------ */
/* Stored-object container                                                         */
/* ------------------------------------------------------------------------------ */

/* Every file written through libvrel is stored as an 8-byte header followed by the
 * payload:
 *   offset 0  2 bytes  magic VREL_MAGIC, the bytes D0 CF
 *   offset 2  1 byte   version 1
 *   offset 3  1 byte   method: VREL_COMPRESS_NONE, _LZ4 or _ZSTD
 *   offset 4  4 bytes  uncompressed length, little-endian
 *   offset 8  rest     the bytes as they are, one LZ4 block or one Zstandard frame
 * For "abc" stored: D0 CF 01 00 03 00 00 00 61 62 63. The payload's length is the
 * container's length minus 8. */
#define VREL_MAGIC 0xCFD0
/* The largest file, 2^31 - 9 bytes: its container (header and a payload never longer
 * than the file) is 2^31 - 1 bytes, the most a signed 32-bit offset reaches. Writes past
 * it are refused, encoders refuse larger sources, and every file up to it reads back. */
#define VREL_MAX_FILE_SIZE 2147483639u
#define VREL_COMPRESS_NONE 0
#define VREL_COMPRESS_LZ4 1
#define VREL_COMPRESS_ZSTD 2
/* The size of the container's header, the bytes before the payload. */
#define VREL_CONTAINER_HEADER_SIZE 8

/* Encode source into a new container owned by the caller (release with
 * vrelBufferFree). Type 1 is LZ4, 2 is Zstandard (level clamped to its range), any
 * other value stores the bytes; compression that fails or yields more bytes than the
 * source falls back to the stored method, so an empty source always gives an 8-byte
 * stored container. The source is never changed. NULL for a NULL source (no message);
 * NULL with a message for a record that claims bytes but has no data, a source larger
 * than VREL_MAX_FILE_SIZE or an allocation that fails. */
VrelBuffer *vrelBufferCompress(const VrelBuffer *source, int32_t type, int32_t level) VREL_NOEXCEPT;
VrelBuffer *vrelNoneBufferCompress(const VrelBuffer *source) VREL_NOEXCEPT;
VrelBuffer *vrelLz4BufferCompress(const VrelBuffer *source) VREL_NOEXCEPT;
VrelBuffer *vrelZstdBufferCompress(const VrelBuffer *source, int32_t level) VREL_NOEXCEPT;

/* Decode a container into destination, replacing its len, or into a new buffer owned
 * by the caller when destination is NULL. For LZ4 and Zstandard the destination's
 * capacity must hold the whole file; the stored method takes the first capacity bytes.
 * Returns the destination, or NULL:
 *   - NULL source: no message;
 *   - shorter than a header, wrong magic or version, or a stored payload shorter than
 *     what is to be copied: "Invalid storage file by vrel";
 *   - a method other than 0, 1, 2: no message;
 *   - a destination too small for LZ4 or Zstandard: "Input buffer is too short ...";
 *   - a compressed payload that does not decode to exactly the header's length
 *     (truncated, forged or damaged): "Corrupt storage file by vrel ...";
 *   - an allocation that fails: "Out of memory".
 * After a failure a new buffer is not returned and a given destination keeps its len,
 * though a compressed decode may have written into its storage. The per-method decoders
 * skip the magic test and refuse, without a message, a container of another method. */
VrelBuffer *vrelBufferDecompress(const VrelBuffer *source, VrelBuffer *destination) VREL_NOEXCEPT;
VrelBuffer *vrelNoneBufferDecompress(const VrelBuffer *source, VrelBuffer *destination) VREL_NOEXCEPT;
VrelBuffer *vrelLz4BufferDecompress(const VrelBuffer *source, VrelBuffer *destination) VREL_NOEXCEPT;
VrelBuffer *vrelZstdBufferDecompress(const VrelBuffer *source, VrelBuffer *destination) VREL_NOEXCEPT;

/* ------------------------------------------------------------------------------ */
/* Handles, records and operation tables                                           */
/* ------------------------------------------------------------------------------ */

/* Opaque handles: a file system on one bucket, and a file opened on it. */
typedef struct OssFileSystem OssFileSystem;
typedef struct OssFile OssFile;

/* One listing entry. Only the fields asked for are set; reserved only with VREL_LIST_MTIME. */
typedef struct VrelFileInfo {
    char *name;        /* full key, or NULL */
    uint64_t reserved; /* last-modified time with VREL_LIST_MTIME, else undefined */
    int32_t size;      /* bytes; INT32_MAX for objects of 2 GiB or more */
    char *owner;       /* owner's display name, or NULL */
} VrelFileInfo;

/* Field flags of ossListDirectoryEx. */
#define VREL_LIST_NAME 1
#define VREL_LIST_OWNER 2
#define VREL_LIST_SIZE 4
/* An addition above the bits ossListDirectory passes (0xffff): fills each record's
 * reserved word with the entry's last-modified time in seconds since the epoch, read
 * from the listing; 0 when the listing gives none or one that cannot be read. Without
 * this flag reserved is left as it is. */
#define VREL_LIST_MTIME 0x10000

/* Progress of a prefix copy: percentage done (0 to 100) and total number of objects. */
typedef void (*VrelProgressFn)(int32_t percent, int32_t total);

/* Operation tables, indexed by a handle's kind byte (0 is object storage). */
typedef struct FsManager {
    int32_t (*closeFS)(OssFileSystem *fs);
    OssFile *(*openFile)(OssFileSystem *fs, const char *key, int32_t flags, int32_t check_exists);
    int32_t (*remove)(OssFileSystem *fs, const char *key, int32_t by_prefix);
    int32_t (*createDirectory)(OssFileSystem *fs, const char *key);
    int32_t (*exists)(OssFileSystem *fs, const char *key);
    int32_t (*setCompressType)(OssFileSystem *fs, int32_t type, int32_t level);
    VrelFileInfo *(*listDirectory)(OssFileSystem *fs, const char *prefix, int32_t *count);
    int64_t (*objectSize)(OssFileSystem *fs, const char *prefix, int32_t *count);
    int32_t (*copy)(OssFileSystem *src, const char *src_prefix, OssFileSystem *dst,
                    const char *dst_prefix, VrelProgressFn progress);
    int32_t (*fileCopy)(OssFileSystem *src, const char *src_key, OssFileSystem *dst,
                        const char *dst_key);
} FsManager;

typedef struct FileManager {
    int32_t (*closeFile)(OssFile *file);
    int32_t (*write)(OssFile *file, const void *source, uint32_t count);
    int32_t (*read)(OssFile *file, void *destination, uint32_t capacity);
    int32_t (*flush)(OssFile *file);
} FileManager;

extern const FsManager OSS_FS_MANAGER;
extern const FileManager OSS_FILE_MANAGER;
extern const FsManager *const VREL_FS_MANAGER[1];
extern const FileManager *const VREL_FILE_MANAGER[1];

/* ------------------------------------------------------------------------------ */
/* File systems                                                                    */
/* ------------------------------------------------------------------------------ */

/* Opens a file system on one bucket. The endpoint is a host with an optional port and
 * scheme ("oss-example.com", "http://127.0.0.1:9000"); the token may be NULL. Returns
 * NULL with the reason in the last-error text. The first file system of the process
 * initialises the HTTP layer, closing the last one shuts it down. A start that fails
 * ("Failed to init.") is tried again by the next creation, except that OpenSSL remembers
 * a failure inside its own start for the life of the process: after one, every creation
 * fails so. */
OssFileSystem *vrelCreateTokenOSSFS(const char *endpoint, const char *access_key_id,
                                    const char *access_key_secret, const char *security_token,
                                    const char *bucket) VREL_NOEXCEPT;
/* 0, 22 for NULL, or -1 while files of it are open (the handle stays usable). Closing
 * releases, through VREL_FREE, the memory the file system keeps between files (see
 * vrelFlush). */
int32_t vrelCloseFS(OssFileSystem *fs) VREL_NOEXCEPT;
/* Compression of later flushes: 1 LZ4, 2 Zstandard with level, anything else stored.
 * Returns the previous type. */
int32_t vrelSetCompressType(OssFileSystem *fs, int32_t type, int32_t level) VREL_NOEXCEPT;

/* ------------------------------------------------------------------------------ */
/* Files                                                                           */
/* ------------------------------------------------------------------------------ */

/* Opens key for reading (flags 0) or writing (flags O_WRONLY|O_TRUNC, 0x201). With
 * check_exists set, a read open first asks whether the object exists and returns NULL
 * when it does not: an empty last-error text then means absent, a message means the
 * question failed. Opening for writing sends nothing and neither creates nor truncates
 * the object. */
OssFile *vrelOpenFileEx(OssFileSystem *fs, const char *key, int32_t flags, int32_t check_exists) VREL_NOEXCEPT;
/* Appends to the file's memory buffer; returns count, or -1. Files are limited to
 * VREL_MAX_FILE_SIZE (2^31 - 9) bytes: a write that would pass it appends nothing and
 * returns -1 with "File too large: ..." in the last-error text. */
int32_t vrelWrite(OssFile *file, const void *source, uint32_t count) VREL_NOEXCEPT;
/* Stores everything written since the last successful flush as the object's whole new
 * content: 0, 22 when refused, 7 when encoding failed, 12 (ENOMEM) when there was no
 * memory for the request, else the status code. After a
 * failure the bytes are kept for the next flush. With nothing written it sends nothing
 * and returns 0, so a flush never stores an empty file: vrelStoreEmptyFile does.
 * Memory kept between files: a file's write buffer keeps its storage from one flush to
 * the next, and when a write-mode file is closed its file system keeps that storage for
 * the next file opened for writing, so a run of files does not fault in fresh pages for
 * each one. A file system keeps one such buffer at most, the larger, and none whose
 * capacity passes 256 MiB: capacities grow by doubling from 8 KiB, so the buffer of every
 * file up to 256 MiB is kept, and a larger file's is released as its file closes; with
 * Zstandard it also keeps the compression context, up to 16 MiB (the contexts of levels
 * up to 9; a larger one is released after each flush). All of it is obtained and
 * released through the allocator hooks, and vrelCloseFS releases it. */
int32_t vrelFlush(OssFile *file) VREL_NOEXCEPT;
/* Reads into destination and returns the number of bytes delivered, 0 at the end of the
 * file, or -1. A compressed object must be read whole in one call whose capacity holds
 * it (any file up to VREL_MAX_FILE_SIZE); a stored object can be read in pieces by
 * calling again until 0 comes back. A read never asks for more than the largest object,
 * so a capacity beyond the file is never refused.
 *   - Continued reads stop at the length the container's header declared: once it is
 *     delivered, a read returns 0 without a request.
 *   - A stored object shorter than its header declares fails the read that finds it out:
 *     -1 with "Stored object ends early: its header declares N bytes, it holds M".
 *   - A container whose header carries the library's magic and a method byte it has no
 *     decoder for is a damaged object, not an empty file: -1 with "Invalid storage file
 *     by vrel", and the offset stays where it was. Bytes that are no container at all
 *     (another magic, an empty object) return 0 with that same text.
 *   - Continued reads send "If-Match" with the ETag of the handle's first answer, so an
 *     object replaced between two reads is never spliced: the read fails with -1 and
 *     "Error code 412 : ...", is not tried again and moves nothing. Without an ETag in
 *     the first answer, nothing is pinned.
 *   - The file system's compression setting decides too: while it is not
 *     VREL_COMPRESS_NONE, every read after the first on a handle is refused with -1 and
 *     "Invalid Argument.", whatever the object's method. vrelReadAt decides by the
 *     object's method instead.
 *   - The answer is received straight into destination, so a read that returns 0 or -1
 *     may have written into its first capacity bytes. A compressed payload is received
 *     into a scratch buffer the file system keeps for its next reads instead, and decoded
 *     from there: as large as the largest such read's capacity plus 8 bytes, kept only up
 *     to 256 MiB + 8 (a read asking for more receives into destination and decodes from a
 *     scratch of its own, released after the read), obtained through the allocator hooks
 *     and released by vrelCloseFS. */
int32_t vrelRead(OssFile *file, void *destination, uint32_t capacity) VREL_NOEXCEPT;
/* Flushes a write-mode file and releases the handle in every case; returns the flush's
 * result (0 for a read-mode file). vrelDiscardFile releases one without storing it. */
int32_t vrelCloseFile(OssFile *file) VREL_NOEXCEPT;

/* ------------------------------------------------------------------------------ */
/* Namespace, listing and copying                                                  */
/* ------------------------------------------------------------------------------ */

/* Stores an empty directory marker under key, with one "/" appended unless present. */
int32_t vrelCreateDirectory(OssFileSystem *fs, const char *key) VREL_NOEXCEPT;
/* 1 when the object exists, 0 when absent, otherwise a failure code (test for 1). */
int32_t vrelExists(OssFileSystem *fs, const char *key) VREL_NOEXCEPT;
/* Deletes the object key (by_prefix 0), or every object whose key begins with key. */
int32_t vrelDelete(OssFileSystem *fs, const char *key, int32_t by_prefix) VREL_NOEXCEPT;
/* Lists the objects whose keys begin with prefix. *count holds the maximum wanted (0 or
 * less: no maximum) and receives the number returned. NULL with *count 0 for an empty
 * result, or for a failure (then the last-error text says why). Release the array with
 * vrelFreeFileInfo. */
VrelFileInfo *vrelListDirectory(OssFileSystem *fs, const char *prefix, int32_t *count) VREL_NOEXCEPT;
/* Sum of the sizes of the objects under prefix; *count (may be NULL) receives their
 * number. */
int64_t vrelObjectSize(OssFileSystem *fs, const char *prefix, int32_t *count) VREL_NOEXCEPT;
/* Releases a listing array and its texts; NULL does nothing. */
void vrelFreeFileInfo(VrelFileInfo *array, int32_t count) VREL_NOEXCEPT;
/* Copies one object inside the service, from src's bucket to dst's bucket. The request
 * is made with src's endpoint and credentials. 0, 22 when refused, 12 (ENOMEM) when
 * there was no memory for the request, else the status code. */
int32_t vrelFileCopy(OssFileSystem *src, const char *src_key, OssFileSystem *dst,
                     const char *dst_key) VREL_NOEXCEPT;
/* Copies every object under src_prefix to the same relative key under dst_prefix,
 * reporting progress after each object; stops at the first object that fails. Returns
 * 0, 22 for a NULL dst_prefix, 12 (ENOMEM) when there was no memory for the keys, or
 * the status code of the object that failed. When VREL_RETRY_SIZE drops to 0 or less
 * while the copy runs (say, set by the progress callback), the copy stops before the
 * next object and returns 0: the objects copied so far stay, the rest are not tried,
 * as any network operation does nothing at that setting. */
int32_t vrelCopy(OssFileSystem *src, const char *src_prefix, OssFileSystem *dst,
                 const char *dst_prefix, VrelProgressFn progress) VREL_NOEXCEPT;

/* ------------------------------------------------------------------------------ */
/* Additions: what a stored file is, and storing an empty file                     */
/* ------------------------------------------------------------------------------ */

/* vrelStatFile's method for an object that is not a container of this library (a
 * directory marker, an object shorter than a header, one written by something else). */
#define VREL_METHOD_NOT_CONTAINER (-1)
/* Room for an entity tag in VrelFileStat, terminating NUL included. */
#define VREL_ETAG_SIZE 128

/* What one stored object is, as vrelStatFile tells it. */
typedef struct VrelFileStat {
    int32_t exists;       /* 1 when the object exists, 0 when it is absent */
    int32_t method;       /* VREL_COMPRESS_NONE, _LZ4, _ZSTD, or VREL_METHOD_NOT_CONTAINER */
    uint64_t stored_size; /* the object's size in the service, header included */
    uint64_t length;      /* the file's length as its header declares it; 0 for an object
                             that is not a container */
    int64_t mtime;        /* last-modified time in seconds since the epoch; 0 when the
                             service gave none or one that cannot be read */
    char etag[VREL_ETAG_SIZE]; /* the entity tag as the service sent it, quotes included;
                                  empty when it sent none or one too long for the room */
} VrelFileStat;

/* Tells what the object key is, from one ranged request for its first 8 bytes (attempts
 * and last-error text as for the other network operations). Returns 0 when it could
 * tell: stat->exists is then 1, with every field filled, or 0 for an absent object (a
 * 404), with every other field 0 and no message, as vrelExists answers 0. Otherwise the
 * record is zeroed and the result is 22 for a NULL key or record ("Invalid Argument.")
 * or a NULL handle (no message, as every entry point), 12 (ENOMEM) when there was no
 * memory for the request, or the failing status code, with "Error code %d : %s" in the
 * last-error text (-986 for an answer that tells no size of the object). The stored size
 * comes from the answer's Content-Range, or from the whole object's length when the
 * service ignores the range; an empty object (the 416 of a range past its end) has size
 * 0, and the tag and time that answer gives, usually none. An object shorter than a header, or whose header is damaged (a container's magic
 * with an unknown version or method, or a length past VREL_MAX_FILE_SIZE), is
 * VREL_METHOD_NOT_CONTAINER. With VREL_RETRY_SIZE at 0 or less it returns 0 at once, the
 * record zeroed, like every network operation at that setting. */
int32_t vrelStatFile(OssFileSystem *fs, const char *key, VrelFileStat *stat) VREL_NOEXCEPT;

/* Stores an empty file under key: the 8-byte stored container of length 0, which every
 * reader of this library reads as an empty file, with the attempts and results of
 * vrelFlush (0, 22 for a NULL handle or key, 12, or the status code). vrelFlush of a file
 * with nothing written still sends nothing; this is the way to store a 0-byte file. */
int32_t vrelStoreEmptyFile(OssFileSystem *fs, const char *key) VREL_NOEXCEPT;

/* ------------------------------------------------------------------------------ */
/* Additions: an error text per thread, discarding a file unstored                 */
/* ------------------------------------------------------------------------------ */

/* The calling thread's own last-error text: the same text as VREL_ERROR_MSG, kept where
 * only this thread reads it, with the same 2048-byte bound and cut. Never NULL; empty
 * until the thread's first message and after every reset on this thread.
 *   - Every message the library records (through vrelSetError, by any call on this
 *     thread) goes to both texts, and every reset (vrelResetError, vrelSetError(NULL),
 *     and the reset with which every entry point given a handle begins) empties both.
 *     Other threads' calls never touch this thread's text, while VREL_ERROR_MSG, as
 *     before, holds the text of whichever call wrote or cleared it last in the process.
 *   - So a call on this thread that succeeds empties this thread's text and (as the
 *     entry point's reset always did) the process-wide one, whichever thread wrote that;
 *     another thread's text keeps its failure.
 *   - A caller that writes VREL_ERROR_MSG itself changes only that text; the thread's
 *     is not affected.
 *   - The text lives in the thread's own storage, which the C library provides with the
 *     thread (for a library loaded with dlopen, at the thread's first use, ending the
 *     process if it has no memory for it): nothing is obtained through VREL_ALLOC, a
 *     thread's first use cannot fail silently, and nothing is left to release when the
 *     thread ends. The pointer is
 *     valid until the calling thread ends and must not be handed to another thread.
 * With it, threads that each use file systems of their own can call at once and tell
 * their own failures apart. */
const char *vrelGetThreadLastError(void) VREL_NOEXCEPT;

/* Releases a file handle, read or write mode, without storing anything: no request is
 * made, whatever the retry settings, and the bytes written since the last successful
 * flush are dropped; the object on the service stays as it was. The handle is gone and
 * no longer counts as open, so vrelCloseFS can then close its file system. A write
 * file's buffer stays with its file system for the next file, as on vrelCloseFile.
 * Returns 0, or 22 for a NULL handle (no message, as every entry point). */
int32_t vrelDiscardFile(OssFile *file) VREL_NOEXCEPT;

/* What a call leaves in the last-error texts. Every entry point given a handle clears
 * both texts first; a call that fails leaves its message. A network operation whose
 * attempt failed with a transient code and is tried again starts the next attempt with
 * both texts cleared, so the call leaves its last attempt's outcome alone: a call that
 * succeeds after retried failures leaves an empty text, like one that succeeds at once
 * (an empty listing after a retried 503 is an empty listing with an empty text), and a
 * call that still fails leaves its last attempt's message. This holds for vrelFlush,
 * vrelCloseFile, vrelRead, vrelCreateDirectory, vrelExists, vrelDelete,
 * vrelListDirectory, vrelObjectSize, vrelFileCopy, vrelCopy (for each object),
 * vrelStatFile and vrelStoreEmptyFile, and for their backend functions called directly
 * (a first attempt that succeeds leaves the text as it found it; a retry clears it).
 * Results that callers tell apart by the text stay as they were:
 *   - vrelOpenFileEx with check_exists returns NULL with an empty text for an absent
 *     object (vrelExists answered 0, also after retried failures) and with the
 *     message when the question failed;
 *   - vrelExists answers 0 for an absent object (a 404) with an empty text;
 *   - vrelCopy returns 0 with the listing's message when the listing of the source
 *     failed (nothing was copied), and 0 with an empty text when it stopped because
 *     VREL_RETRY_SIZE dropped to 0 or less;
 *   - vrelRead returns 0 with "Invalid storage file by vrel" for an empty object at
 *     offset 0 (no file written through a handle is empty). */

/* ------------------------------------------------------------------------------ */
/* Additions: listing one level of a directory                                     */
/* ------------------------------------------------------------------------------ */

/* The kind of a one-level listing entry. */
#define VREL_ENTRY_OBJECT 0    /* an object directly under the prefix */
#define VREL_ENTRY_DIRECTORY 1 /* a subdirectory: every key below it, rolled into one */

/* One entry of a one-level listing. kind is always set; the other fields only as the
 * flags ask (VREL_LIST_NAME, VREL_LIST_OWNER, VREL_LIST_SIZE, VREL_LIST_MTIME), else
 * NULL or 0. A directory has no owner, size or time of its own: they stay NULL and 0. */
typedef struct VrelDirEntry {
    char *name;    /* an object's full key; a directory's prefix up to and including its
                      "/" (as "d/sub/" under "d/"); NULL without VREL_LIST_NAME */
    char *owner;   /* an object owner's display name, or NULL */
    int64_t size;  /* an object's bytes, all 64 bits of them */
    int64_t mtime; /* an object's last-modified time in seconds since the epoch; 0 when
                      the listing gives none or one that cannot be read */
    int32_t kind;  /* VREL_ENTRY_OBJECT or VREL_ENTRY_DIRECTORY */
} VrelDirEntry;

/* Lists one level under prefix: the objects whose keys continue the prefix without a
 * further "/", and the subdirectories, each once, however many keys lie below it (the
 * listing's delimiter "/" and its common prefixes). Entries come in the listing's
 * order: objects and directories merged in byte order of their names, as the service
 * sorts them. The prefix is used as given: "d/" lists the level inside d/, while "d"
 * lists the keys and directories of the top level that begin with d ("d", "da", "d/",
 * "dx/").
 *   - The directory's own marker (the key "d/" when listing "d/") is the directory
 *     being listed, not an entry in it, and is left out; so is any key holding a NUL
 *     byte, as in every listing. An empty directory lists as empty.
 *   - *count, flags and results as ossListDirectoryEx: *count holds the maximum wanted
 *     (0 or less: no maximum) and receives the number of entries returned; each request
 *     asks for at most 999 entries, objects and directories counted together, and a
 *     listing with a maximum never asks for more than it still needs. NULL with *count 0
 *     for an empty level, or for a failure ("Error code %d : %s", or "Invalid Argument."
 *     for a NULL prefix or count); the last-error text tells them apart. Attempts and
 *     texts as for vrelListDirectory (above: a success after retried failures leaves an
 *     empty text): a failed page starts the listing over from its first page. Release
 *     the array with vrelFreeDirEntries. */
VrelDirEntry *vrelListLevel(OssFileSystem *fs, const char *prefix, int32_t *count, int32_t flags) VREL_NOEXCEPT;
/* One page of vrelListLevel, from after marker on (NULL or "": from the first entry), so
 * that a directory of any size can be walked in bounded memory: call again with the
 * marker received until it comes back NULL. *count holds the most entries wanted on this
 * page (0 or less, or above 999: 999) and receives the number returned.
 *   - *next_marker (which must not be NULL) receives where the next page starts, a text
 *     released by the caller with VREL_FREE, or NULL when the level holds nothing after
 *     this page, or on a failure. It is set to NULL first, whatever follows.
 *   - One request per call as a rule: NULL with *count 0 and *next_marker NULL is the
 *     end of the level (or a failure, which the last-error text tells). A page of only
 *     entries that are left out (the directory's own marker, keys holding a NUL byte),
 *     or one whose marker holds a NUL byte, which no C text carries, is followed by the
 *     next within the same call, so a marker handed out is always a C text that
 *     continues the walk and a page handed out with a marker is never empty.
 *   - Attempts as for vrelListLevel, each asking this page again; a marker that names
 *     no entry simply starts after it, in byte order. */
VrelDirEntry *vrelListLevelPage(OssFileSystem *fs, const char *prefix, const char *marker, int32_t *count,
                                int32_t flags, char **next_marker) VREL_NOEXCEPT;
/* Releases an array of vrelListLevel or vrelListLevelPage and its texts; NULL does
 * nothing. */
void vrelFreeDirEntries(VrelDirEntry *array, int32_t count) VREL_NOEXCEPT;

/* ------------------------------------------------------------------------------ */
/* Additions: reading at an offset of one version, and user metadata              */
/* ------------------------------------------------------------------------------ */

/* Results of vrelReadAt of their own (errno values, apart from every HTTP status):
 * the object is a compressed container, which decodes only whole (EOPNOTSUPP); the
 * object is no stored container this library can read at an offset: not a container,
 * or a stored one that ends before the length its header declares (EBADMSG). */
#define VREL_READ_COMPRESSED 95
#define VREL_READ_DAMAGED 74
/* vrelReadAt, vrelFileEtag and vrelStatFileEx leave the last-error texts as the network
 * operations above do: empty after a success, retried failures included. */

/* Reads bytes [offset, offset + capacity) of the file opened for reading, cut at the
 * length its container's header declares, into destination; *delivered receives the
 * count (0 when offset is at or past that length, with no request). A call is one
 * ranged request of exactly the bytes it delivers (file byte o is object byte o + 8).
 *   - The handle keeps to one version of the object: its first request learns the
 *     object's ETag (and its header), and every later request of the handle sends
 *     "If-Match" with it. An object replaced since then fails the read with 412 and
 *     "Error code 412 : ...", which is not tried again; no byte of another version is
 *     delivered. Without an ETag in the first answer, nothing is pinned. The first
 *     request is a read's own when offset is 0 (its range starts with the header);
 *     otherwise the handle's first call asks for the 8-byte header first, one request
 *     more. Later calls need no header request, at any offset, in any order.
 *   - It decides by the object's method, never by the file system's compression
 *     setting: a compressed container returns VREL_READ_COMPRESSED with "A compressed
 *     file (method N) cannot be read at an offset; read it whole with vrelRead" (a new
 *     handle's vrelRead decodes it whole, with a capacity that holds the file).
 *   - An object that is no container returns VREL_READ_DAMAGED with "Invalid storage
 *     file by vrel"; a stored object shorter than its header declares returns
 *     VREL_READ_DAMAGED with "Stored object ends early: its header declares N bytes,
 *     it holds M", as vrelRead says it.
 *   - Returns 0 on success; 22 for a NULL file, destination or delivered, a capacity
 *     of 0 or a file opened for writing ("File is not open for read."); 12 when there
 *     was no memory for the request; else the failing status code (404 for an absent
 *     object, 412 for a replaced one, a negative transport code) with "Error code %d :
 *     %s". Attempts as for the other network operations; with VREL_RETRY_SIZE at 0 or
 *     less it returns 0 at once with *delivered 0 and sends nothing.
 *   - *delivered is 0 after every failure; the answer is received straight into
 *     destination, so a failed call may have written into its first capacity bytes.
 *   - It leaves the position of vrelRead as it is; both may be used on one handle, and
 *     a vrelRead after the handle learned its version sends "If-Match" with it too. */
int32_t vrelReadAt(OssFile *file, uint64_t offset, void *destination, uint32_t capacity,
                   uint32_t *delivered) VREL_NOEXCEPT;

/* Copies the version (the ETag, as the service sent it, quotes included) of the object
 * a file opened for reading keeps to into etag, NUL-terminated; room VREL_ETAG_SIZE
 * holds any tag vrelStatFile reports. Two opens of one key that copy different texts
 * read different versions. A handle that has sent no request yet learns its version
 * first, with the header request vrelReadAt makes, to which it then keeps; an empty
 * text means the service gave no ETag. Returns 0, 22 for a NULL file or etag, a file
 * opened for writing, or a room too small for the tag ("The ETag (N bytes) does not fit
 * in R bytes", etag then empty), or the results of that request as vrelReadAt gives
 * them (an object that is no container still has a version). With VREL_RETRY_SIZE at 0
 * or less nothing is sent: a handle that knows no version yet gives 0 and an empty text. */
int32_t vrelFileEtag(OssFile *file, char *etag, size_t room) VREL_NOEXCEPT;

/* User metadata: small named texts stored with an object by the same request that
 * stores it (as "x-oss-meta-NAME: VALUE"), kept by the service's copies (vrelFileCopy,
 * vrelCopy) and told back by vrelStatFileEx. The library reads none of them; the names
 * below name the common items, for programs that share them; each value a decimal number. */
#define VREL_META_MTIME "mtime-ns"  /* the source's modification time, ns since the epoch */
#define VREL_META_MODE "mode"       /* the source's mode bits (st_mode & 07777) */
#define VREL_META_LENGTH "length"   /* the file's decoded length in bytes */
#define VREL_META_CRC64 "crc64"     /* the CRC-64 (ECMA-182, as the service's) of the file's bytes */
/* The most bytes all user metadata of an object may take, names and values together,
 * the "author" item every stored file carries ("author" + "oss", 9 bytes) included. */
#define VREL_METADATA_LIMIT 8192

/* Gives a file opened for writing a metadata item that every later flush (and the
 * close) stores with the object; nothing is sent now. name is ASCII letters, digits and
 * '-', compared without case and stored lower-case; an item of the same name is
 * replaced, and an empty value removes it. value is printable ASCII (0x20 to 0x7e)
 * without a space at either end, so it comes back exactly as given. Returns 0, or 22
 * with the reason in the last-error text, the handle's items as they were: a NULL
 * argument, a file opened for reading ("File is not open for write."), a name that is
 * empty, has another character or is "author" (the library's own item), a value with
 * another character, or items that would pass VREL_METADATA_LIMIT. */
int32_t vrelSetFileMetadata(OssFile *file, const char *name, const char *value) VREL_NOEXCEPT;

/* One user metadata item as vrelStatFileEx tells it: name lower-case, without the
 * "x-oss-meta-" prefix; value as the service sent it. */
typedef struct VrelMetadataItem {
    char *name;
    char *value;
} VrelMetadataItem;

/* What vrelStatFileEx tells: vrelStatFile's record, the whole object's CRC-64 and its
 * user metadata, all from one answer of one version of the object. */
typedef struct VrelFileStatEx {
    VrelFileStat stat;          /* as vrelStatFile fills it */
    int32_t has_crc64;          /* 1 when the answer gave the object's x-oss-hash-crc64ecma */
    uint64_t crc64;             /* the CRC-64 of the whole stored object; 0 without one */
    int32_t metadata_count;     /* items at metadata */
    VrelMetadataItem *metadata; /* sorted by name, or NULL when there are none; owned by
                                   the record, released with vrelFreeFileStatEx */
} VrelFileStatEx;

/* vrelStatFile that also fills the CRC-64 and the user metadata (the "author" item
 * included) from the same one ranged request; results, attempts, messages and the
 * zeroed record of every failure as vrelStatFile's, and 12 when there was no memory to
 * copy the metadata. The items and their texts are one block obtained through
 * VREL_ALLOC: release it with vrelFreeFileStatEx (the record itself stays the caller's).
 * The record is zeroed first, so release a filled one before passing it again. */
int32_t vrelStatFileEx(OssFileSystem *fs, const char *key, VrelFileStatEx *stat) VREL_NOEXCEPT;
/* Releases the metadata of a record vrelStatFileEx filled, through VREL_FREE, and sets
 * metadata to NULL and metadata_count to 0; NULL, or a record without metadata, does
 * nothing. */
void vrelFreeFileStatEx(VrelFileStatEx *stat) VREL_NOEXCEPT;

/* ------------------------------------------------------------------------------ */
/* Additions: keys that no listing can name                                        */
/* ------------------------------------------------------------------------------ */

/* Every listing leaves out the keys that hold a NUL byte: a C caller would read such a
 * key cut short and act on another object. Anyone who can write to the bucket can store
 * one, and no call here can name, read, copy or delete it, so a delete or copy by prefix
 * goes on without it. This call tells a caller that such keys are there, without
 * handing out any of them.
 *
 * Counts the keys under prefix (used as given, as by vrelObjectSize) that hold a NUL
 * byte; *count receives the number, 0 when there are none. It lists the prefix page by
 * page as vrelObjectSize does, with the same requests, attempts and messages: a failed
 * page starts the count over from the first. Returns 0 on success; 22 for a NULL fs,
 * prefix or count ("Invalid Argument." for the latter two); 12 (ENOMEM) when there was
 * no memory for the request; else the failing status code with "Error code %d : %s".
 * *count is 0 after every failure. With VREL_RETRY_SIZE at 0 or less nothing is sent:
 * it returns 0 with *count 0. */
int32_t vrelCountUnnamedKeys(OssFileSystem *fs, const char *prefix, int64_t *count) VREL_NOEXCEPT;

/* ------------------------------------------------------------------------------ */
/* Backend functions, exported under their own names                               */
/* ------------------------------------------------------------------------------ */

typedef struct oss_request_options_s oss_request_options_t;

OssFileSystem *ossCreateFS(const char *endpoint, const char *access_key_id,
                           const char *access_key_secret, const char *bucket,
                           const char *security_token) VREL_NOEXCEPT;
int32_t ossCloseFS(OssFileSystem *fs) VREL_NOEXCEPT;
int32_t ossSetCompressType(OssFileSystem *fs, int32_t type, int32_t level) VREL_NOEXCEPT;
int32_t ossInitPool(OssFileSystem *fs) VREL_NOEXCEPT;
void ossClosePool(OssFileSystem *fs) VREL_NOEXCEPT;
oss_request_options_t *ossInitOption(OssFileSystem *fs) VREL_NOEXCEPT;

OssFile *ossOpenFile(OssFileSystem *fs, const char *key, int32_t flags, int32_t check_exists) VREL_NOEXCEPT;
int32_t ossWrite(OssFile *file, const void *source, uint32_t count) VREL_NOEXCEPT;
int32_t ossFlush(OssFile *file) VREL_NOEXCEPT;
int32_t ossCloseFile(OssFile *file) VREL_NOEXCEPT;
int32_t ossRead(OssFile *file, void *destination, uint32_t capacity) VREL_NOEXCEPT;

int32_t ossCreateDirectory(OssFileSystem *fs, const char *key) VREL_NOEXCEPT;
int32_t ossExists(OssFileSystem *fs, const char *key) VREL_NOEXCEPT;
int32_t ossDelete(OssFileSystem *fs, const char *key, int32_t by_prefix) VREL_NOEXCEPT;
int32_t _ossDelete(OssFileSystem *fs, const char *key, int32_t by_prefix, int32_t *status) VREL_NOEXCEPT;

VrelFileInfo *ossListDirectoryEx(OssFileSystem *fs, const char *prefix, int32_t *count,
                                 int32_t flags) VREL_NOEXCEPT;
VrelFileInfo *ossListDirectory(OssFileSystem *fs, const char *prefix, int32_t *count) VREL_NOEXCEPT;
int64_t ossObjectSize(OssFileSystem *fs, const char *prefix, int32_t *count) VREL_NOEXCEPT;

int32_t _ossCopy(OssFileSystem *src, const char *src_key, OssFileSystem *dst,
                 const char *dst_key, int32_t *status) VREL_NOEXCEPT;
int32_t ossFileCopy(OssFileSystem *src, const char *src_key, OssFileSystem *dst,
                    const char *dst_key) VREL_NOEXCEPT;
int32_t ossCopy(OssFileSystem *src, const char *src_prefix, OssFileSystem *dst,
                const char *dst_prefix, VrelProgressFn progress) VREL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VREL_H */
