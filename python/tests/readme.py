"""The README's Python example, and what it prints when it runs against the local
server's bucket demo."""
import pathlib
import re

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def example():
    section = README.read_text().split("## Python: ", 1)[1]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def check_output(stdout):
    lines = stdout.splitlines()
    assert lines[0] == "b'hello, bucket\\n' zstd", lines
    assert lines[1].startswith("['notes/big.bin', 'notes/hello.txt'] Usage(bytes="), lines
    assert "Lyon" in lines[-2] and "Porto" in lines[-1], lines
