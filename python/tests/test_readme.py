"""The README's Python example runs as written, against the local server's bucket demo."""
import os
import subprocess
import sys

import readme
import vrel


def test_the_readme_example_runs_as_written(server):
    package = os.path.dirname(os.path.dirname(vrel.__file__))
    result = subprocess.run([sys.executable, "-c", readme.example()], capture_output=True, text=True, timeout=120,
                            env={**os.environ, **server.environment("demo"), "PYTHONPATH": package})
    assert result.returncode == 0, result.stderr
    readme.check_output(result.stdout)
    with vrel.FileSystem(**server.settings("demo")) as fs:
        assert [entry.name for entry in fs.ls("", recursive=True)] == ["frame.csv"]
        fs.rm("frame.csv")
