"""docs/architecture.md's component map against the code: each component's "uses" and "used by"
cells name exactly the components whose headers its code includes (`#include <kiv/<name>/...>` in
its include/, src/ and module/ folders; its tests and fuzz targets are left out), and every use
points up the table. CMake's DEPS may list more than a component includes; the page follows the
includes."""
import collections
import pathlib
import re

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
PAGE = REPO / "docs" / "architecture.md"
COMPONENTS = REPO / "components"
BRIDGES = {"kiv-ffi-common", "kiv-ffi-python"}
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*[<"]kiv/(\w+)/', re.M)
SOURCE_SUFFIXES = {".hpp", ".cpp", ".h", ".c", ".ipp", ".inc", ".def", ".mm"}


def read_map(text):
    """The rows of the component map, in order: (name, uses cell, used-by cell)."""
    section = text.split("## Components and their dependencies", 1)[1].split("\n## ", 1)[0]
    rows = []
    for line in section.splitlines():
        if not line.startswith("| `kiv-"):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        assert len(cells) == 4, f"a map row of {len(cells)} cells, not 4: {line}"
        rows.append((cells[0].strip("`"), cells[2], cells[3]))
    return rows


def includes_by_component():
    """component -> Counter of the other components its code includes."""
    owner = {}
    for component in COMPONENTS.iterdir():
        for folder in (component / "include" / "kiv").glob("*"):
            owner[folder.name] = component.name
    uses = {}
    for component in sorted(p for p in COMPONENTS.iterdir() if p.is_dir()):
        found = collections.Counter()
        for folder in component.iterdir():
            if not folder.is_dir() or folder.name in ("tests", "fuzz"):
                continue
            for source in folder.rglob("*"):
                if source.suffix not in SOURCE_SUFFIXES or not source.is_file():
                    continue
                for name in INCLUDE.findall(source.read_text(encoding="utf-8", errors="replace")):
                    assert name in owner, f"{source} includes kiv/{name}/, which no component owns"
                    if owner[name] != component.name:
                        found[owner[name]] += 1
        uses[component.name] = found
    return uses


def named(cell, order, row):
    """The components a cell names: the backquoted names, or "every component above|below it but
    ..." (the rows on that side of this one, less the named ones)."""
    listed = {n for n in re.findall(r"`(kiv-[\w-]+)`", cell) if n in order}
    side = re.match(r"every component (above|below) it", cell)
    if not side:
        return listed
    here = order.index(row)
    others = order[:here] if side.group(1) == "above" else order[here + 1:]
    return set(others) - listed


def differences(rows, uses):
    """Every disagreement between the map and the includes, as lines of text."""
    order = [name for name, _, _ in rows]
    problems = []
    missing, extra = sorted(set(uses) - set(order)), sorted(set(order) - set(uses))
    if missing or extra:
        problems.append(f"components without a row: {missing}; rows without a component: {extra}")
    used_by = collections.defaultdict(set)
    for user, found in uses.items():
        for used in found:
            used_by[used].add(user)
    for name, uses_cell, used_by_cell in rows:
        if name not in uses:
            continue
        actual = set(uses[name])
        written = named(uses_cell, order, name)
        if written != actual:
            problems.append(f"{name} uses: the page says {sorted(written)}, the includes "
                            f"{sorted(actual)} (not written: {sorted(actual - written)}, "
                            f"not included: {sorted(written - actual)})")
        above = set(order[:order.index(name)])
        if actual - above:
            problems.append(f"{name} uses {sorted(actual - above)}, not above it in the map")
        # A "used by" cell names the users besides the bridges, which reach nearly everything.
        users = used_by[name] if name in BRIDGES else used_by[name] - BRIDGES
        written = named(used_by_cell, order, name)
        if name not in BRIDGES:
            written -= BRIDGES
        if written != users:
            problems.append(f"{name} used by: the page says {sorted(written)}, the includes "
                            f"{sorted(users)} (not written: {sorted(users - written)}, "
                            f"not users: {sorted(written - users)})")
        if "the bridges" in used_by_cell and not used_by[name] & BRIDGES:
            problems.append(f"{name} used by: the page says the bridges, which do not include it")
        if not written and "the bridges" not in used_by_cell and used_by[name]:
            problems.append(f"{name} used by: the page names none, the includes {sorted(used_by[name])}")
    return problems


def test_the_component_map_matches_the_includes():
    problems = differences(read_map(PAGE.read_text(encoding="utf-8")), includes_by_component())
    assert not problems, "docs/architecture.md's component map differs from the code:\n" + "\n".join(problems)


SMALL_CODE = {"kiv-base": {}, "kiv-json": {"kiv-base": 3}, "kiv-app": {"kiv-json": 1},
              "kiv-ffi-common": {"kiv-app": 2, "kiv-json": 1}, "kiv-ffi-python": {"kiv-ffi-common": 1}}
SMALL_MAP = """## Components and their dependencies

| component | owns | uses | used by |
|---|---|---|---|
| `kiv-base` | a | ICU | every component below it but `kiv-app` |
| `kiv-json` | b | `kiv-base` | `kiv-app` |
| `kiv-app` | c | `kiv-json`; OpenSSL | only the bridges |
| `kiv-ffi-common` | d | every component above it but `kiv-base` | `kiv-ffi-python` |
| `kiv-ffi-python` | e | `kiv-ffi-common` | Python |

## Next
"""


@pytest.mark.parametrize("wrong, right, found", [
    ("| `kiv-json`; OpenSSL |", "| `kiv-json`, `kiv-base`; OpenSSL |", "kiv-app uses: the page says ['kiv-base', 'kiv-json']"),
    ("| every component above it but `kiv-base` |", "| every component above it |",
     "kiv-ffi-common uses: the page says ['kiv-app', 'kiv-base', 'kiv-json']"),
    ("| every component below it but `kiv-app` |", "| every component below it |",
     "kiv-base used by: the page says ['kiv-app', 'kiv-json']"),
    ("| b | `kiv-base` | `kiv-app` |", "| b | `kiv-base` | `kiv-base` |", "kiv-json used by: the page says ['kiv-base']"),
    ("| only the bridges |", "| none |", "kiv-app used by: the page names none"),
    ("| `kiv-ffi-common` | Python |", "| `kiv-ffi-common` | `kiv-app` |", "kiv-ffi-python used by"),
    ("| `kiv-json` | b |", "| `kiv-jsn` | b |", "rows without a component: ['kiv-jsn']"),
])
def test_a_wrong_cell_is_named(wrong, right, found):
    assert differences(read_map(SMALL_MAP), SMALL_CODE) == []
    assert wrong in SMALL_MAP
    problems = differences(read_map(SMALL_MAP.replace(wrong, right)), SMALL_CODE)
    assert any(found in p for p in problems), problems


def test_a_use_down_the_map_is_named():
    code = dict(SMALL_CODE, **{"kiv-json": {"kiv-base": 1, "kiv-app": 1}})
    page = SMALL_MAP.replace("| b | `kiv-base` |", "| b | `kiv-base`, `kiv-app` |")
    assert "kiv-json uses ['kiv-app'], not above it in the map" in differences(read_map(page), code)
