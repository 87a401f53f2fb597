"""Loads libvrel.so.1.1 through ctypes, declares the calls this package makes, and holds
the process's lock.

The library serves one thread per file system, and ctypes releases the GIL during a
call. A library that keeps an error text per thread (vrelGetThreadLastError) lets threads
with file systems of their own call at once: each file system then has a lock of its
own, and an exception reads its own thread's text. An older one keeps only the
process-wide text: every call and its reading of the text then run under CALL_LOCK, so
the text an exception carries is still that of its own call. Creating and closing file
systems always run under CALL_LOCK, one at a time. A process forked while another thread
holds a lock gets new ones: the thread that held it does not exist in the child.

The library is VREL_LIBRARY's file when that is set; otherwise libvrel.so.1.1 of the
installation the module is part of (the module's own directory, then the library
directories of the prefix it is installed under and of the interpreter's prefix), and
last the dynamic loader's search by soname.
"""
import ctypes
import os
import pathlib
import sys
import sysconfig
import threading

SONAME = "libvrel.so.1.1"
# The variable that names the library file to load instead of the installed one.
LIBRARY_VARIABLE = "VREL_LIBRARY"

# Mirrors of the public header's values this package needs: each integer constant of this
# module is the header's VREL_ and its name, each Structure below its Vrel and its name
# (tests/test_mirrors.py compiles the header to hold them to it).
WRITE_FLAGS = 0x201
COMPRESS_NONE, COMPRESS_LZ4, COMPRESS_ZSTD = 0, 1, 2
METHOD_NOT_CONTAINER = -1
MAX_FILE_SIZE = 2147483639
CONTAINER_HEADER_SIZE = 8
READ_COMPRESSED, READ_DAMAGED = 95, 74   # vrelReadAt of a compressed container, of no stored one
LIST_NAME, LIST_SIZE, LIST_MTIME = 1, 4, 0x10000
ETAG_SIZE = 128

CALL_LOCK = threading.RLock()


def _new_lock_in_child():
    global CALL_LOCK
    CALL_LOCK = threading.RLock()


os.register_at_fork(after_in_child=_new_lock_in_child)


class FileInfo(ctypes.Structure):
    _fields_ = [("name", ctypes.c_void_p), ("reserved", ctypes.c_uint64),
                ("size", ctypes.c_int32), ("owner", ctypes.c_void_p)]


class FileStat(ctypes.Structure):
    _fields_ = [("exists", ctypes.c_int32), ("method", ctypes.c_int32),
                ("stored_size", ctypes.c_uint64), ("length", ctypes.c_uint64),
                ("mtime", ctypes.c_int64), ("etag", ctypes.c_char * ETAG_SIZE)]


PROGRESS = ctypes.CFUNCTYPE(None, ctypes.c_int32, ctypes.c_int32)

_fs, _file, _text = ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p
_i32, _u32, _i64, _ptr = ctypes.c_int32, ctypes.c_uint32, ctypes.c_int64, ctypes.c_void_p

# name: (result type, argument types). Every one of these must be exported.
REQUIRED = {
    "vrelGetLastError": (ctypes.c_char_p, []),
    "vrelSetRetryTimes": (_i32, [_i32]),
    "vrelCreateTokenOSSFS": (_fs, [_text, _text, _text, _text, _text]),
    "vrelCloseFS": (_i32, [_fs]),
    "vrelSetCompressType": (_i32, [_fs, _i32, _i32]),
    "vrelOpenFileEx": (_file, [_fs, _text, _i32, _i32]),
    "vrelWrite": (_i32, [_file, _ptr, _u32]),
    "vrelRead": (_i32, [_file, _ptr, _u32]),
    "vrelCloseFile": (_i32, [_file]),
    "vrelCreateDirectory": (_i32, [_fs, _text]),
    "vrelExists": (_i32, [_fs, _text]),
    "vrelDelete": (_i32, [_fs, _text, _i32]),
    "ossListDirectoryEx": (ctypes.POINTER(FileInfo), [_fs, _text, ctypes.POINTER(_i32), _i32]),
    "vrelObjectSize": (_i64, [_fs, _text, ctypes.POINTER(_i32)]),
    "vrelFreeFileInfo": (None, [ctypes.POINTER(FileInfo), _i32]),
    "vrelFileCopy": (_i32, [_fs, _text, _fs, _text]),
    "vrelCopy": (_i32, [_fs, _text, _fs, _text, PROGRESS]),
}
# The additions of the header's "Additions" section. A library without them still loads;
# the operations that need one say which is missing (see Library.need).
ADDITIONS = {
    "vrelStatFile": (_i32, [_fs, _text, ctypes.POINTER(FileStat)]),
    "vrelStoreEmptyFile": (_i32, [_fs, _text]),
    "vrelGetThreadLastError": (ctypes.c_char_p, []),
    "vrelDiscardFile": (_i32, [_file]),
    "vrelReadAt": (_i32, [_file, ctypes.c_uint64, _ptr, _u32, ctypes.POINTER(_u32)]),
    "vrelFileEtag": (_i32, [_file, _ptr, ctypes.c_size_t]),
}
# Listing times came with the same additions: a library that exports vrelStatFile fills
# the listing's reserved word when asked with LIST_MTIME; an older one leaves it unset.
LISTING_TIMES_WITH = "vrelStatFile"


