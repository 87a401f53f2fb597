"""Failures become exceptions with the status and the library's text: an absent key, a
refusal, a retried 503, a cut object (an error, never a short read), bad arguments, and
concurrent failures that each keep their own message."""
import threading

import pytest

import vrel
from data import text_like

ABSENT = {
    "open": lambda fs, key: fs.open(key),
    "read_bytes": lambda fs, key: fs.read_bytes(key),
    "stat": lambda fs, key: fs.stat(key),
    "rm": lambda fs, key: fs.rm(key),
    "rm directory": lambda fs, key: fs.rm(key, recursive=True),
    "copy": lambda fs, key: fs.copy(key, key + ".copy"),
    "copy directory": lambda fs, key: fs.copy(key, key + ".copy", recursive=True),
}


@pytest.mark.parametrize("operation", ABSENT, ids=list(ABSENT))
def test_an_absent_key_is_file_not_found(fs, home, operation):
    with pytest.raises(FileNotFoundError) as raised:
        ABSENT[operation](fs, home + "absent")
    assert isinstance(raised.value, vrel.Error) and raised.value.status == 404
    assert not fs.exists(home + "absent.copy")


def test_a_refusal_is_a_permission_error_with_the_services_text(server, fs, home):
    fs.write_bytes(home + "file", b"secret plans")
    server.fault("status", status=403, code="AccessDenied", message="no reading here", key=home + "file")
    with pytest.raises(PermissionError) as raised:
        fs.read_bytes(home + "file")
    assert raised.value.status == 403
    assert raised.value.strerror == "Error code 403 : no reading here"
    assert server.secret not in str(raised.value) + repr(fs) + repr(raised.value)


def test_a_refused_upload_stores_nothing(server, fs, home):
    server.fault("status", status=403, code="AccessDenied", message="read only", op="put")
    with pytest.raises(PermissionError):
        fs.write_bytes(home + "file", b"bytes")
    assert not fs.exists(home + "file")


@pytest.mark.parametrize("failures,succeeds", [(1, True), (2, True), (3, False)])
def test_503_is_retried_up_to_the_attempts(server, fs, home, failures, succeeds):
    fs.write_bytes(home + "file", b"abc" * 1000)
    server.clear()
    server.fault("status", status=503, code="ServiceUnavailable", message="busy", op="get",
                 key=home + "file", count=failures)
    if succeeds:
        assert fs.read_bytes(home + "file") == b"abc" * 1000
    else:
        with pytest.raises(OSError) as raised:
            fs.read_bytes(home + "file")
        assert raised.value.status == 503 and "busy" in raised.value.strerror
    assert [e["status"] for e in server.journal()][:failures] == ["503"] * failures


@pytest.mark.parametrize("compress", ["none", "zstd"])
@pytest.mark.parametrize("piece", [None, 1 << 20])
def test_a_cut_object_is_an_error_never_a_short_read(server, fs, home, compress, piece):
    content = text_like(3 << 20)
    fs.compress = compress
    fs.write_bytes(home + "file", content)
    with fs.open(home + "file") as file:
        server.fault("short-body", op="get", key=home + "file", count=100)
        with pytest.raises(OSError) as raised:
            while file.read(piece):
                pass
    assert raised.value.strerror


BAD_INPUT = {
    "NUL in a key": (lambda fs: fs.write_bytes("a\0b", b"x"), ValueError),
    "key not a str": (lambda fs: fs.exists(b"bytes"), TypeError),
    "append mode": (lambda fs: fs.open("k", "ab"), ValueError),
    "unknown compression": (lambda fs: setattr(fs, "compress", "gzip"), ValueError),
    "zstd level out of range": (lambda fs: setattr(fs, "compress", "zstd:99"), ValueError),
    "the whole bucket": (lambda fs: fs.rm("", recursive=True), ValueError),
}


@pytest.mark.parametrize("case", BAD_INPUT, ids=list(BAD_INPUT))
def test_bad_input_is_refused_before_any_request(server, fs, case):
    call, kind = BAD_INPUT[case]
    server.clear()
    with pytest.raises(kind):
        call(fs)
    assert server.journal() == []


def test_concurrent_failures_each_carry_their_own_message(server, home):
    # Two statuses that are not retried, on two keys, failing from two threads at once:
    # each exception's text must be that of its own call.
    server.fault("status", status=403, code="AccessDenied", message="refused", key=home + "a", count=10**6)
    server.fault("status", status=409, code="Conflict", message="conflict", key=home + "b", count=10**6)
    mismatches, rounds = [], 150

    def fail_repeatedly(key, status):
        with vrel.FileSystem(**server.settings()) as fs:
            for _ in range(rounds):
                try:
                    fs.exists(key)
                except vrel.Error as failure:
                    if failure.status != status or not failure.strerror.startswith(f"Error code {status} :"):
                        mismatches.append((status, failure.status, failure.strerror))
                else:
                    mismatches.append((status, "no failure"))

    threads = [threading.Thread(target=fail_repeatedly, args=(home + k, s)) for k, s in (("a", 403), ("b", 409))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    server.clear()
    assert mismatches == []
