"""Failures become exceptions with the status and the library's text: an absent key, a
refusal, a retried 503, a cut object (an error, never a short read), bad arguments, and
concurrent failures that each keep their own message, a recursive copy whose listing
fails, and vrel:// paths in errors: with their bucket, a missing bucket as one; a
service nobody answers, as the transport's negative code."""
import errno
import socket
import threading

import fsspec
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


@pytest.mark.parametrize("status,code", [(403, "AccessDenied"), (401, "Unauthorized")])
def test_a_refusal_is_a_permission_error_with_the_services_text(server, fs, home, status, code):
    fs.write_bytes(home + "file", b"secret plans")
    server.fault("status", status=status, code=code, message="no reading here", key=home + "file")
    with pytest.raises(PermissionError) as raised:
        fs.read_bytes(home + "file")
    assert raised.value.status == status and raised.value.errno == errno.EACCES
    assert raised.value.strerror == f"Error code {status} : no reading here"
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


# Calls on a service that refuses every connection: a listing and a size, whose status
# is read from the library's text, and calls that are given it as their result.
UNREACHABLE = {
    "ls": lambda fs: fs.ls("dir/"),
    "du": lambda fs: fs.du("dir"),
    "stat": lambda fs: fs.stat("key"),
    "read_bytes": lambda fs: fs.read_bytes("key"),
}


@pytest.fixture
def unreachable(server):
    """A file system on a loopback port that is bound but not listening."""
    with socket.socket() as refusing:
        refusing.bind(("127.0.0.1", 0))
        settings = {**server.settings(), "endpoint": "http://127.0.0.1:%d" % refusing.getsockname()[1]}
        with vrel.FileSystem(**settings) as fs:
            yield fs


@pytest.mark.parametrize("call", UNREACHABLE, ids=list(UNREACHABLE))
def test_an_unreachable_service_is_the_negative_transport_code(unreachable, call):
    with pytest.raises(vrel.Error) as raised:
        UNREACHABLE[call](unreachable)
    status = raised.value.status
    assert isinstance(status, int) and status < 0, status
    assert raised.value.strerror.startswith(f"Error code {status} : ")
    assert raised.value.errno == errno.EIO and not isinstance(raised.value, (FileNotFoundError, PermissionError))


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


# How the listing under a recursive copy fails: (fault, then fault) as the server takes
# them in order, the first one matching each listing. A copy either copies everything or
# raises with the listing's text.
LISTING_FAILURES = {
    "every listing refused": [dict(action="status", status=403, code="AccessDenied", message="no listing",
                                   op="list", count=10)],
    "a later listing refused": [dict(action="stall", ms=1, op="list", count=1),
                                dict(action="status", status=403, code="AccessDenied", message="no listing",
                                     op="list", count=10)],
}


@pytest.mark.parametrize("case", LISTING_FAILURES, ids=list(LISTING_FAILURES))
def test_a_recursive_copy_never_reads_as_done_when_its_listing_failed(server, fs, home, case):
    for name in ("a", "sub/b"):
        fs.write_bytes(home + "src/" + name, name.encode())
    server.clear()
    for fault in LISTING_FAILURES[case]:
        server.fault(**fault)
    try:
        fs.copy(home + "src", home + "dst", recursive=True)
    except PermissionError as raised:
        assert raised.status == 403 and "no listing" in raised.strerror
    else:
        server.clear()
        assert fs.read_bytes(home + "dst/a") == b"a" and fs.read_bytes(home + "dst/sub/b") == b"sub/b"
    server.clear()
    if case == "every listing refused":
        assert not fs.exists(home + "dst/a")


def _protocol(server, **changes):
    settings = {**server.settings(), **changes}
    del settings["bucket"]
    return fsspec.filesystem("vrel", skip_instance_cache=True, **settings)


# (path, call): each names its path with the bucket; in a bucket that does not exist, the
# exception says so, and names the bucket.
PATH_CALLS = {
    "info": lambda fs, path: fs.info(path),
    "ls": lambda fs, path: fs.ls(path),
    "cat_file": lambda fs, path: fs.cat_file(path),
    "open": lambda fs, path: fs.open(path, "rb"),
    "rm_file": lambda fs, path: fs.rm_file(path),
}


@pytest.mark.parametrize("call", PATH_CALLS, ids=list(PATH_CALLS))
def test_paths_in_errors_keep_their_bucket_and_a_missing_bucket_says_so(server, home, call):
    fs = _protocol(server)
    with pytest.raises(FileNotFoundError) as absent:
        PATH_CALLS[call](fs, f"pytest/{home}absent")
    assert absent.value.filename == f"pytest/{home}absent"
    assert "bucket" not in absent.value.strerror
    with pytest.raises(FileNotFoundError) as missing:
        PATH_CALLS[call](fs, "nobucket/absent")
    assert missing.value.filename == "nobucket"
    assert "The specified bucket does not exist" in missing.value.strerror


def test_refused_credentials_say_so_and_name_the_bucket(server):
    fs = _protocol(server, access_key_secret="not the secret")
    with pytest.raises(PermissionError) as refused:
        fs.ls("pytest")
    assert refused.value.filename == "pytest"
    assert refused.value.strerror.startswith("Error code 403 : The request signature we calculated")
    assert str(refused.value).endswith(": 'pytest'")


def test_credentials_that_may_not_list_still_find_a_key_absent(server, home):
    # The bucket check behind an absent answer is a listing; refused, it says nothing of
    # the bucket, and the key is still absent.
    server.fault("status", status=403, code="AccessDenied", message="no listing", op="list", count=10)
    with vrel.FileSystem(**server.settings()) as fs:
        assert fs.exists(home + "absent") is False
        with pytest.raises(FileNotFoundError):
            fs.stat(home + "absent")
    server.clear()
