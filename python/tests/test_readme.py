"""The README's Python example runs as written, against the local server's bucket demo."""
import os
import pathlib
import re
import subprocess
import sys

import vrel

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def test_the_readme_example_runs_as_written(server):
    section = README.read_text().split("## Python: ", 1)[1]
    example = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    package = os.path.dirname(os.path.dirname(vrel.__file__))
    result = subprocess.run([sys.executable, "-c", example], capture_output=True, text=True, timeout=120,
                            env={**os.environ, **server.environment("demo"), "PYTHONPATH": package})
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "b'hello, bucket\\n' zstd"
    assert lines[1].startswith("['notes/big.bin', 'notes/hello.txt'] Usage(bytes=")
    assert "Lyon" in lines[-2] and "Porto" in lines[-1]
    with vrel.FileSystem(**server.settings("demo")) as fs:
        assert [entry.name for entry in fs.ls("", recursive=True)] == ["frame.csv"]
        fs.rm("frame.csv")
