"""Reads in pieces and whole, of stored and compressed files: every way of reading gives
the same bytes, readinto fills the caller's own buffer, a header that declares more than
its payload holds takes no memory for what it declares, a seek reads at the offset, and a
file replaced while open raises rather than mixing versions."""
import io
import tracemalloc

import pytest

from data import text_like

SIZE = 5 * 1024 * 1024 + 3

READS = {
    "read()": lambda f: f.read(),
    "read(n) pieces": lambda f: b"".join(iter(lambda: f.read(777_777), b"")),
    "read1 pieces": lambda f: b"".join(iter(lambda: f.read1(65536), b"")),
    "lines": lambda f: b"".join(f),
    "readinto small": lambda f: _readinto_all(f, 4096 * 3 + 1),
    "readinto large": lambda f: _readinto_all(f, 8 << 20),
    "seek back and forth": lambda f: _seeking(f),
}


def _readinto_all(file, piece):
    out, buffer = bytearray(), bytearray(piece)
    while n := file.readinto(buffer):
        out += buffer[:n]
    return bytes(out)


def _seeking(file):
    file.seek(SIZE - 10)
    tail = file.read()
    file.seek(1000)
    middle = file.read(SIZE - 1010)
    file.seek(0)
    head = file.read(1000)
    file.seek(0, io.SEEK_END)
    return head + middle + tail


@pytest.fixture(params=["none", "lz4", "zstd"])
def stored(request, fs, home):
    content = text_like(SIZE)
    fs.compress = request.param
    fs.write_bytes(home + "file", content)
    fs.compress = None
    return home + "file", content


@pytest.mark.parametrize("way", READS, ids=list(READS))
def test_every_way_of_reading_gives_the_file(fs, stored, way):
    key, content = stored
    with fs.open(key, "rb") as file:
        assert isinstance(file, io.BufferedIOBase)
        assert READS[way](file) == content
        assert file.read() == b""


def test_readinto_fills_the_callers_buffer_whole(fs, stored):
    key, content = stored
    buffer = memoryview(bytearray(SIZE + 100))
    with fs.open(key) as file:
        assert file.readinto(buffer) == SIZE
        assert file.readinto(buffer[SIZE:]) == 0
    assert buffer[:SIZE] == content


def test_text_mode_reads_and_writes_lines(fs, home):
    with fs.open(home + "notes.txt", "w") as file:
        file.write("première ligne\nsecond line\n")
    with fs.open(home + "notes.txt", "r") as file:
        assert list(file) == ["première ligne\n", "second line\n"]


def test_an_empty_file_is_stored_and_reads_empty(fs, home):
    with fs.open(home + "empty", "wb"):
        pass
    assert fs.stat(home + "empty").length == 0
    assert fs.read_bytes(home + "empty") == b""
    assert [e.name for e in fs.ls(home)] == [home + "empty"]


def test_a_directory_marker_is_no_file(fs, home):
    fs.mkdir(home + "sub")
    with pytest.raises(IsADirectoryError):
        fs.open(home + "sub/")


LONGEST = 2147483639


@pytest.mark.parametrize("method", [0, 1, 2], ids=["none", "lz4", "zstd"])
@pytest.mark.parametrize("operation", [lambda f: f.read(10), lambda f: f.seek(5) and f.read(1)],
                         ids=["read(10)", "seek(5)"])
def test_a_header_that_lies_about_its_length_takes_no_memory_for_it(server, fs, home, method, operation):
    # 48 bytes whose header declares the longest file: the 40-byte payload can back none
    # of it, so reading is an error and no buffer of the declared length is ever made.
    header = bytes([0xD0, 0xCF, 1, method]) + LONGEST.to_bytes(4, "little")
    server.put_raw(home + "liar", header + bytes(range(40)))
    assert fs.stat(home + "liar").length == LONGEST
    tracemalloc.start()
    try:
        with pytest.raises(OSError) as raised:
            with fs.open(home + "liar") as file:
                operation(file)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert str(LONGEST) in raised.value.strerror
    assert peak < 1 << 20


def _range_starts(server, key):
    """Where each ranged GET of key in the journal starts, in object bytes."""
    starts = []
    for entry in server.journal():
        if entry.get("method") == "GET" and entry["path"].endswith("/" + key):
            ranges = [h.split("=", 1)[1] for h in entry["headers"] if h.lower().startswith("range:")]
            starts += [int(r.split("-")[0]) for r in ranges]
    return starts


def test_a_seek_reads_at_the_offset_with_one_request(server, fs, home):
    # Back and forth in a stored file: each read asks for the bytes at its position (the
    # header comes first when the first read is not at the start), never again from 0.
    content = text_like(SIZE)
    fs.write_bytes(home + "file", content)
    server.clear()
    with fs.open(home + "file") as file:
        file.seek(SIZE - 1000)
        assert file.read() == content[-1000:]
        file.seek(10)
        assert file.read(100) == content[10:110]
    header = 8
    assert _range_starts(server, home + "file") == [0, 0, header + SIZE - 1000, header + 10]


@pytest.mark.parametrize("when", ["after a read", "before the first read"])
def test_a_file_replaced_while_open_raises_and_never_mixes_versions(fs, home, when):
    first, second = text_like(SIZE, seed=1), text_like(SIZE, seed=2)
    fs.write_bytes(home + "file", first)
    got = b""
    with fs.open(home + "file") as file:
        if when == "after a read":
            got = file.read(10)   # fills the buffer from the first version
        fs.write_bytes(home + "file", second)
        with pytest.raises(OSError) as raised:
            file.seek(SIZE - 100)
            got += file.read()
    assert raised.value.status == 412
    assert got == first[:len(got)]


@pytest.mark.parametrize("compress,requests", [("none", 1), ("zstd", 3)])
def test_a_small_file_is_read_with_one_request_when_stored(server, fs, home, compress, requests):
    # A stored file up to 64 KiB: one ranged read, no stat. A compressed one is found out
    # by that read and then read whole (a stat and its read).
    content = text_like(10_000)
    fs.compress = compress
    fs.write_bytes(home + "small", content)
    server.clear()
    assert fs.read_bytes(home + "small") == content
    assert [e["method"] for e in server.journal()] == ["GET"] * requests
