"""What this package mirrors of the C side, held to it by compiling small programs with
the build's compilers: the header's records (size, alignment, each field's offset, size
and signedness) and constants against _library's ctypes declarations, and the mount's
errno table against the exceptions' errnos."""
import ctypes
import errno
import os
import pathlib
import subprocess
import tempfile

import pytest

import vrel
from vrel import _library, errors
from local_server import ROOT

# Every integer constant of _library is the header's VREL_ + its name, and every
# Structure the header's Vrel + its name.
CONSTANTS = {name: value for name, value in vars(_library).items()
             if name.isupper() and isinstance(value, int) and not isinstance(value, bool)}
RECORDS = {name: value for name, value in vars(_library).items()
           if isinstance(value, type) and issubclass(value, ctypes.Structure)}
_INTEGER_CODES = "bBhHiIlLqQ"
# The statuses compared with the mount: every HTTP status, the transport codes and beyond.
STATUSES = range(-1100, 1000)


def _run_compiled(variable, suffix, source, *flags):
    """Compiles source with the compiler named by the environment variable and runs it:
    its standard output. The sanitizer runtime the tests may preload is kept from both."""
    compiler = os.environ.get(variable)
    assert compiler, f"{variable} must name the build's compiler (ctest sets it)"
    environment = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    with tempfile.TemporaryDirectory(prefix="vrel-python-mirror-") as work:
        program = pathlib.Path(work) / "probe"
        (pathlib.Path(work) / f"probe{suffix}").write_text(source)
        built = subprocess.run([compiler, *flags, "-o", str(program), f"probe{suffix}"], cwd=work,
                               env=environment, capture_output=True, text=True)
        assert built.returncode == 0, built.stderr
        ran = subprocess.run([str(program)], env=environment, capture_output=True, text=True, check=True)
        return ran.stdout


def _layout_lines():
    """The C statements printing what the Python side declares, one line per value, and
    the lines the ctypes side expects from them."""
    statements, expected = [], []
    for name, value in CONSTANTS.items():
        statements.append(f'printf("constant {name} %lld\\n", (long long)(VREL_{name}));')
        expected.append(f"constant {name} {value}")
    for name, record in RECORDS.items():
        c_name = "Vrel" + name
        statements.append(f'printf("record {name} %zu %zu\\n", sizeof({c_name}), _Alignof({c_name}));')
        expected.append(f"record {name} {ctypes.sizeof(record)} {ctypes.alignment(record)}")
        for field, kind in record._fields_:
            member = f"(({c_name} *)0)->{field}"
            integer = getattr(kind, "_type_", None) in tuple(_INTEGER_CODES)
            signed = f"(int)((__typeof__({member}))-1 < 0)" if integer else "-1"
            statements.append(f'printf("field {name}.{field} %zu %zu %d\\n", offsetof({c_name}, {field}), '
                              f'sizeof({member}), {signed});')
            expected.append(f"field {name}.{field} {getattr(record, field).offset} {ctypes.sizeof(kind)} "
                            f"{int(kind(-1).value < 0) if integer else -1}")
    return statements, expected


def test_records_and_constants_are_the_headers():
    assert {"FileInfo", "FileStat"} <= set(RECORDS) and "WRITE_FLAGS" in CONSTANTS
    statements, expected = _layout_lines()
    source = ("#include <stddef.h>\n#include <stdio.h>\n#include \"vrel.h\"\nint main(void) {\n    "
              + "\n    ".join(statements) + "\n    return 0;\n}\n")
    printed = _run_compiled("VREL_C_COMPILER", ".c", source, "-std=gnu11", f"-I{ROOT / 'include'}")
    assert printed.splitlines() == expected


def test_exceptions_have_the_mounts_errnos():
    source = ('#include <cstdio>\n#include "errors.h"\nint main() {\n'
              f'    for (int status = {STATUSES.start}; status < {STATUSES.stop}; ++status)\n'
              '        std::printf("%d %d\\n", status, vrel::mount::errnoFor(status));\n}\n')
    printed = _run_compiled("VREL_CXX_COMPILER", ".cpp", source, "-std=c++20", f"-I{ROOT / 'tools/mount'}",
                            str(ROOT / "tools/mount/errors.cpp"))
    mount = dict(tuple(map(int, line.split())) for line in printed.splitlines())
    assert mount[401] == mount[403] == errno.EACCES and mount[404] == errno.ENOENT
    ours = {status: errors.failure(status, "text").errno for status in STATUSES}
    assert ours == mount
    assert errors.failure(None, "text").errno == mount[0]
    for status in STATUSES:
        raised = errors.failure(status, "text")
        assert isinstance(raised, vrel.Error)
        assert isinstance(raised, FileNotFoundError) == (raised.errno == errno.ENOENT), status
        assert isinstance(raised, PermissionError) == (raised.errno == errno.EACCES), status
