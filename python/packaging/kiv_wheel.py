"""The build backend behind `pip install .` and `pip wheel .` (PEP 517, the standard library
only): the project's CMake build of the module, optimised, in build-pip/ of the source tree,
installed stripped as the package kiv_runtime (__init__.abi3.so, __init__.pyi, py.typed) into a
wheel for CPython 3.11 and later on the stable ABI (cp311-abi3), as the module is.

It needs no Python package beyond the interpreter: a virtual environment made with
`python3 -m venv` has pip and setuptools but not `wheel`, and nothing is fetched. The module
reaches none of the npm sources that scripts/setup.sh fetches (tree-sitter grammars, the tensor
library), so the build configures without them and needs no network. The Debian packages of
scripts/setup.sh must be installed. KIV_CMAKE_ARGS adds arguments to the configure step;
CMAKE_BUILD_PARALLEL_LEVEL sets the number of compile jobs (default: the CPUs this process may
run on, which a container or `taskset` may make fewer than the machine's).
"""
import base64
import hashlib
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import tomllib
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD = ROOT / "build-pip" / "cmake"
TAG = "cp311-abi3-" + sysconfig.get_platform().replace("-", "_").replace(".", "_")


def _project():
    with open(ROOT / "pyproject.toml", "rb") as f:
        return tomllib.load(f)["project"]


def _dist_name():
    return _project()["name"].replace("-", "_")


def _dist_info():
    return f"{_dist_name()}-{_project()['version']}.dist-info"


def _metadata():
    p = _project()
    lines = ["Metadata-Version: 2.1", f"Name: {p['name']}", f"Version: {p['version']}",
             f"Summary: {p['description']}", f"Requires-Python: {p['requires-python']}"]
    lines += [f"Classifier: {c}" for c in p.get("classifiers", [])]
    return "\n".join(lines) + "\n"


def _wheel_file():
    return f"Wheel-Version: 1.0\nGenerator: kiv_wheel\nRoot-Is-Purelib: false\nTag: {TAG}\n"


def _write_dist_info(directory):
    info = Path(directory) / _dist_info()
    info.mkdir(parents=True, exist_ok=True)
    (info / "METADATA").write_text(_metadata())
    (info / "WHEEL").write_text(_wheel_file())
    (info / "top_level.txt").write_text("kiv_runtime\n")
    return info


def _usable_cpus():
    """The CPUs this process may run on (its affinity mask), not the machine's cores."""
    try:
        return len(os.sched_getaffinity(0)) or 1
    except (AttributeError, OSError):  # a platform without affinity masks
        return os.cpu_count() or 2


def _build_env():
    env = dict(os.environ)
    # Clones of the tree share compiled objects through ccache, as in the other trees.
    env.setdefault("CCACHE_BASEDIR", str(ROOT))
    env.setdefault("CCACHE_NOHASHDIR", "1")
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", str(_usable_cpus()))
    return env


def _configure_command(cmake, build, env):
    configure = [cmake, "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                 "-DKIV_BUILD_TESTS=OFF", "-DKIV_BUILD_BENCH=OFF",
                 # The npm packages are left out on purpose: the module reaches none of them.
                 f"-DKIV_THIRD_PARTY_DIR={build / 'no-third-party'}", "-DKIV_THIRD_PARTY_LEFT_OUT=ON",
                 # The interpreter that runs the build is the one the module is for.
                 f"-DPython3_EXECUTABLE={sys.executable}"]
    if shutil.which("ninja") and not (build / "CMakeCache.txt").exists():
        configure += ["-G", "Ninja"]
    return configure + shlex.split(env.get("KIV_CMAKE_ARGS", ""))


def _build_package(prefix):
    """Builds the module and installs the package kiv_runtime under `prefix`."""
    cmake = shutil.which("cmake")
    if cmake is None:
        raise RuntimeError("cmake is missing: run scripts/setup.sh (as root) to install the build's Debian packages")
    env = _build_env()
    BUILD.mkdir(parents=True, exist_ok=True)
    configure = _configure_command(cmake, BUILD, env)
    print(f"kiv_wheel: configuring the module's build in {BUILD}", file=sys.stderr, flush=True)
    subprocess.run(configure, check=True, env=env, stdout=sys.stderr)
    print("kiv_wheel: building kiv_runtime (a first build takes several minutes)", file=sys.stderr, flush=True)
    subprocess.run([cmake, "--build", str(BUILD), "--target", "kiv_runtime"], check=True, env=env, stdout=sys.stderr)
    subprocess.run([cmake, "--install", str(BUILD), "--component", "python", "--strip", "--prefix", str(prefix)],
                   check=True, env=env, stdout=sys.stderr)


def _record_line(path, arcname):
    data = Path(path).read_bytes()
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{arcname},sha256={digest},{len(data)}"


# ---- PEP 517 hooks ----------------------------------------------------------------------------

def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return _write_dist_info(metadata_directory).name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    with tempfile.TemporaryDirectory() as tmp:
        staging = Path(tmp)
        _build_package(staging)
        _write_dist_info(staging)
        files = sorted(p for p in staging.rglob("*") if p.is_file())
        name = f"{_dist_name()}-{_project()['version']}-{TAG}.whl"
        record_name = f"{_dist_info()}/RECORD"
        records = []
        target = Path(wheel_directory) / name
        with zipfile.ZipFile(target.with_suffix(".partial"), "w", compression=zipfile.ZIP_DEFLATED) as whl:
            for path in files:
                arcname = path.relative_to(staging).as_posix()
                whl.write(path, arcname)
                records.append(_record_line(path, arcname))
            records.append(f"{record_name},,")
            whl.writestr(record_name, "\n".join(records) + "\n")
        target.with_suffix(".partial").replace(target)
        return name
