"""vrel: the libvrel library from Python.

    import vrel
    with vrel.FileSystem("http://127.0.0.1:9000", key_id, key_secret, "demo") as fs:
        fs.write_bytes("notes/a.txt", b"hello")
        print(fs.read_bytes("notes/a.txt"), fs.ls("notes"))

The library is loaded through ctypes from the file VREL_LIBRARY names, or else from the
installed libvrel.so.1.1. fsspec reaches buckets as vrel://BUCKET/KEY (vrel.protocol).
"""
import importlib.metadata

from ._library import LibraryError
from .errors import Error, NotFoundError, RefusedError
from .filesystem import Entry, FileSystem, Stat, Usage

try:
    __version__ = importlib.metadata.version("vrel")   # vrel.dist-info, checked against the project's version
except importlib.metadata.PackageNotFoundError:
    __version__ = None
__all__ = ["FileSystem", "Stat", "Entry", "Usage", "Error", "NotFoundError", "RefusedError", "LibraryError"]
