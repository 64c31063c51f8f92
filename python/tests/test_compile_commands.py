"""The compile commands of the build tree under test name the checkout's own folder only where the
compiler cache makes the path relative (include folders, the source, the output): a path in a
definition, or a unity batch's `__FILE__` left absolute, would make a clone elsewhere (a fresh one,
as CI runs the test command) compile that object anew instead of finding it in the cache."""
import json
import os
import pathlib
import shlex

import pytest

BUILD = pathlib.Path(os.environ.get("KIV_BUILD_DIR") or pathlib.Path(__file__).resolve().parents[2] / "build")


def source_dir():
    cache = BUILD / "CMakeCache.txt"
    if not cache.exists():
        pytest.skip(f"no CMake cache in {BUILD}")
    for line in cache.read_text().splitlines():
        if line.startswith("CMAKE_HOME_DIRECTORY:"):
            return line.split("=", 1)[1]
    pytest.fail(f"{cache} names no source folder")


def commands():
    path = BUILD / "compile_commands.json"
    if not path.exists():
        pytest.skip(f"no {path}")
    return [(entry["file"], shlex.split(entry["command"])) for entry in json.loads(path.read_text())]


def test_no_definition_holds_the_checkouts_folder():
    root = source_dir()
    found = [f"{file}: {arg}" for file, args in commands() for arg in args if arg.startswith("-D") and root in arg]
    assert found == []


def test_macros_name_every_source_by_its_path_in_the_tree():
    flag = f"-fmacro-prefix-map={source_dir()}/="
    assert [file for file, args in commands() if flag not in args] == []
