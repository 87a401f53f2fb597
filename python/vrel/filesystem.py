"""vrel.FileSystem: one bucket through one libvrel file system handle.

Every call runs under the file system's lock (its own, or the process's with a library
that has one error text only; see _library), so the handle serves one thread at a time
and each exception carries the last-error text of its own call. The
handle's own compression stays "stored", so that any stored file reads in pieces;
the file system's compression is set only around the flush of a written file.

Keys are str (see vrel.keys).
"""
import ctypes
import os
import threading
import weakref
from collections import namedtuple

from . import _library as lib
from . import settings
from .errors import Error, failure, status_in
from .files import File, Reader, Text, Writer
from .keys import key_bytes as _text, key_text

METHODS = {lib.COMPRESS_NONE: "none", lib.COMPRESS_LZ4: "lz4", lib.COMPRESS_ZSTD: "zstd",
           lib.METHOD_NOT_CONTAINER: None}

# What vrelStatFile tells: method is "none", "lz4", "zstd", or None for an object that is
# not a container of this library (a directory marker, say); length is the file's length
# as its header declares it, stored_size the object's size in the bucket; mtime in
# seconds since the epoch (0 when the service gave none).
Stat = namedtuple("Stat", "key method length stored_size mtime etag")
# One listing entry: size is the stored size (a directory: 0); mtime None when the
# library gives no listing times; a directory's name ends with "/".
Entry = namedtuple("Entry", "name size mtime is_directory")
Usage = namedtuple("Usage", "bytes objects")

# The file systems with locks of their own, for new ones in a forked child.
_with_own_locks = weakref.WeakSet()


def _new_locks_in_child():
    for fs in list(_with_own_locks):
        fs._own_lock = threading.RLock()


os.register_at_fork(after_in_child=_new_locks_in_child)


# The most one ranged request of read_range asks for; the first when the range runs to
# the end of a file whose length it does not know.
RANGE_PIECE, FIRST_PIECE = 16 << 20, 1 << 20
# The largest file read_bytes reads with one request and no stat.
SMALL_FILE = 64 << 10


def directory(key):
    """key as a directory prefix: "" for the whole bucket, else ending with one "/"."""
    return key if key == "" or key.endswith("/") else key + "/"


