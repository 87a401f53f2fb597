"""The files of open() as fsspec's own buffered files behave: numpy saves and loads
through vrel://, zipfile writes and reads archives, a reader has its size, a writer tells
its position but does not seek, fileno is unsupported, the range reads of fsspec
(cat_file, cat_ranges, head, tail) with one ranged request each, and a write that fails
stores nothing."""
import io
import zipfile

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


def test_a_writer_tells_its_position_and_does_not_seek(bucket):
    fs, top = bucket
    with fs.open(f"{top}/f", "wb") as file:
        assert file.tell() == 0 and not file.seekable()
        file.write(b"abc")
        assert file.tell() == 3
        for offset, whence in ((3, io.SEEK_SET), (0, io.SEEK_CUR), (0, io.SEEK_SET)):
            with pytest.raises(io.UnsupportedOperation):
                file.seek(offset, whence)
        with pytest.raises(io.UnsupportedOperation):
            file.fileno()
        file.write(b"def")
        assert file.tell() == 6
    assert fs.cat_file(f"{top}/f") == b"abcdef"


def test_zipfile_writes_and_reads_an_archive(bucket):
    # zipfile probes a file it writes with tell() and seek(): one that tells but does not
    # seek is written as a stream.
    fs, top = bucket
    with fs.open(f"{top}/a.zip", "wb") as file:
        with zipfile.ZipFile(file, "w", zipfile.ZIP_DEFLATED) as archive:
            archive.writestr("one.txt", "one " * 1000)
            archive.writestr("two.bin", bytes(range(256)))
    with fs.open(f"{top}/a.zip", "rb") as file:
        with zipfile.ZipFile(file) as archive:
            assert archive.read("one.txt") == b"one " * 1000 and archive.read("two.bin") == bytes(range(256))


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


def test_a_range_is_one_ranged_request(server, options, home):
    # After the header request that a first read past the start makes: one request each,
    # of exactly the range's bytes (object bytes, the 8-byte header before the file's).
    fs = fsspec.filesystem("vrel", **options)
    path = f"pytest/{home}f"
    fs.pipe_file(path, bytes(range(256)) * 100)
    for (start, end), asked in {(0, 5): ["bytes=0-12"], (300, 310): ["bytes=0-7", "bytes=308-317"]}.items():
        server.clear()
        assert fs.cat_file(path, start, end) == (bytes(range(256)) * 100)[start:end]
        sent = [h.split(":", 1)[1].strip() for e in server.journal() for h in e["headers"]
                if h.lower().startswith("range:")]
        assert sent == asked, (start, end, sent)
    server.clear()
    assert fs.cat_ranges([path, path], [0, 1000], [3, 1002]) == [b"\0\1\2", bytes([1000 % 256, 1001 % 256])]
    assert len(server.journal()) == 3
