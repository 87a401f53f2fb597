"""The vrel:// protocol for fsspec: paths are BUCKET/KEY, each bucket served by a
vrel.FileSystem made on first use with this file system's settings.

    fsspec.open("vrel://demo/data.csv", "rt", endpoint=..., access_key_id=...,
                access_key_secret=...)
    pandas.read_csv("vrel://demo/data.csv", storage_options={...})

Settings left out come from the OSS_* environment, as for vrel.FileSystem; the bucket
always comes from the path. A file's "size" is its length, the bytes a read returns,
wherever it appears (info, ls and find with detail, du), from one ranged request per file;
"stored_size" beside it is what the bucket holds. Directories are what a key's path
implies as well as directory markers; removing a directory's last file leaves the
directory, empty, and copying a directory copies its marker, so empty directories
survive copies and moves. Exceptions name paths with their bucket.
"""
import datetime
import errno
import os
import threading
import weakref

from fsspec import AbstractFileSystem

from .errors import failure
from .files import Text
from .filesystem import Entry, FileSystem, directory


def _parents(name, top):
    """The directories between top and the key name, which its path implies: "t/a/" and
    "t/a/b/" for "t/a/b/c" under "t/"."""
    cut = name.find("/", len(top))
    while 0 <= cut < len(name) - 1:
        yield name[:cut + 1]
        cut = name.find("/", cut + 1)


class _Bucket(FileSystem):
    """A bucket's file system whose exceptions name BUCKET/KEY."""

    def _shown(self, key):
        return f"{self.bucket}/{key}" if key else self.bucket


# Every BucketFileSystem, by id (fsspec's hash of one is known only once it is made).
_instances = weakref.WeakValueDictionary()


def _new_locks_in_child():
    # A thread of the parent may have held one while the process forked.
    for instance in list(_instances.values()):
        instance._buckets_lock = threading.Lock()


os.register_at_fork(after_in_child=_new_locks_in_child)


