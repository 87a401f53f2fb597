"""The files of open() as fsspec's own buffered files behave: numpy saves and loads
through vrel://, a reader has its size, a writer tells its position and seeks only where
it stands, fileno is unsupported, the range reads of fsspec (cat_file, head, tail), and a
write that fails stores nothing."""
import io

import fsspec
import numpy
import pytest


@pytest.mark.parametrize("compress", [None, "zstd"])
def test_numpy_saves_and_loads_through_a_url(options, home, compress):
    array = numpy.arange(10_000, dtype=numpy.float64).reshape(100, 100)
    url = f"vrel://pytest/{home}array.npy"
    with fsspec.open(url, "wb", **options, compress=compress) as file:
        numpy.save(file, array)
    with fsspec.open(url, "rb", **options) as file:
        numpy.testing.assert_array_equal(numpy.load(file), array)


def test_a_reader_has_its_size_and_no_file_descriptor(bucket):
    fs, top = bucket
    fs.pipe_file(f"{top}/f", b"0123456789")
    with fs.open(f"{top}/f", "rb") as file:
        assert file.size == 10 and file.tell() == 0
        with pytest.raises(io.UnsupportedOperation):
            file.fileno()
        assert file.seek(-3, io.SEEK_END) == 7 and file.read() == b"789"


def test_a_writer_tells_and_seeks_only_to_where_it_stands(bucket):
    fs, top = bucket
    with fs.open(f"{top}/f", "wb") as file:
        assert file.tell() == 0
        file.write(b"abc")
        assert file.tell() == 3
        assert file.seek(3) == 3 and file.seek(0, io.SEEK_CUR) == 3 and file.seek(0, io.SEEK_END) == 3
        with pytest.raises(io.UnsupportedOperation):
            file.seek(0)
        with pytest.raises(io.UnsupportedOperation):
            file.fileno()
        file.write(b"def")
        assert file.tell() == 6
    assert fs.cat_file(f"{top}/f") == b"abcdef"


RANGES = [(None, None, b"0123456789"), (2, 5, b"234"), (-4, None, b"6789"), (1, -1, b"12345678"),
          (None, 3, b"012"), (8, 20, b"89"), (12, None, b""), (5, 2, b"")]


@pytest.mark.parametrize("compress", [None, "lz4"])
def test_ranges_head_and_tail(options, home, compress):
    fs = fsspec.filesystem("vrel", **options, compress=compress)
    path = f"pytest/{home}f"
    fs.pipe_file(path, b"0123456789")
    for start, end, expected in RANGES:
        assert fs.cat_file(path, start, end) == expected, (start, end)
    assert fs.head(path, 3) == b"012" and fs.tail(path, 3) == b"789" and fs.tail(path, 100) == b"0123456789"


class Failed(Exception):
    pass


WRITES = {
    "vrel binary": lambda vfs, fs, key: vfs.open(key, "wb"),
    "vrel text": lambda vfs, fs, key: vfs.open(key, "w"),
    "fsspec binary": lambda vfs, fs, key: fs.open("pytest/" + key, "wb"),
    "fsspec text": lambda vfs, fs, key: fs.open("pytest/" + key, "w"),
}


@pytest.mark.parametrize("way", WRITES, ids=list(WRITES))
def test_a_write_that_fails_stores_nothing(fs, bucket, home, way):
    # Neither a new file nor over an existing one: the old content stays.
    vfs, _ = bucket
    fs.write_bytes(home + "kept", b"old")
    for key in (home + "new", home + "kept"):
        with pytest.raises(Failed):
            with WRITES[way](fs, vfs, key) as file:
                file.write(b"partial" if "binary" in way else "partial")
                raise Failed()
    assert not fs.exists(home + "new")
    assert fs.read_bytes(home + "kept") == b"old"
