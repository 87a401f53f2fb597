"""The package installed for an interpreter of its own: the library installed into a
prefix (cmake --install, component runtime), a venv made at that prefix, `pip install` of
the package's source into it with no network, and the README example run by the venv's
interpreter against the local server, with neither VREL_LIBRARY nor PYTHONPATH: the module
must come from the venv and find the library of its prefix.

    install_check.py BUILD_DIR CMAKE LIBDIR WORK_DIR
"""
import os
import pathlib
import shutil
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import readme  # noqa: E402
from local_server import LocalServer  # noqa: E402

SOURCE = pathlib.Path(__file__).resolve().parents[1]


def run(*command, **options):
    result = subprocess.run(command, capture_output=True, text=True, timeout=600, **options)
    if result.returncode != 0:
        raise SystemExit(f"{' '.join(map(str, command))} failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
    return result.stdout


def main(build, cmake, libdir, work):
    work = pathlib.Path(work)
    shutil.rmtree(work, ignore_errors=True)
    prefix, source = work / "prefix", work / "source"
    run(cmake, "--install", build, "--prefix", prefix, "--component", "runtime")
    # The package's source as pip is handed it, without the tests or the Debian metadata.
    source.mkdir(parents=True)
    shutil.copy(SOURCE / "pyproject.toml", source)
    shutil.copytree(SOURCE / "vrel", source / "vrel", ignore=shutil.ignore_patterns("__pycache__"))
    # What the interpreter gets: nothing of this build but the installed prefix, no user
    # configuration of pip, no user site directory.
    environment = {name: value for name, value in os.environ.items()
                   if name not in ("VREL_LIBRARY", "PYTHONPATH", "PYTHONHOME")}
    environment.update(HOME=str(work), PIP_CONFIG_FILE=os.devnull, PYTHONNOUSERSITE="1",
                       PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_CACHE_DIR="1")
    # The venv sees the system's site packages for pandas and fsspec, which the example
    # uses; its own site directory comes first, so vrel is the one installed here.
    run(sys.executable, "-m", "venv", "--system-site-packages", prefix, env=environment)
    python = prefix / "bin" / "python"
    run(python, "-m", "pip", "install", "--no-build-isolation", "--no-index", source, env=environment, cwd=work)
    where = run(python, "-c", "import vrel, vrel._library as l; print(vrel.__file__); print(l.library().path); "
                "print(vrel.__version__)", env=environment, cwd=work).splitlines()
    assert where[0].startswith(str(prefix / "lib")) and "site-packages" in where[0], where
    assert where[1] == str(prefix / libdir / "libvrel.so.1.1"), where
    server = LocalServer()
    try:
        output = run(python, "-c", readme.example(), env={**environment, **server.environment("demo")}, cwd=work)
    finally:
        server.stop()
    readme.check_output(output)
    shutil.rmtree(work)
    print(f"vrel installed by pip into a venv at the prefix, from {where[0]}, with {where[1]}: the README example ran")


if __name__ == "__main__":
    main(*sys.argv[1:])
