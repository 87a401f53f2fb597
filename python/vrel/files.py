"""The file objects of FileSystem.open: raw io objects over one library file handle, and
File, the buffered file around one that open() returns.

A reader knows the file from one vrelStatFile: its method, its version (ETag) and the
length its header declares, which its payload must be able to hold (a header that claims
more is refused at open, before any memory is taken for it). A stored file is read in
pieces straight into the caller's memory, each piece one vrelReadAt at the position, so
a seek costs no request; every piece is of the version the file was opened on (the
handle keeps to its first answer's, which must be the stat's), and a file replaced since
raises, never mixes versions. A compressed one decodes only whole, so it goes straight into
the caller's memory when the first read has room for all of it, and otherwise into a
buffer of its length that later reads are served from. A read that ends before the declared length is an error, never
the end of the file.

A writer hands its bytes to the library, which keeps them in memory; they are stored,
compressed as the file system says, when the writer is closed. flush() stores nothing:
the library's flush stores what was written since the last one as the object's whole
content, so flushing half a file would lose its first half. A writer left by an
exception (a with block that raises) is discarded: nothing is stored.
"""
import ctypes
import io

from . import _library as lib
from .keys import key_bytes

# The most one vrelRead or vrelWrite is given: within the library's 32-bit counts.
_LARGEST_CALL = 1 << 30
# A reader's buffer for small reads; a read of this much or more goes straight through.
READ_BUFFER = 4 << 20
WRITE_BUFFER = 1 << 20


def _address(view):
    """The address of a writable, contiguous byte view, without copying it."""
    return ctypes.addressof((ctypes.c_char * len(view)).from_buffer(view))


