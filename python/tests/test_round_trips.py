"""Files written from Python read back by the C tool and the reverse, for every
compression method, with the method the container says checked through vrel stat."""
import subprocess

import pytest

from data import text_like

METHODS = [("none", "none"), ("lz4", "lz4"), ("zstd", "zstd"), ("zstd:19", "zstd")]
SIZES = [0, 1, 3 * 1024 * 1024 + 17]


def tool(vrel_tool, server, *arguments, **options):
    return subprocess.run([vrel_tool, *arguments], env=server.environment(), capture_output=True, check=True,
                          timeout=120, **options)


@pytest.mark.parametrize("size", SIZES)
@pytest.mark.parametrize("compress,method", METHODS)
def test_written_from_python_read_by_the_tool(server, fs, home, vrel_tool, compress, method, size):
    content = text_like(size)
    fs.compress = compress
    with fs.open(home + "file", "wb") as file:
        for start in range(0, size, 1 << 20):
            file.write(content[start:start + (1 << 20)])
    assert tool(vrel_tool, server, "cat", home + "file").stdout == content
    stat = fs.stat(home + "file")
    assert stat.length == size
    # Compression that does not pay is stored (an empty or a one-byte file).
    assert stat.method == (method if size > 1 else "none")


@pytest.mark.parametrize("size", SIZES[1:])
@pytest.mark.parametrize("compress,method", METHODS)
def test_written_by_the_tool_read_from_python(server, fs, home, vrel_tool, tmp_path, compress, method, size):
    content = text_like(size, seed=size)
    (tmp_path / "source").write_bytes(content)
    tool(vrel_tool, server, "put", "--compress", compress, str(tmp_path / "source"), home + "file")
    assert fs.stat(home + "file").method == (method if size > 1 else "none")
    assert fs.read_bytes(home + "file") == content
    with fs.open(home + "file") as file:
        pieces = iter(lambda: file.read(100_000), b"")
        assert b"".join(pieces) == content
