#!/usr/bin/env python3
"""The engine's folder rules (docs/architecture.md, "Inside the engine").

gates/, tools/ and services/ (under src/ and include/kiv/engine/) reach nothing of execution/
and not runtime.hpp, neither directly nor through the engine headers they include: a stage there
takes the part of the runtime it needs (tool_surface.hpp, attachments.hpp).

Usage: folder_rules.py <repository root>
"""

import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
RULED = ("gates", "tools", "services")


def main() -> int:
    root = pathlib.Path(sys.argv[1])
    component = root / "components" / "kiv-engine"
    src = component / "src"
    public = component / "include"
    files = [p for base in (src, public / "kiv" / "engine") for p in base.rglob("*")
             if p.is_file() and p.suffix in {".hpp", ".cpp", ".h", ".inc"}]

    def resolve(including: pathlib.Path, name: str):
        for candidate in (public / name, src / name, including.parent / name):
            if candidate.is_file():
                return candidate.resolve()
        return None  # another component or a library

    includes = {}
    for path in files:
        text = path.read_text(encoding="utf-8", errors="replace")
        includes[path.resolve()] = [r for r in (resolve(path, n) for n in INCLUDE.findall(text)) if r]

    def folder(path: pathlib.Path) -> str:
        for base in (src, public / "kiv" / "engine"):
            try:
                parts = path.relative_to(base.resolve()).parts
            except ValueError:
                continue
            return parts[0] if len(parts) > 1 else ""
        return ""

    def forbidden(path: pathlib.Path) -> bool:
        return folder(path) == "execution" or (folder(path) == "" and path.name == "runtime.hpp")

    problems = []
    for path in sorted(includes):
        if folder(path) not in RULED:
            continue
        # Depth-first over the engine headers it includes, keeping the chain for the message.
        seen = {path}
        stack = [(path, [path])]
        while stack:
            current, chain = stack.pop()
            for target in includes.get(current, []):
                if target in seen:
                    continue
                seen.add(target)
                if forbidden(target):
                    names = " -> ".join(str(p.relative_to(component.resolve())) for p in chain + [target])
                    problems.append(f"{folder(path)}/ reaches {target.name}: {names}")
                    continue
                stack.append((target, chain + [target]))
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