# The most one payload byte decodes to, per method, as the library's decoders bound it:
# a stored payload holds the file itself, an LZ4 block expands at most 255 times, and a
# Zstandard block of at most 128 KiB takes a 3-byte header and at least one byte.
_EXPANSION = {lib.COMPRESS_NONE: 1, lib.COMPRESS_LZ4: 255, lib.COMPRESS_ZSTD: (128 << 10) // 4}


def _check_open(file):
    if file.closed:
        raise ValueError(f"I/O operation on closed file {file.name!r}")


class Reader(io.RawIOBase):
    def __init__(self, fs, key, stat):
        super().__init__()
        self.name, self.mode = key, "rb"
        self._fs, self._stat = fs, stat
        self._compressed = stat.method in (lib.COMPRESS_LZ4, lib.COMPRESS_ZSTD)
        self._position = 0
        self._decoded = None
        self._handle = None
        self._read_at = "vrelReadAt" in fs._lib.additions and "vrelFileEtag" in fs._lib.additions
        self._version_checked = False
        self._check_length()
        self._open_handle()

    def _check_length(self):
        """Refuses a header that declares more than the payload can hold, with the
        library's own words for it."""
        payload = max(0, self._stat.stored_size - lib.CONTAINER_HEADER_SIZE)
        length = self._stat.length
        if length <= _EXPANSION[self._stat.method] * payload:
            return
        text = (f"Stored object ends early: its header declares {length} bytes, it holds {payload}"
                if self._stat.method == lib.COMPRESS_NONE else
                f"Corrupt storage file by vrel: payload does not decode to {length} bytes")
        raise self._fs._failure(None, text, self.name)

    def _open_handle(self):
        with self._fs._lock:
            handle = self._fs._lib.vrelOpenFileEx(self._fs._handle_for_call(), key_bytes(self.name), 0, 0)
            if not handle:
                raise self._fs._failure(None, self._fs._lib.last_error(), self.name)
        self._handle = handle

    def _close_handle(self):
        handle, self._handle = self._handle, None
        if handle:
            with self._fs._lock:
                self._fs._lib.vrelCloseFile(handle)

    @property
    def size(self):
        """The file's length, as its header declares it."""
        return self._stat.length

    def readable(self):
        return True

    def seekable(self):
        return True

    def tell(self):
        _check_open(self)
        return self._position

    def _library_read(self, address, capacity):
        """One vrelRead; the bytes delivered, an error for -1 or for a stored file whose
        read delivers nothing before its declared length."""
        with self._fs._lock:
            got = self._fs._lib.vrelRead(self._handle, address, capacity)
            text = self._fs._lib.last_error() if got <= 0 else ""
        if got < 0 or (got == 0 and capacity > 0):
            raise self._fs._failure(None, text or f"the object ends at {self._position} of "
                                    f"{self._stat.length} bytes", self.name)
        return got

    def _library_read_at(self, destination):
        """One vrelReadAt at the position; the bytes delivered, an error for a failure or
        for a version other than the one the file was opened on."""
        result, delivered, text = self._fs._read_at(self._handle, self._position, destination)
        if result != 0:
            raise self._fs._failure(result, text, self.name)
        if not self._version_checked:
            self._check_version()
        if delivered == 0:
            raise self._fs._failure(None, f"the object ends at {self._position} of {self._stat.length} bytes",
                                    self.name)
        return delivered

    def _check_version(self):
        """The handle's version (learnt by its first read, no request) against the stat's."""
        etag = ctypes.create_string_buffer(lib.ETAG_SIZE)
        with self._fs._lock:
            known = self._fs._lib.vrelFileEtag(self._handle, etag, lib.ETAG_SIZE) == 0
        if known and etag.value and self._stat.etag and etag.value != self._stat.etag:
            raise self._fs._failure(412, "the object was replaced since the file was opened", self.name)
        self._version_checked = True

    def _decode_whole(self, view):
        got = self._library_read(_address(view), len(view))
        if got != self._stat.length:
            raise self._fs._failure(None, f"decoded {got} of {self._stat.length} bytes", self.name)

    def _decoded_bytes(self):
        if self._decoded is None:
            self._decoded = bytearray(self._stat.length)
            if self._stat.length:
                self._decode_whole(memoryview(self._decoded))
        return self._decoded

    def readinto(self, buffer):
        _check_open(self)
        view = memoryview(buffer).cast("B")
        remaining = max(0, self._stat.length - self._position)
        count = min(len(view), remaining)
        if count == 0:
            return 0
        if self._compressed:
            if self._decoded is None and self._position == 0 and len(view) >= remaining:
                self._decode_whole(view[:remaining])
            else:
                decoded = self._decoded_bytes()
                view[:count] = decoded[self._position:self._position + count]
        elif self._read_at:
            count = self._library_read_at(view[:min(count, _LARGEST_CALL)])
        else:
            count = self._library_read(_address(view[:count]), min(count, _LARGEST_CALL))
        self._position += count
        return count

    def readall(self):
        _check_open(self)
        # Read into the writable view a BytesIO gives of its own memory. It holds the bytes
        # it was made with as that memory when nothing else refers to them, and hands them
        # back once no view is left: filled in place, no copy (an interpreter that copies
        # is as correct, only slower).
        length = max(0, self._stat.length - self._position)
        whole = io.BytesIO(bytes(length))
        with whole.getbuffer() as view:
            done = 0
            while done < length:
                done += self.readinto(view[done:])
        return whole.getvalue()

    def seek(self, offset, whence=io.SEEK_SET):
        _check_open(self)
        start = {io.SEEK_SET: 0, io.SEEK_CUR: self._position, io.SEEK_END: self._stat.length}[whence]
        target = start + offset
        if target < 0:
            raise ValueError(f"negative seek position {target}")
        if self._compressed or self._read_at:
            # Read at the position (or decoded whole) by the next read that needs it.
            self._position = target
            return target
        if target < self._position:
            # A stored file is read forwards only: read again from its start.
            self._close_handle()
            self._open_handle()
            self._position = 0
        scratch = memoryview(bytearray(min(READ_BUFFER, max(1, target - self._position))))
        while self._position < min(target, self._stat.length):
            self.readinto(scratch[:min(target, self._stat.length) - self._position])
        self._position = target
        return target

    def close(self):
        if not self.closed:
            try:
                self._close_handle()
            finally:
                self._fs._forget(self)
                super().close()


class Writer(io.RawIOBase):
    def __init__(self, fs, key):
        super().__init__()
        self.name, self.mode = key, "wb"
        self._fs, self._written = fs, 0
        with self._fs._lock:
            handle = fs._lib.vrelOpenFileEx(fs._handle_for_call(), key_bytes(key), lib.WRITE_FLAGS, 0)
            if not handle:
                raise fs._failure(None, fs._lib.last_error(), key)
        self._handle = handle

    def writable(self):
        return True

    def tell(self):
        _check_open(self)
        return self._written

    def write(self, data):
        _check_open(self)
        view = memoryview(data).cast("B")
        for start in range(0, len(view), _LARGEST_CALL):
            piece = view[start:start + _LARGEST_CALL]
            # ctypes passes a bytes object's own memory; other read-only views are copied.
            source = piece.obj if isinstance(piece.obj, bytes) and len(piece) == len(piece.obj) else (
                bytes(piece) if piece.readonly else _address(piece))
            with self._fs._lock:
                if self._fs._lib.vrelWrite(self._handle, source, len(piece)) < 0:
                    raise self._fs._failure(None, self._fs._lib.last_error(), self.name)
            self._written += len(piece)
        return len(view)

    def flush(self):
        _check_open(self)

    def close(self):
        self._finish(store=True)

    def discard(self):
        """Closes the file and stores nothing."""
        self._finish(store=False)

    def _finish(self, store):
        if self.closed:
            return
        handle, self._handle = self._handle, None
        try:
            if store:
                self._fs._store(handle, self.name, self._written == 0)
            else:
                self._fs._drop(handle)
        finally:
            self._fs._forget(self)
            super().close()


class File(io.BufferedIOBase):
    """The file open() returns: a buffered reader or writer over a raw one, with what
    fsspec's own buffered files offer (size of a reader, tell, seek of a reader, a fileno
    that raises io.UnsupportedOperation). It is no io.BufferedReader or
    io.BufferedWriter: numpy takes those for operating-system files and asks for their
    fileno. Leaving a with block by an exception discards a written file."""

    def __init__(self, raw):
        super().__init__()
        self.raw = raw
        self._buffer = (io.BufferedWriter(raw, WRITE_BUFFER) if isinstance(raw, Writer) else
                        io.BufferedReader(raw, max(1, min(READ_BUFFER, raw._stat.length))))

    def __repr__(self):
        return f"<vrel.File {self.name!r} mode={self.mode!r}>"

    name = property(lambda self: self.raw.name)
    mode = property(lambda self: self.raw.mode)
    closed = property(lambda self: self.raw.closed)

    @property
    def size(self):
        """A reader's file length, as its header declares it."""
        return self.raw.size

    def readable(self):
        return self._buffer.readable()

    def writable(self):
        return self._buffer.writable()

    def seekable(self):
        return self._buffer.seekable()

    def read(self, size=-1):
        return self._buffer.read(size)

    def read1(self, size=-1):
        return self._buffer.read1(size)

    def readinto(self, buffer):
        return self._buffer.readinto(buffer)

    def readinto1(self, buffer):
        return self._buffer.readinto1(buffer)

    def readline(self, size=-1):
        return self._buffer.readline(size)

    def peek(self, size=0):
        return self._buffer.peek(size)

    def write(self, data):
        return self._buffer.write(data)

    def flush(self):
        if not self.closed:
            self._buffer.flush()

    def tell(self):
        return self._buffer.tell()

    def seek(self, offset, whence=io.SEEK_SET):
        # A written file grows at its end only: its seek raises io.UnsupportedOperation,
        # which tells zipfile and the like to write it as a stream.
        return self._buffer.seek(offset, whence)

    def close(self):
        if not self.closed:
            self._buffer.close()

    def discard(self):
        """Closes a file being written without storing it."""
        if not self.closed:
            self.raw.discard()
            self._buffer.close()

    def __exit__(self, kind, value, traceback):
        if kind is not None and isinstance(self.raw, Writer):
            self.discard()
        else:
            self.close()



class Text(io.TextIOWrapper):
    """Text over a File; a with block that ends by an exception discards a written file."""

    def __exit__(self, kind, value, traceback):
        if kind is not None and self.writable():
            self.buffer.discard()
        self.close()
