"""vrel:// through the Python file-system registry and pandas: registration by entry point, the file system's
operations, and a CSV written and read back."""
import fsspec
import pandas
import pytest

from vrel.protocol import BucketFileSystem


@pytest.fixture
def options(server):
    settings = server.settings()
    del settings["bucket"]
    return settings


@pytest.fixture
def bucket(options, home):
    fs = fsspec.filesystem("vrel", **options)
    yield fs, "pytest/" + home.rstrip("/")


def test_the_protocol_is_registered():
    assert fsspec.get_filesystem_class("vrel") is BucketFileSystem


def test_opening_a_url_writes_and_reads_text(options, home):
    with fsspec.open(f"vrel://pytest/{home}notes.txt", "wt", **options) as file:
        file.write("one\ntwo\n")
    with fsspec.open(f"vrel://pytest/{home}notes.txt", "rt", **options) as file:
        assert file.readlines() == ["one\n", "two\n"]


def test_the_namespace_operations(bucket):
    fs, top = bucket
    fs.pipe_file(f"{top}/a.csv", b"x,y\n1,2\n")
    fs.pipe_file(f"{top}/sub/b.bin", b"\0" * 100)
    fs.mkdir(f"{top}/empty")
    assert fs.exists(f"{top}/a.csv") and fs.exists(f"{top}/sub") and not fs.exists(f"{top}/nope")
    assert fs.ls(top, detail=False) == [f"{top}/a.csv", f"{top}/empty", f"{top}/sub"]
    assert fs.find(top) == [f"{top}/a.csv", f"{top}/sub/b.bin"]
    info = fs.info(f"{top}/sub/b.bin")
    assert (info["type"], info["size"], info["method"]) == ("file", 100, "none")
    assert info["stored_size"] == 108 and info["mtime"] > 0
    assert fs.info(f"{top}/sub")["type"] == "directory"
    assert fs.du(top) == 8 + 100   # file lengths, from info()
    assert fs.cat_file(f"{top}/a.csv") == b"x,y\n1,2\n"
    assert fs.cat_file(f"{top}/a.csv", start=2, end=-1) == b"y\n1,2"
    fs.cp_file(f"{top}/a.csv", f"{top}/copy.csv")
    assert fs.cat_file(f"{top}/copy.csv") == b"x,y\n1,2\n"
    fs.rm(f"{top}/sub", recursive=True)
    fs.rm_file(f"{top}/copy.csv")
    assert fs.ls(top, detail=False) == [f"{top}/a.csv", f"{top}/empty"]
    with pytest.raises(FileNotFoundError):
        fs.info(f"{top}/sub/b.bin")


def test_listing_entries_carry_times_and_stored_sizes(bucket):
    fs, top = bucket
    fs.pipe_file(f"{top}/f", b"12345")
    [entry] = fs.ls(top)
    assert (entry["name"], entry["type"], entry["size"]) == (f"{top}/f", "file", 13)
    assert entry["mtime"] == fs.info(f"{top}/f")["mtime"] > 0


@pytest.mark.parametrize("compress", [None, "lz4", "zstd"])
def test_pandas_writes_and_reads_a_csv(options, home, compress):
    frame = pandas.DataFrame({"city": ["Lyon", "Zürich", "Porto"] * 1000, "value": range(3000)})
    url = f"vrel://pytest/{home}data.csv"
    frame.to_csv(url, index=False, storage_options={**options, "compress": compress})
    back = pandas.read_csv(url, storage_options=options)
    pandas.testing.assert_frame_equal(back, frame)
