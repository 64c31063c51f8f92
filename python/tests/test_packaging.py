"""The wheel of `pip install .` / `pip wheel .` (python/packaging/kiv_wheel.py), made from the
module of this build tree instead of a fresh optimised build (the backend's CMake build is the
tree's own build, which the test command has just run): its name and files, and the package as
pip installs it into a new virtual environment, imported and read by a type checker there."""
import base64
import csv
import hashlib
import io
import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("KIV_BUILD_DIR") or ROOT / "build")
sys.path.insert(0, str(ROOT / "python" / "packaging"))
import kiv_wheel  # noqa: E402


@pytest.fixture
def wheel(tmp_path):
    # One test uses it: under the sanitizers the module is hundreds of megabytes, and a second
    # test could run in another worker and build its own.
    out = tmp_path / "wheel"
    out.mkdir()

    def install_from_this_tree(prefix):
        subprocess.run(["cmake", "--install", str(BUILD), "--component", "python", "--strip", "--prefix", str(prefix)],
                       check=True, capture_output=True)

    original = kiv_wheel._build_package
    kiv_wheel._build_package = install_from_this_tree
    try:
        name = kiv_wheel.build_wheel(str(out))
    finally:
        kiv_wheel._build_package = original
    yield out / name
    shutil.rmtree(out)


@pytest.fixture
def venv(tmp_path):
    path = tmp_path / "v"
    yield path
    shutil.rmtree(path, ignore_errors=True)


def test_the_wheel_installs_into_a_new_environment(wheel, venv, tmp_path):
    assert wheel.name == "kiv_runtime-0.46.0-cp311-abi3-linux_x86_64.whl"
    with zipfile.ZipFile(wheel) as z:
        names = set(z.namelist())
        info = "kiv_runtime-0.46.0.dist-info/"
        assert names == {"kiv_runtime/__init__.abi3.so", "kiv_runtime/__init__.pyi", "kiv_runtime/py.typed",
                         info + "METADATA", info + "WHEEL", info + "top_level.txt", info + "RECORD"}
        assert "Tag: cp311-abi3-linux_x86_64" in z.read(info + "WHEEL").decode()
        assert "Requires-Python: >=3.11" in z.read(info + "METADATA").decode()
        rows = list(csv.reader(io.StringIO(z.read(info + "RECORD").decode())))
        assert {r[0] for r in rows} == names
        for path, digest, size in rows:
            if path == info + "RECORD":
                assert digest == size == ""
                continue
            data = z.read(path)
            assert size == str(len(data))
            assert digest == "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        # Installed without its symbol tables.
        module = z.extract("kiv_runtime/__init__.abi3.so", tmp_path)
    symbols = subprocess.run(["nm", module], capture_output=True, text=True)
    os.remove(module)
    assert "no symbols" in symbols.stderr

    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True)
    python = venv / "bin" / "python"
    subprocess.run([sys.executable, "-m", "pip", "--python", str(python), "install", "--no-index", "--no-deps",
                    "--disable-pip-version-check", "-q", str(wheel)], check=True, capture_output=True)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "KIV_BUILD_DIR")}
    run = subprocess.run([str(python), "-c", "import kiv_runtime; print(kiv_runtime.__file__); "
                          "print(kiv_runtime.protocol_version())"], cwd=tmp_path, env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    path, version = run.stdout.split()
    assert Path(path).parent.name == "kiv_runtime" and path.startswith(str(venv)) and version == "2"

    # A type checker finds the installed stubs through py.typed, with no search path of its own.
    program = tmp_path / "user.py"
    program.write_text("import kiv_runtime\nv: str = kiv_runtime.protocol_version()\n")
    env.pop("LD_PRELOAD", None)
    check = subprocess.run([sys.executable, "-m", "mypy", "--python-executable", str(python), "--no-error-summary",
                            "--cache-dir", str(tmp_path / "cache"), str(program)],
                           cwd=tmp_path, env=env, capture_output=True, text=True)
    assert check.stdout.count(": error:") == 1, check.stdout + check.stderr
    assert 'Incompatible types in assignment (expression has type "int", variable has type "str")' in check.stdout


def test_the_build_counts_the_cpus_it_may_use_and_says_why_sources_are_left_out(tmp_path):
    # Pinned to one CPU (as a container or taskset pins it), the build starts one compile job.
    cpu = min(os.sched_getaffinity(0))
    env = {k: v for k, v in os.environ.items() if k != "CMAKE_BUILD_PARALLEL_LEVEL"}
    probe = (f"import os, sys; os.sched_setaffinity(0, {{{cpu}}}); sys.path.insert(0, {str(ROOT / 'python' / 'packaging')!r}); "
             "import kiv_wheel; print(kiv_wheel._build_env()['CMAKE_BUILD_PARALLEL_LEVEL'])")
    jobs = subprocess.run([sys.executable, "-c", probe], env=env, capture_output=True, text=True)
    assert (jobs.returncode, jobs.stdout) == (0, "1\n"), jobs.stderr

    # The wheel's configure step (only that: the build is the tree's own) says that it leaves the
    # npm sources out on purpose, not how to fetch them.
    build = tmp_path / "cmake"
    configure = kiv_wheel._configure_command("cmake", build, {"KIV_CMAKE_ARGS": ""})
    cmake_env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}  # a sanitizer runtime stays out of cmake
    done = subprocess.run(configure, capture_output=True, text=True, env=cmake_env)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = [line for line in done.stdout.splitlines() if line.startswith("-- kiv: ")]
    assert lines == [f"-- kiv: no ggml sources under {build / 'no-third-party'}: the wheel leaves them out on purpose "
                     "(its module uses none of them); nothing needs fetching",
                     f"-- kiv: tree-sitter sources missing under {build / 'no-third-party'}: the wheel leaves them "
                     "out on purpose (its module uses none of them); nothing needs fetching"], done.stdout
