#!/usr/bin/env python3
"""kiv-inference's folders include each other one way only.

The order is the folder table of "Inside kiv-inference" in docs/architecture.md: a file may
include its own folder and the folders listed above its own, never one below it nor another
folder of its own row. A folder of src/ or include/kiv/inference/ missing from the table fails
too, so the table stays complete.

Usage: folder_order.py <repository root>
"""

import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.MULTILINE)
TOP = "top level"


def folder_ranks(architecture: str) -> dict[str, int]:
    """Folder name -> its row in the table; TOP for the files directly under the roots."""
    section = architecture.split("## Inside kiv-inference", 1)[1].split("\n## ", 1)[0]
    ranks: dict[str, int] = {}
    row = 0
    for line in section.splitlines():
        if not line.startswith("| ") or line.startswith("| folder") or line.startswith("|---"):
            continue
        first = line.split("|")[1].strip()
        names = [TOP] if first == TOP else re.findall(r"`([a-z_]+)/`", first)
        if not names:
            continue
        for name in names:
            ranks[name] = row
        row += 1
    return ranks


def folder_of(relative: pathlib.PurePath) -> str:
    return relative.parts[0] if len(relative.parts) > 1 else TOP


def main() -> int:
    root = pathlib.Path(sys.argv[1])
    ranks = folder_ranks((root / "docs" / "architecture.md").read_text(encoding="utf-8"))
    component = root / "components" / "kiv-inference"
    src = component / "src"
    roots = [src, component / "include" / "kiv" / "inference"]
    src_folders = {p.name for p in src.iterdir() if p.is_dir()}
    problems = []
    for base in roots:
        for path in sorted(base.rglob("*")):
            if not path.is_file() or path.suffix not in {".hpp", ".cpp", ".h", ".inc"}:
                continue
            relative = path.relative_to(base)
            own = folder_of(relative)
            where = path.relative_to(component)
            if own not in ranks:
                problems.append(f"{where}: folder {own}/ is not in the table of docs/architecture.md")
                continue
            for included in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
                if included.startswith("kiv/inference/"):
                    target = folder_of(pathlib.PurePosixPath(included[len("kiv/inference/"):]))
                elif included.split("/", 1)[0] in src_folders:
                    target = included.split("/", 1)[0]
                else:
                    continue  # the same folder, another component or a library
                if target == own:
                    continue
                if target not in ranks:
                    problems.append(f"{where}: includes {included}, of a folder not in the table")
                elif ranks[target] >= ranks[own]:
                    problems.append(f"{where}: {own}/ includes {included}, of {target}/, which is not above it")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