class LibraryError(ImportError):
    """The library cannot be found, or does not export what this package calls."""


class Library:
    """The loaded library: its calls as attributes, and which additions it has."""

    def __init__(self, path):
        try:
            self._dll = ctypes.CDLL(path)
        except OSError as failure:
            if path == os.environ.get(LIBRARY_VARIABLE):
                hint = f"check {LIBRARY_VARIABLE}"
            else:
                hint = f"install the libvrel1.1 package, or name the library file in {LIBRARY_VARIABLE}"
            raise LibraryError(f"cannot load libvrel from {path!r}: {failure}; {hint}") from None
        self.path = path
        missing = [name for name in REQUIRED if not hasattr(self._dll, name)]
        if missing:
            raise LibraryError(f"{path} is not libvrel 1.1: it does not export {', '.join(missing)}")
        self.additions = {name for name in ADDITIONS if hasattr(self._dll, name)}
        for name, (result, arguments) in {**REQUIRED, **ADDITIONS}.items():
            if name in REQUIRED or name in self.additions:
                function = getattr(self._dll, name)
                function.restype, function.argtypes = result, arguments
                setattr(self, name, function)
        self.listing_times = LISTING_TIMES_WITH in self.additions
        # Threads apart: a text per thread, and discarding a file without the
        # process-wide attempt count (which would reach other threads' calls).
        self.threads_apart = {"vrelGetThreadLastError", "vrelDiscardFile"} <= self.additions

    def need(self, name, what):
        """Raises when the addition name, which what needs, is not exported."""
        if name not in self.additions:
            raise OSError(38, f"{what} needs {name}, which {self.path} does not export "
                              "(a libvrel 1.1 with the header's additions is needed)")

    def last_error(self):
        """The last-error text of this thread's last call."""
        text = self.vrelGetThreadLastError() if self.threads_apart else self.vrelGetLastError()
        return text.decode("utf-8", "replace")


def _installed_library():
    """The first libvrel.so.1.1 of the installation this module belongs to: beside the
    module, then in the library directories of the prefix above its module directory
    (PREFIX/lib/python3/dist-packages/vrel, PREFIX/lib/python3.X/site-packages/vrel) and
    of the interpreter's prefix; else the soname, for the dynamic loader to find."""
    here = pathlib.Path(__file__).resolve().parent
    prefixes = [here.parents[3]] if len(here.parents) > 3 else []
    prefixes += [pathlib.Path(sys.prefix), pathlib.Path(sys.base_prefix)]
    multiarch = sysconfig.get_config_var("MULTIARCH")
    directories = [here] + [prefix / name for prefix in prefixes
                            for name in ([f"lib/{multiarch}"] if multiarch else []) + ["lib64", "lib"]]
    for directory in directories:
        if (directory / SONAME).is_file():
            return str(directory / SONAME)
    return SONAME


_loaded = None


def library():
    """The library, loaded on first use from VREL_LIBRARY or else from the installation."""
    global _loaded
    with CALL_LOCK:
        if _loaded is None:
            _loaded = Library(os.environ.get(LIBRARY_VARIABLE) or _installed_library())
        return _loaded