class BucketFileSystem(AbstractFileSystem):
    protocol = "vrel"
    root_marker = ""

    def __init__(self, endpoint=None, access_key_id=None, access_key_secret=None, security_token=None,
                 compress=None, **options):
        super().__init__(**options)
        self._settings = dict(endpoint=endpoint, access_key_id=access_key_id, access_key_secret=access_key_secret,
                              security_token=security_token, compress=compress)
        self._buckets = {}
        self._buckets_lock = threading.Lock()
        _instances[id(self)] = self

    def __repr__(self):
        return f"<vrel.protocol.BucketFileSystem endpoint={self._settings['endpoint']!r}>"

    def _split(self, path):
        """(the bucket's vrel.FileSystem, key) for a path BUCKET[/KEY]."""
        path = self._strip_protocol(path)
        bucket, _, key = path.partition("/")
        if not bucket:
            raise ValueError(f"no bucket in {path!r}: give vrel://BUCKET/KEY")
        with self._buckets_lock:
            if bucket not in self._buckets:
                self._buckets[bucket] = _Bucket(bucket=bucket, **self._settings)
            return self._buckets[bucket], key

    @staticmethod
    def _name(fs, key):
        return f"{fs.bucket}/{key}".rstrip("/")

    def _directory(self, fs, key):
        return {"name": self._name(fs, key), "size": 0, "type": "directory"}

    def _file(self, fs, key, stat):
        # An object that is no container of this library (say, one written by another
        # program) reads as what it stores.
        return {"name": self._name(fs, key), "type": "file",
                "size": stat.stored_size if stat.method is None else stat.length,
                "stored_size": stat.stored_size, "method": stat.method, "mtime": stat.mtime, "etag": stat.etag}

    def _details(self, fs, entries):
        """The info of each entry (a vrel.Entry), in order; a file removed since the
        listing is left out."""
        details = []
        for entry in entries:
            if entry.is_directory:
                details.append({**self._directory(fs, entry.name), "mtime": entry.mtime})
                continue
            try:
                details.append(self._file(fs, entry.name, fs.stat(entry.name)))
            except FileNotFoundError:
                pass
        return details

    # ---- reading the namespace -------------------------------------------------------

    def ls(self, path, detail=True, **kwargs):
        fs, key = self._split(path)
        entries = fs.ls(key)
        if not entries and key:
            info = self.info(path)
            return ([info] if detail else [info["name"]]) if info["type"] == "file" else []
        if not detail:
            return [self._name(fs, e.name) for e in entries]
        return self._details(fs, entries)

    def info(self, path, **kwargs):
        fs, key = self._split(path)
        if key == "":
            fs._confirm_bucket()
            return self._directory(fs, key)
        if not key.endswith("/"):
            try:
                return self._file(fs, key, fs.stat(key))
            except FileNotFoundError:
                pass
        if fs.isdir(key):
            return self._directory(fs, key)
        raise failure(404, "", self._name(fs, key))

    def exists(self, path, **kwargs):
        fs, key = self._split(path)
        return key == "" or (not key.endswith("/") and fs.exists(key)) or fs.isdir(key)

    def find(self, path, maxdepth=None, withdirs=False, detail=False, **kwargs):
        if maxdepth is not None:
            return super().find(path, maxdepth=maxdepth, withdirs=withdirs, detail=detail, **kwargs)
        fs, key = self._split(path)
        entries = {}
        for entry in fs.ls(key, recursive=True):
            if withdirs:
                for parent in _parents(entry.name, directory(key)):
                    entries.setdefault(parent, Entry(parent, 0, None, True))
            if withdirs or not entry.is_directory:
                entries[entry.name] = entry
        if not entries and key and not key.endswith("/") and fs.exists(key):   # a file
            return {self._name(fs, key): self.info(path)} if detail else [self._name(fs, key)]
        named = {self._name(fs, name): entry for name, entry in entries.items()}
        if not detail:
            return sorted(named)
        details = {d["name"]: d for d in self._details(fs, named.values())}
        return {name: details[name] for name in sorted(details)}

    def modified(self, path):
        mtime = self.info(path).get("mtime")
        if not mtime:
            raise OSError(errno.ENODATA, "the service gave no modification time", path)
        return datetime.datetime.fromtimestamp(mtime, tz=datetime.timezone.utc)

    # ---- contents --------------------------------------------------------------------

    def open(self, path, mode="rb", **kwargs):
        """As fsspec opens files, but text is vrel.files.Text, which a with block that
        ends by an exception leaves unstored."""
        if "b" in mode:
            return super().open(path, mode, **kwargs)
        text = {name: kwargs.pop(name) for name in ("encoding", "errors", "newline") if name in kwargs}
        return Text(super().open(path, mode.replace("t", "") + "b", **kwargs), **text)

    def _open(self, path, mode="rb", block_size=None, autocommit=True, cache_options=None, **kwargs):
        if not autocommit:
            raise NotImplementedError("vrel:// stores a file whole when it is closed; it has no transactions")
        if mode not in ("rb", "wb"):
            raise ValueError(f"unsupported mode {mode!r} for vrel://: give 'rb', 'wb', 'r' or 'w'")
        fs, key = self._split(path)
        return fs.open(key, mode)

    def cat_file(self, path, start=None, end=None, **kwargs):
        fs, key = self._split(path)
        if start is None and end is None:
            return fs.read_bytes(key)
        first, last = start or 0, end
        if first < 0 or (last is not None and last < 0):   # from the end: the length first
            size = self.info(path)["size"]
            first = max(0, size + first) if first < 0 else first
            last = max(0, size + last) if last is not None and last < 0 else last
        return fs.read_range(key, first, last) if last is None or last > first else b""

    def pipe_file(self, path, value, **kwargs):
        fs, key = self._split(path)
        fs.write_bytes(key, value)

    # ---- changes ---------------------------------------------------------------------

    def cp_file(self, path1, path2, **kwargs):
        """Copies a file; of a directory (as a recursive copy hands them), its marker,
        so that an empty directory is copied too. An implied directory has nothing of
        its own to copy: its files are copied one by one."""
        source, source_key = self._split(path1)
        target, target_key = self._split(path2)
        try:
            source.copy(source_key, target_key, into=target)
        except FileNotFoundError:
            if not source_key or not source.isdir(source_key):
                raise
            if source.exists(directory(source_key)):
                target.mkdir(target_key)

    def _keep_directory(self, fs, key):
        """After key was removed: its directory, when nothing is left in it, stays as an
        empty directory (its marker), as in a file system."""
        parent = key.rstrip("/").rpartition("/")[0]
        if parent and not fs._list(directory(parent), 1):
            fs.mkdir(parent)

    def rm_file(self, path):
        fs, key = self._split(path)
        fs.rm(key)
        self._keep_directory(fs, key)

    def _rm(self, path):
        self.rm_file(path)

    def rm(self, path, recursive=False, maxdepth=None):
        if not recursive or maxdepth is not None:
            return super().rm(path, recursive=recursive, maxdepth=maxdepth)
        for one in [path] if isinstance(path, str) else path:
            fs, key = self._split(one)
            below = fs.isdir(key)
            if below:
                fs.rm(key, recursive=True)
            if key and not key.endswith("/") and fs.exists(key):
                fs.rm(key)
            elif not below:
                raise failure(404, "", self._name(fs, key))
            self._keep_directory(fs, key)

    def mkdir(self, path, create_parents=True, **kwargs):
        fs, key = self._split(path)
        if key == "":
            raise PermissionError(errno.EPERM, "buckets are made by the service, not through vrel://", path)
        fs.mkdir(key)

    def makedirs(self, path, exist_ok=False):
        fs, key = self._split(path)
        if key == "":
            return
        if self.exists(path):
            if not exist_ok:
                raise FileExistsError(errno.EEXIST, "the directory exists", path)
            return
        fs.mkdir(key)

    def rmdir(self, path):
        fs, key = self._split(path)
        marker = directory(key)
        inside = [name for name, _, _ in fs._list(marker, 2) if name != marker]
        if inside:
            raise OSError(errno.ENOTEMPTY, "the directory is not empty", path)
        fs.rm(marker)
        self._keep_directory(fs, marker)
