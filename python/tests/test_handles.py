"""Loading the library, settings from the environment, and the file system's life: a
library that is missing or is not libvrel is a clear error; a file system closes once; a
fork while another thread is inside a call leaves the child able to make calls; threads
with file systems of their own call at once."""
import os
import signal
import subprocess
import sys
import threading
import time
import traceback

import pytest

import vrel
from local_server import LocalServer

PACKAGE = os.path.dirname(os.path.dirname(vrel.__file__))


def load_with(library):
    return subprocess.run([sys.executable, "-c", "import vrel; vrel.FileSystem('http://127.0.0.1:1', 'i', 's', 'b')"],
                          env={**os.environ, "VREL_LIBRARY": library, "PYTHONPATH": PACKAGE},
                          capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("library,says", [
    ("/nonexistent/libvrel.so.1.1", "cannot load libvrel from '/nonexistent/libvrel.so.1.1'"),
    ("libz.so.1", "libz.so.1 is not libvrel 1.1: it does not export vrelGetLastError"),
])
def test_a_library_that_cannot_serve_is_a_clear_error(library, says):
    result = load_with(library)
    assert result.returncode != 0
    assert "vrel._library.LibraryError: " + says in result.stderr


def test_settings_come_from_the_environment(server, monkeypatch):
    for name, value in server.environment().items():
        monkeypatch.setenv(name, value)
    with vrel.FileSystem() as fs:
        fs.write_bytes("from-env", b"1")
        assert fs.bucket == "pytest" and fs.exists("from-env")
        fs.rm("from-env")
    monkeypatch.delenv("OSS_ACCESS_KEY_SECRET")
    with pytest.raises(ValueError, match="no access key secret: give access_key_secret= or set OSS_ACCESS_KEY_SECRET"):
        vrel.FileSystem()
    with pytest.raises(ValueError, match="endpoint is empty"):
        vrel.FileSystem(endpoint="", access_key_secret="s")


def test_a_file_system_closes_once_and_not_under_open_files(server):
    fs = vrel.FileSystem(**server.settings())
    file = fs.open("pending", "wb")
    with pytest.raises(OSError, match="still open"):
        fs.close()
    file.write(b"kept")
    file.close()
    fs.close()
    fs.close()
    assert fs.closed
    with pytest.raises(ValueError, match="closed"):
        fs.exists("pending")
    with vrel.FileSystem(**server.settings()) as again:
        assert again.read_bytes("pending") == b"kept"
        again.rm("pending")


def test_a_fork_while_another_thread_waits_in_a_call_does_not_hang_the_child(server, fs, home):
    # A thread waits inside a call (the server stalls its answer) while the process forks:
    # the child, where that thread does not exist, must still make calls. It makes them
    # to a server of its own: the library's idle connections to the first one are the
    # parent's too.
    server.fault("stall", ms=6000, key=home + "slow")
    waiting = threading.Thread(target=fs.exists, args=(home + "slow",))
    other = LocalServer(buckets=("child",))
    try:
        waiting.start()
        deadline = time.monotonic() + 30
        while fs._lock.acquire(blocking=False):   # until the thread holds it
            fs._lock.release()
            assert time.monotonic() < deadline, "the waiting call never started"
            time.sleep(0.001)
        # Then a second for its request to be sent, so that the fork finds it waiting for
        # the stalled answer (inside the call, holding the lock), not in the middle of an
        # allocation: the sanitizers' allocator has no fork handlers, and a child forked
        # while another thread holds its lock would hang in its first allocation.
        time.sleep(1)
        child = os.fork()
        if child == 0:
            status = 1
            try:
                with vrel.FileSystem(**other.settings("child")) as own:
                    own.write_bytes("file", b"from the child")
                    status = 0 if own.read_bytes("file") == b"from the child" else 1
            except BaseException:
                traceback.print_exc()
            finally:
                os._exit(status)
        deadline = time.monotonic() + 60
        while (finished := os.waitpid(child, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        if finished[0] == 0:
            os.kill(child, signal.SIGKILL)
            os.waitpid(child, 0)
        waiting.join()
    finally:
        other.stop()
    assert finished[0] == child, "the child hung"
    assert os.waitstatus_to_exitcode(finished[1]) == 0


def test_threads_with_file_systems_of_their_own_call_at_once(server, fs, home):
    # While one thread's call waits for the service (its answer stalled), another
    # thread's calls on its own file system are answered: the first call is still
    # inside the library when the second is done. Calls on one file system still take
    # turns.
    fs.write_bytes(home + "file", b"quick")
    server.fault("stall", ms=5000, key=home + "slow")
    waiting = threading.Thread(target=fs.exists, args=(home + "slow",))
    waiting.start()
    deadline = time.monotonic() + 30
    while fs._lock.acquire(blocking=False):   # until the thread is inside its call
        fs._lock.release()
        assert time.monotonic() < deadline, "the waiting call never started"
        time.sleep(0.001)
    with vrel.FileSystem(**server.settings()) as own:
        assert own.read_bytes(home + "file") == b"quick" and own.exists(home + "file")
        overlapped = waiting.is_alive()
        with pytest.raises(FileNotFoundError):
            own.stat(home + "absent")
    waiting.join()
    assert overlapped