class FileSystem:
    """A bucket as a small file system. Settings left as None come from OSS_ENDPOINT,
    OSS_ACCESS_KEY_ID, OSS_ACCESS_KEY_SECRET, OSS_BUCKET and OSS_SESSION_TOKEN; compress
    is None, "none", "lz4", "zstd" or "zstd:LEVEL" and applies to files written later."""

    def __init__(self, endpoint=None, access_key_id=None, access_key_secret=None, bucket=None,
                 security_token=None, compress=None):
        self._handle = None
        self._own_lock = None
        self._open_files = set()
        self._bucket_seen = False
        self._compression = settings.compression(compress)
        given = settings.complete(dict(endpoint=endpoint, access_key_id=access_key_id,
                                       access_key_secret=access_key_secret, bucket=bucket,
                                       security_token=security_token))
        self.endpoint, self.bucket, self.access_key_id = given["endpoint"], given["bucket"], given["access_key_id"]
        self._lib = lib.library()
        arguments = [_text(given[name], name.replace("_", " ")) if given[name] is not None else None
                     for name in ("endpoint", "access_key_id", "access_key_secret", "security_token", "bucket")]
        with lib.CALL_LOCK:
            handle = self._lib.vrelCreateTokenOSSFS(*arguments)
            if not handle:
                text = self._lib.last_error()
                raise failure(status_in(text), text)
        self._handle = handle
        if self._lib.threads_apart:
            self._own_lock = threading.RLock()
            _with_own_locks.add(self)

    # ---- the handle ------------------------------------------------------------------

    def __repr__(self):
        state = "closed" if self._handle is None else "open"
        return (f"<vrel.FileSystem {state} endpoint={self.endpoint!r} bucket={self.bucket!r} "
                f"access_key_id={self.access_key_id!r}>")

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()

    def __del__(self):
        if getattr(self, "_handle", None) is not None and not self._open_files:
            self.close()

    @property
    def closed(self):
        return self._handle is None

    def close(self):
        """Closes the handle, once; an error while files of it are still open."""
        if self._handle is None:
            return
        if self._open_files:
            raise OSError(f"{len(self._open_files)} files of this file system are still open: "
                          f"{sorted(f.name for f in self._open_files)[:5]}")
        with self._lock, lib.CALL_LOCK:
            self._lib.vrelCloseFS(self._handle)
        self._handle = None

    @property
    def _lock(self):
        """The lock this file system's calls run under."""
        return self._own_lock or lib.CALL_LOCK

    def _handle_for_call(self):
        if self._handle is None:
            raise ValueError("operation on a closed vrel.FileSystem")
        return self._handle

    def _shown(self, key):
        """The name an exception gives the key: the bucket for the bucket itself."""
        return key or self.bucket

    def _failure(self, status, text, key):
        return failure(status, text, key, self._shown(key))

    def _confirm_bucket(self):
        """Raises when the bucket does not exist: a service answers a key of a missing
        bucket as absent. One listing, the first time an answer says absent; credentials
        that may read keys but not list them leave the answer as it was."""
        if self._bucket_seen:
            return
        try:
            self._list("", 1)
        except Error as failed:
            if failed.status == 404:
                raise
        self._bucket_seen = True

    def _absent(self, key):
        """The exception for an absent key of a bucket that exists."""
        self._confirm_bucket()
        return self._failure(404, "", key)

    def _call(self, name, key, *arguments):
        """Calls name(handle, key, *arguments), raising for any result but 0."""
        with self._lock:
            result = getattr(self._lib, name)(self._handle_for_call(), _text(key), *arguments)
            if result != 0:
                raise self._failure(result, self._lib.last_error(), key)

    def _forget(self, file):
        self._open_files.discard(file)

    def _drop(self, handle):
        """Releases a written file's handle storing nothing: vrelDiscardFile, or with a
        library without it (whose calls all run under the process's lock) a close with no
        attempts left, which sends no request."""
        with self._lock:
            if "vrelDiscardFile" in self._lib.additions:
                self._lib.vrelDiscardFile(handle)
                return
            attempts = self._lib.vrelSetRetryTimes(0)
            try:
                self._lib.vrelCloseFile(handle)
            finally:
                self._lib.vrelSetRetryTimes(attempts)

    def _store(self, handle, key, empty):
        """Closes a written file's handle, storing it with this file system's compression."""
        with self._lock:
            self._lib.vrelSetCompressType(self._handle, *self._compression)
            try:
                result = self._lib.vrelCloseFile(handle)
                if result == 0 and empty:
                    self._lib.need("vrelStoreEmptyFile", "storing an empty file")
                    result = self._lib.vrelStoreEmptyFile(self._handle, _text(key))
                if result != 0:
                    raise self._failure(result, self._lib.last_error(), key)
            finally:
                self._lib.vrelSetCompressType(self._handle, lib.COMPRESS_NONE, 0)

    @property
    def compress(self):
        return self._compression

    @compress.setter
    def compress(self, text):
        self._compression = settings.compression(text)

    # ---- files -----------------------------------------------------------------------

    def open(self, key, mode="rb", encoding=None, errors=None, newline=None):
        """A file object: "rb" or "wb" give a buffered vrel.files.File, "r" and "w" text
        over it. A written file is stored when it is closed, and not at all when a with
        block around it ends by an exception."""
        if mode not in ("rb", "wb", "r", "w", "rt", "wt"):
            raise ValueError(f"unsupported mode {mode!r}: give 'rb', 'wb', 'r' or 'w'")
        _text(key)
        self._handle_for_call()
        raw = Writer(self, key) if mode[0] == "w" else Reader(self, key, self._readable_stat(key))
        self._open_files.add(raw)
        file = File(raw)
        if "b" in mode:
            return file
        return Text(file, encoding=encoding or "utf-8", errors=errors, newline=newline)

    def _readable_stat(self, key):
        stat = self._stat_record(key, "reading a file")
        if stat.method == lib.METHOD_NOT_CONTAINER:
            if key.endswith("/") and stat.stored_size == 0:
                raise IsADirectoryError(21, "a directory marker, not a file", key)
            raise self._failure(None, "not a file stored by libvrel (no container header)", key)
        return stat

    def read_bytes(self, key):
        """The file key's bytes. A stored file of at most SMALL_FILE bytes is one ranged
        request; any other goes through open() (a stat, then its reads)."""
        if "vrelReadAt" in self._lib.additions:
            small = self._read_small(key)
            if small is not None:
                return small
        with self.open(key, "rb") as file:
            return file.read()

    def _read_small(self, key):
        """The bytes of the stored file key when it has at most SMALL_FILE bytes, from one
        vrelReadAt at 0; None for a larger one, a compressed one, or an object that is no
        stored container (open() reads the first two, and says what the last is)."""
        with self._lock:
            handle = self._lib.vrelOpenFileEx(self._handle_for_call(), _text(key), 0, 0)
            if not handle:
                raise self._failure(None, self._lib.last_error(), key)
            try:
                piece = bytearray(SMALL_FILE + 1)
                result, delivered, text = self._read_at(handle, 0, piece)
            finally:
                self._lib.vrelCloseFile(handle)
        if result == 404:
            raise self._absent(key)
        if result in (lib.READ_COMPRESSED, lib.READ_DAMAGED) or (result == 0 and delivered > SMALL_FILE):
            return None
        if result != 0:
            raise self._failure(result, text, key)
        return bytes(piece[:delivered])

    def _read_at(self, handle, offset, destination):
        """One vrelReadAt of the file handle at offset into destination (a writable
        buffer): (result, bytes delivered, the failure's text or "")."""
        delivered = ctypes.c_uint32(0)
        area = (ctypes.c_char * len(destination)).from_buffer(destination)
        with self._lock:
            result = self._lib.vrelReadAt(handle, offset, area, len(destination), ctypes.byref(delivered))
            return result, delivered.value, self._lib.last_error() if result != 0 else ""

    def read_range(self, key, start=0, end=None):
        """Bytes [start, end) of the file key (end None: to its end; neither negative).
        A stored file's range is one ranged request per RANGE_PIECE bytes (to the end of
        a file of unknown length: a first piece of FIRST_PIECE), after the header request
        that a first read past the file's start makes; a compressed file is read whole
        and cut."""
        if start < 0 or (end is not None and end < 0):
            raise ValueError(f"a range of non-negative offsets, not {start}, {end}")
        if "vrelReadAt" not in self._lib.additions:
            return self.read_bytes(key)[start:end]
        with self._lock:
            handle = self._lib.vrelOpenFileEx(self._handle_for_call(), _text(key), 0, 0)
            if not handle:
                raise self._failure(None, self._lib.last_error(), key)
        try:
            pieces, done = [], 0
            wanted = lib.MAX_FILE_SIZE if end is None else max(0, end - start)
            while done < wanted:
                piece = bytearray(min(wanted - done, RANGE_PIECE if end is not None or done else FIRST_PIECE))
                result, delivered, text = self._read_at(handle, start + done, piece)
                if result == lib.READ_COMPRESSED:
                    return self.read_bytes(key)[start:end]
                if result == 404:
                    raise self._absent(key)
                if result != 0:
                    raise self._failure(result, text, key)
                pieces.append(piece[:delivered] if delivered < len(piece) else piece)
                done += delivered
                if delivered < len(piece):
                    break
            return b"".join(pieces)
        finally:
            with self._lock:
                self._lib.vrelCloseFile(handle)

    def write_bytes(self, key, data):
        _text(key)
        writer = Writer(self, key)
        self._open_files.add(writer)
        try:
            writer.write(data)
        except BaseException:
            writer.discard()
            raise
        writer.close()

    # ---- what a key is ---------------------------------------------------------------

    def _stat_record(self, key, what):
        self._lib.need("vrelStatFile", what)
        record = lib.FileStat()
        self._call("vrelStatFile", key, ctypes.byref(record))
        if not record.exists:
            raise self._absent(key)
        return record

    def stat(self, key):
        """The Stat of key; FileNotFoundError when it is absent."""
        r = self._stat_record(key, "FileSystem.stat")
        return Stat(key, METHODS.get(r.method), r.length, r.stored_size, r.mtime,
                    r.etag.decode("ascii", "replace"))

    def exists(self, key):
        with self._lock:
            result = self._lib.vrelExists(self._handle_for_call(), _text(key))
            if result not in (0, 1):
                raise self._failure(result, self._lib.last_error(), key)
        if result == 0:
            self._confirm_bucket()
        return result == 1

    def isdir(self, key):
        """Whether anything (a marker included) is stored under the directory key."""
        return directory(key) == "" or bool(self._list(directory(key), 1))

    # ---- listing and sizes -----------------------------------------------------------

    def _list(self, prefix, most=0):
        """(name, stored size, mtime or None) of the keys beginning with prefix."""
        flags = lib.LIST_NAME | lib.LIST_SIZE | (lib.LIST_MTIME if self._lib.listing_times else 0)
        count = ctypes.c_int32(most)
        with self._lock:
            array = self._lib.ossListDirectoryEx(self._handle_for_call(), _text(prefix, "prefix"),
                                                 ctypes.byref(count), flags)
            text = self._lib.last_error() if not array else ""
        if not array and text:
            status = status_in(text)
            # A listing finds no key absent: its 404 is the bucket's.
            raise self._failure(status, text, "" if status == 404 else prefix)
        self._bucket_seen = True
        if not array:
            return []
        try:
            return [(key_text(ctypes.string_at(array[i].name)), array[i].size,
                     array[i].reserved if self._lib.listing_times else None) for i in range(count.value)]
        finally:
            self._lib.vrelFreeFileInfo(array, count.value)

    def ls(self, path="", recursive=False):
        """The entries of the directory path, sorted: its files and subdirectories, or
        with recursive every key below it (directory markers as directories)."""
        prefix = directory(path)
        entries = {}
        for name, size, mtime in self._list(prefix):
            rest = name[len(prefix):]
            if rest == "":
                continue
            cut = len(rest) if recursive else rest.find("/") + 1 or len(rest)
            child = prefix + rest[:cut]
            if child.endswith("/"):
                entries.setdefault(child, Entry(child, 0, mtime if child == name else None, True))
            else:
                entries[child] = Entry(child, size, mtime, False)
        return [entries[name] for name in sorted(entries)]

    def du(self, prefix=""):
        """Usage(bytes, objects): the stored size and number of the keys beginning with
        prefix (a plain prefix: "logs" also counts "logs2/x")."""
        count = ctypes.c_int32(0)
        with self._lock:
            total = self._lib.vrelObjectSize(self._handle_for_call(), _text(prefix, "prefix"), ctypes.byref(count))
            text = self._lib.last_error()
        # A failure gives 0 objects and a text; a text beside a count is a retried attempt's.
        if text and count.value == 0:
            raise self._failure(status_in(text), text, prefix)
        return Usage(total, count.value)

    # ---- changes ---------------------------------------------------------------------

    def mkdir(self, key):
        """Stores the directory marker key + "/"."""
        self._call("vrelCreateDirectory", key)

    def _require_under(self, prefix):
        if not self.isdir(prefix):
            raise self._failure(404, "nothing is stored under this prefix", prefix)

    def rm(self, key, recursive=False, missing_ok=False):
        """Deletes key, or with recursive every key under the directory key. An absent
        key (an empty directory) is FileNotFoundError unless missing_ok."""
        if recursive:
            prefix = directory(key)
            if prefix == "":
                raise ValueError("refusing to delete the whole bucket (an empty directory name)")
            if not missing_ok:
                self._require_under(prefix)
            self._call("vrelDelete", prefix, 1)
            return
        if not missing_ok and not self.exists(key):
            raise self._absent(key)
        self._call("vrelDelete", key, 0)

    def copy(self, source, destination, recursive=False, progress=None, into=None):
        """Copies source to destination inside the service, into the file system into
        (another bucket; this one by default). With recursive, every key under the
        directory source goes to the same relative key under destination (a copy that
        copies nothing raises: its listing failed, or found nothing), and
        progress(percent, total) is called after each; an exception it raises stops the
        copy before the next object and is raised again."""
        target = self if into is None else into
        if not recursive:
            self._copy_one(source, target, destination)
            return
        source, destination = directory(source), directory(destination)
        names = [name for name, _, _ in self._list(source)]
        if not names:
            self._confirm_bucket()
            raise self._failure(404, "nothing is stored under this prefix", source)
        for done, name in enumerate(names, 1):
            self._copy_one(name, target, destination + name[len(source):])
            if progress is not None:
                progress(done * 100 // len(names), len(names))

    def _copy_one(self, source, target, destination):
        """One vrelFileCopy, under the locks of both file systems (taken in one order, so
        that two copies between the same two cannot wait for each other)."""
        first, second = sorted((self, target), key=id)
        with first._lock, second._lock:
            result = self._lib.vrelFileCopy(self._handle_for_call(), _text(source),
                                            target._handle_for_call(), _text(destination))
            if result != 0:
                raise self._failure(result, self._lib.last_error(), source)
