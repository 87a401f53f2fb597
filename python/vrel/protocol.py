"""The vrel:// protocol for fsspec: paths are BUCKET/KEY, each bucket served by a
vrel.FileSystem made on first use with this file system's settings.

    fsspec.open("vrel://demo/data.csv", "rt", endpoint=..., access_key_id=...,
                access_key_secret=...)
    pandas.read_csv("vrel://demo/data.csv", storage_options={...})

Settings left out come from the OSS_* environment, as for vrel.FileSystem; the bucket
always comes from the path. Sizes in listings (ls, find with detail) are stored sizes,
what the bucket holds, from one listing; info() of a file gives the file's length as
"size" (one ranged request) and its stored size as "stored_size", and du() sums info().
"""
import datetime
import errno
import threading

from fsspec import AbstractFileSystem

from .errors import failure
from .filesystem import FileSystem, directory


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
                self._buckets[bucket] = FileSystem(bucket=bucket, **self._settings)
            return self._buckets[bucket], key

    @staticmethod
    def _name(fs, key):
        return f"{fs.bucket}/{key}".rstrip("/")

    def _entry(self, fs, entry):
        return {"name": self._name(fs, entry.name), "size": entry.size,
                "type": "directory" if entry.is_directory else "file", "mtime": entry.mtime}

    # ---- reading the namespace -------------------------------------------------------

    def ls(self, path, detail=True, **kwargs):
        fs, key = self._split(path)
        entries = [self._entry(fs, e) for e in fs.ls(key)]
        if not entries and key:
            entries = [self.info(path)]
            if entries[0]["type"] == "directory":
                entries = []
        return entries if detail else [e["name"] for e in entries]

    def info(self, path, **kwargs):
        fs, key = self._split(path)
        if key == "":
            return {"name": fs.bucket, "size": 0, "type": "directory"}
        if not key.endswith("/"):
            try:
                stat = fs.stat(key)
            except FileNotFoundError:
                pass
            else:
                return {"name": self._name(fs, key), "type": "file",
                        "size": stat.stored_size if stat.method is None else stat.length,
                        "stored_size": stat.stored_size, "method": stat.method, "mtime": stat.mtime,
                        "etag": stat.etag}
        if fs.isdir(key):
            return {"name": self._name(fs, key), "size": 0, "type": "directory"}
        raise failure(404, "", self._name(fs, key))

    def exists(self, path, **kwargs):
        fs, key = self._split(path)
        return key == "" or (not key.endswith("/") and fs.exists(key)) or fs.isdir(key)

    def find(self, path, maxdepth=None, withdirs=False, detail=False, **kwargs):
        if maxdepth is not None:
            return super().find(path, maxdepth=maxdepth, withdirs=withdirs, detail=detail, **kwargs)
        fs, key = self._split(path)
        found = {}
        for entry in fs.ls(key, recursive=True):
            if withdirs or not entry.is_directory:
                found[self._name(fs, entry.name)] = self._entry(fs, entry)
        if not found and key and not key.endswith("/") and fs.exists(key):
            found[self._name(fs, key)] = self.info(path)
        names = sorted(found)
        return {n: found[n] for n in names} if detail else names

    def modified(self, path):
        mtime = self.info(path).get("mtime")
        if not mtime:
            raise OSError(errno.ENODATA, "the service gave no modification time", path)
        return datetime.datetime.fromtimestamp(mtime, tz=datetime.timezone.utc)

    # ---- contents --------------------------------------------------------------------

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
        with fs.open(key, "rb") as file:
            size = file.raw.size
            first = max(0, size + start) if start is not None and start < 0 else (start or 0)
            last = size if end is None else (max(0, size + end) if end < 0 else min(end, size))
            file.seek(first)
            return file.read(max(0, last - first))

    def pipe_file(self, path, value, **kwargs):
        fs, key = self._split(path)
        fs.write_bytes(key, value)

    # ---- changes ---------------------------------------------------------------------

    def cp_file(self, path1, path2, **kwargs):
        source, source_key = self._split(path1)
        target, target_key = self._split(path2)
        source.copy(source_key, target_key, into=target)

    def rm_file(self, path):
        fs, key = self._split(path)
        fs.rm(key)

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
                raise failure(404, "", one)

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
