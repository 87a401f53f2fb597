"""Fixtures: one local server for the session, a file system on it per test, a directory
of the bucket of the test's own, and vrel:// on the server. A server that cannot start
fails the tests that need it (an error in pytest's report and exit status), never a skip."""
import re

import fsspec
import pytest

import vrel
from local_server import LocalServer, program


@pytest.fixture(scope="session")
def server():
    started = LocalServer()
    yield started
    started.stop()


@pytest.fixture
def fs(server):
    server.clear()
    with vrel.FileSystem(**server.settings()) as opened:
        yield opened
    server.clear()


@pytest.fixture
def home(request):
    """A directory of the test's own in the bucket, such as "test_read_lz4_/"."""
    return re.sub(r"[^A-Za-z0-9_.-]", "_", request.node.name) + "/"


@pytest.fixture
def options(server):
    """The settings of vrel:// on the local server (the bucket comes from each path)."""
    settings = server.settings()
    del settings["bucket"]
    return settings


@pytest.fixture
def bucket(options, home):
    """A vrel:// file system and the test's own directory in it, "pytest/HOME"."""
    return fsspec.filesystem("vrel", **options), "pytest/" + home.rstrip("/")


@pytest.fixture(scope="session")
def vrel_tool():
    return program("VREL_TOOL", "tools/vrel/vrel", "vrel")
