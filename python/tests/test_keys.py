"""Keys whose bytes are not UTF-8 (which a listing may hand out) go to the service as the
same bytes from every call: one rule for keys, lone surrogates for such bytes, both ways.
The local server refuses such keys (400), which shows that the call was made with them."""
import urllib.parse

import fsspec
import pytest

import vrel
from vrel.keys import key_bytes, key_text

RAW = b"caf\xe9/\xff\xfe.bin"

def _cat_file(server, key):
    settings = server.settings()
    del settings["bucket"]
    return fsspec.filesystem("vrel", **settings).cat_file("pytest/" + key, 1, 3)


CALLS = {
    "open for reading": lambda fs, key, server: fs.open(key),
    "open for writing": lambda fs, key, server: fs.write_bytes(key, b"x"),
    "read_bytes": lambda fs, key, server: fs.read_bytes(key),
    "stat": lambda fs, key, server: fs.stat(key),
    "exists": lambda fs, key, server: fs.exists(key),
    "rm": lambda fs, key, server: fs.rm(key),
    "copy": lambda fs, key, server: fs.copy(key, key + ".copy"),
    "cat_file": lambda fs, key, server: _cat_file(server, key),
}


def test_a_key_is_the_same_bytes_both_ways():
    for raw in (RAW, b"\x80", bytes(range(1, 256)), "Zürich/ü".encode()):
        assert key_bytes(key_text(raw)) == raw
    with pytest.raises(ValueError, match="surrogate"):
        key_bytes("\ud800")


@pytest.mark.parametrize("call", CALLS, ids=list(CALLS))
def test_every_call_sends_a_listed_key_as_its_bytes(server, fs, home, call):
    key = home + key_text(RAW)
    server.clear()
    with pytest.raises(vrel.Error) as raised:
        CALLS[call](fs, key, server)
    assert raised.value.status == 400
    sent = [urllib.parse.unquote_to_bytes(entry["path"]) for entry in server.journal()]
    assert any(path.startswith(b"/pytest/" + home.encode() + RAW) for path in sent), sent
