"""The file objects of FileSystem.open: raw io objects over one library file handle.

A reader knows the file from one vrelStatFile: its method and the length its header
declares. A stored file is read in pieces straight into the caller's memory; a
compressed one decodes only whole, so it goes straight into the caller's memory when the
first read has room for all of it, and otherwise into a buffer of its length that later
reads are served from. A read that ends before the declared length is an error, never
the end of the file.

A writer hands its bytes to the library, which keeps them in memory; they are stored,
compressed as the file system says, when the writer is closed. flush() stores nothing:
the library's flush stores what was written since the last one as the object's whole
content, so flushing half a file would lose its first half.
"""
import ctypes
import io

from . import _library as lib
from .errors import failure

# The most one vrelRead or vrelWrite is given: within the library's 32-bit counts.
_LARGEST_CALL = 1 << 30
# A reader's buffer for small reads; a read of this much or more goes straight through.
READ_BUFFER = 4 << 20
WRITE_BUFFER = 1 << 20


def _address(view):
    """The address of a writable, contiguous byte view, without copying it."""
    return ctypes.addressof((ctypes.c_char * len(view)).from_buffer(view))


def _unfilled_bytes(length):
    """A new bytes object of length bytes and a writable view of its memory, so that
    read() hands back the bytes the library wrote without copying them. A bytes object
    nobody else has seen yet may be filled in place (CPython's own readers do so); it is
    only returned once full."""
    if length == 0 or not hasattr(ctypes, "pythonapi"):
        whole = bytearray(length)
        return whole, memoryview(whole)
    whole = _new_bytes(None, length)
    return whole, memoryview((ctypes.c_ubyte * length).from_address(_bytes_memory(whole))).cast("B")


if hasattr(ctypes, "pythonapi"):
    _new_bytes = ctypes.pythonapi.PyBytes_FromStringAndSize
    _new_bytes.restype, _new_bytes.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_ssize_t]
    _bytes_memory = ctypes.pythonapi.PyBytes_AsString
    _bytes_memory.restype, _bytes_memory.argtypes = ctypes.c_void_p, [ctypes.py_object]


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
        self._open_handle()

    def _open_handle(self):
        with lib.CALL_LOCK:
            handle = self._fs._lib.vrelOpenFileEx(self._fs._handle_for_call(), self.name.encode(), 0, 0)
            if not handle:
                raise failure(None, self._fs._lib.last_error(), self.name)
        self._handle = handle

    def _close_handle(self):
        handle, self._handle = self._handle, None
        if handle:
            with lib.CALL_LOCK:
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
        with lib.CALL_LOCK:
            got = self._fs._lib.vrelRead(self._handle, address, capacity)
            text = self._fs._lib.last_error() if got <= 0 else ""
        if got < 0 or (got == 0 and capacity > 0):
            raise failure(None, text or f"the object ends at {self._position} of "
                          f"{self._stat.length} bytes", self.name)
        return got

    def _decode_whole(self, view):
        got = self._library_read(_address(view), len(view))
        if got != self._stat.length:
            raise failure(None, f"decoded {got} of {self._stat.length} bytes", self.name)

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
        else:
            count = self._library_read(_address(view[:count]), min(count, _LARGEST_CALL))
        self._position += count
        return count

    def readall(self):
        _check_open(self)
        whole, view = _unfilled_bytes(max(0, self._stat.length - self._position))
        done = 0
        while done < len(whole):
            done += self.readinto(view[done:])
        view.release()
        return bytes(whole) if isinstance(whole, bytearray) else whole

    def seek(self, offset, whence=io.SEEK_SET):
        _check_open(self)
        start = {io.SEEK_SET: 0, io.SEEK_CUR: self._position, io.SEEK_END: self._stat.length}[whence]
        target = start + offset
        if target < 0:
            raise ValueError(f"negative seek position {target}")
        if self._compressed:
            self._decoded_bytes()
        elif target < self._position:
            # A stored file is read forwards only: read again from its start.
            self._close_handle()
            self._open_handle()
            self._position = 0
        if not self._compressed:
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
        with lib.CALL_LOCK:
            handle = fs._lib.vrelOpenFileEx(fs._handle_for_call(), key.encode(), lib.WRITE_FLAGS, 0)
            if not handle:
                raise failure(None, fs._lib.last_error(), key)
        self._handle = handle

    def writable(self):
        return True

    def write(self, data):
        _check_open(self)
        view = memoryview(data).cast("B")
        for start in range(0, len(view), _LARGEST_CALL):
            piece = view[start:start + _LARGEST_CALL]
            # ctypes passes a bytes object's own memory; other read-only views are copied.
            source = piece.obj if isinstance(piece.obj, bytes) and len(piece) == len(piece.obj) else (
                bytes(piece) if piece.readonly else _address(piece))
            with lib.CALL_LOCK:
                if self._fs._lib.vrelWrite(self._handle, source, len(piece)) < 0:
                    raise failure(None, self._fs._lib.last_error(), self.name)
            self._written += len(piece)
        return len(view)

    def flush(self):
        _check_open(self)

    def close(self):
        if self.closed:
            return
        handle, self._handle = self._handle, None
        try:
            self._fs._store(handle, self.name, self._written == 0)
        finally:
            self._fs._forget(self)
            super().close()


def buffered(raw):
    """The io object open() returns around a raw reader or writer."""
    if isinstance(raw, Writer):
        return io.BufferedWriter(raw, WRITE_BUFFER)
    return io.BufferedReader(raw, max(1, min(READ_BUFFER, raw._stat.length)))

