"""The build behind `pip install .`: the project's CMake build of the module, optimised, in
build-pip/ of the source tree, installed stripped into the wheel as the package kiv_runtime
(__init__.abi3.so, __init__.pyi, py.typed). The wheel is for CPython 3.11 and later on the
stable ABI (cp311-abi3), as the module is.

The module reaches none of the npm sources that scripts/setup.sh fetches (tree-sitter grammars,
the tensor library), so this build configures without them and needs no network. The Debian
packages of scripts/setup.sh must be installed. KIV_CMAKE_ARGS adds arguments to the configure
step; CMAKE_BUILD_PARALLEL_LEVEL sets the number of compile jobs (default: the cores).
"""
import os
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
BUILD_BASE = "build-pip"


class CMakeModule(Extension):
    def __init__(self):
        super().__init__("kiv_runtime", sources=[], py_limited_api=True)


class BuildWithCMake(build_ext):
    def build_extension(self, ext):
        build = ROOT / BUILD_BASE / "cmake"
        build.mkdir(parents=True, exist_ok=True)
        cmake = shutil.which("cmake")
        if cmake is None:
            raise RuntimeError("cmake is missing: run scripts/setup.sh (as root) to install the build's Debian packages")
        env = dict(os.environ)
        # Clones of the tree share compiled objects through ccache, as in the other trees.
        env.setdefault("CCACHE_BASEDIR", str(ROOT))
        env.setdefault("CCACHE_NOHASHDIR", "1")
        env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 2))
        configure = [cmake, "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                     "-DKIV_BUILD_TESTS=OFF", "-DKIV_BUILD_BENCH=OFF",
                     f"-DKIV_THIRD_PARTY_DIR={build / 'no-third-party'}",
                     # The interpreter that runs this build is the one the module is for.
                     f"-DPython3_EXECUTABLE={sys.executable}"]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"] if not (build / "CMakeCache.txt").exists() else []
        configure += shlex.split(env.get("KIV_CMAKE_ARGS", ""))
        self.announce("configuring the module's CMake build in " + str(build), level=2)
        subprocess.run(configure, check=True, env=env)
        self.announce("building kiv_runtime (a first build takes several minutes)", level=2)
        subprocess.run([cmake, "--build", str(build), "--target", "kiv_runtime"], check=True, env=env)
        # The package goes where setuptools collects the wheel's files.
        subprocess.run([cmake, "--install", str(build), "--component", "python", "--strip",
                        "--prefix", str(Path(self.build_lib).resolve())], check=True, env=env)

    def get_outputs(self):
        package = Path(self.build_lib) / "kiv_runtime"
        return [str(package / name) for name in ("__init__.abi3.so", "__init__.pyi", "py.typed")]


(ROOT / BUILD_BASE).mkdir(exist_ok=True)
setup(
    # The package is the module itself; no Python sources to discover in the tree.
    packages=[],
    py_modules=[],
    ext_modules=[CMakeModule()],
    cmdclass={"build_ext": BuildWithCMake},
    options={
        "build": {"build_base": BUILD_BASE},
        "egg_info": {"egg_base": BUILD_BASE},
        "bdist_wheel": {"py_limited_api": "cp311"},
    },
)
