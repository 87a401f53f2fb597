"""vrel:// through the Python file-system registry and pandas: registration by entry point, the file system's
operations, one size everywhere, the directories fsspec expects (implied ones, empty ones
kept through copies, moves and removals), and a CSV written and read back."""
import fsspec
import pandas
import pytest

from vrel.protocol import BucketFileSystem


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
    assert fs.du(top) == 8 + 100   # file lengths
    assert fs.cat_file(f"{top}/a.csv") == b"x,y\n1,2\n"
    assert fs.cat_file(f"{top}/a.csv", start=2, end=-1) == b"y\n1,2"
    fs.cp_file(f"{top}/a.csv", f"{top}/copy.csv")
    assert fs.cat_file(f"{top}/copy.csv") == b"x,y\n1,2\n"
    fs.rm(f"{top}/sub", recursive=True)
    fs.rm_file(f"{top}/copy.csv")
    assert fs.ls(top, detail=False) == [f"{top}/a.csv", f"{top}/empty"]
    with pytest.raises(FileNotFoundError):
        fs.info(f"{top}/sub/b.bin")


@pytest.mark.parametrize("compress", [None, "zstd"])
def test_one_size_everywhere_the_bytes_a_read_returns(options, home, compress):
    fs = fsspec.filesystem("vrel", **options, compress=compress)
    top = "pytest/" + home.rstrip("/")
    content = b"12345" * 1000
    fs.pipe_file(f"{top}/d/f", content)
    info = fs.info(f"{top}/d/f")
    assert info["size"] == len(content) == fs.size(f"{top}/d/f")
    assert info["stored_size"] == (len(content) + 8 if compress is None else info["stored_size"]) < len(content) + 9
    [listed] = fs.ls(f"{top}/d")
    found = fs.find(top, detail=True)
    assert listed == found[f"{top}/d/f"] == info
    assert fs.du(top) == len(content) and fs.du(top, total=False) == {f"{top}/d/f": len(content)}
    assert info["mtime"] > 0


def test_find_with_directories_names_those_that_keys_imply(bucket):
    fs, top = bucket
    for name in ("a/b/c.txt", "a/d.txt", "x.txt"):
        fs.pipe_file(f"{top}/{name}", b"1")
    fs.mkdir(f"{top}/e")
    assert fs.find(top, withdirs=True) == [f"{top}/{name}" for name in ("a", "a/b", "a/b/c.txt", "a/d.txt", "e",
                                                                         "x.txt")]
    assert fs.find(top) == [f"{top}/{name}" for name in ("a/b/c.txt", "a/d.txt", "x.txt")]
    details = fs.find(top, withdirs=True, detail=True)
    assert details[f"{top}/a/b"]["type"] == "directory" and details[f"{top}/a/d.txt"]["size"] == 1
    assert fs.glob(f"{top}/**/b") == [f"{top}/a/b"] and fs.glob(f"{top}/*/b") == [f"{top}/a/b"]


@pytest.mark.parametrize("move", [False, True], ids=["copy", "mv"])
def test_recursive_copies_and_moves_keep_empty_directories(bucket, move):
    fs, top = bucket
    fs.pipe_file(f"{top}/src/a.txt", b"a")
    fs.pipe_file(f"{top}/src/sub/b.txt", b"b")
    fs.mkdir(f"{top}/src/empty")
    (fs.mv if move else fs.copy)(f"{top}/src", f"{top}/dst", recursive=True)
    assert fs.find(f"{top}/dst", withdirs=True) == [f"{top}/dst/{n}" for n in ("a.txt", "empty", "sub", "sub/b.txt")]
    assert fs.isdir(f"{top}/dst/empty") and fs.ls(f"{top}/dst/empty") == []
    assert fs.exists(f"{top}/src") != move


def test_removing_a_directorys_last_file_leaves_it_empty(bucket):
    fs, top = bucket
    fs.pipe_file(f"{top}/d/only", b"1")
    fs.pipe_file(f"{top}/d/sub/deeper", b"2")
    fs.rm_file(f"{top}/d/sub/deeper")
    assert fs.ls(f"{top}/d/sub") == [] and fs.isdir(f"{top}/d/sub")
    fs.rm(f"{top}/d/sub", recursive=True)
    fs.rm(f"{top}/d/only")
    assert fs.ls(f"{top}/d") == [] and fs.isdir(f"{top}/d")
    with pytest.raises(FileNotFoundError):
        fs.ls(f"{top}/never")


@pytest.mark.parametrize("compress", [None, "lz4", "zstd"])
def test_pandas_writes_and_reads_a_csv(options, home, compress):
    frame = pandas.DataFrame({"city": ["Lyon", "Zürich", "Porto"] * 1000, "value": range(3000)})
    url = f"vrel://pytest/{home}data.csv"
    frame.to_csv(url, index=False, storage_options={**options, "compress": compress})
    back = pandas.read_csv(url, storage_options=options)
    pandas.testing.assert_frame_equal(back, frame)
