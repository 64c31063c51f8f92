"""Every Python example of the user guide (docs/guide/*.md) runs as written: a page's ```python
blocks run in order in one fresh interpreter, in a private home and working directory, fed line by
line to an interactive console as if pasted at Python's prompt one block after another (so a
dedented line right after an indented block, or a blank line inside one, fails)."""
import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
GUIDE = REPO / "docs" / "guide"
BLOCK = re.compile(r"^```python\n(.*?)^```$", re.S | re.M)
PAGES = sorted(p for p in GUIDE.glob("*.md") if BLOCK.search(p.read_text(encoding="utf-8")))

# Runs the blocks of the JSON file named by its argument as the interactive prompt runs what is
# pasted into it: each line is pushed in turn, and a blank line ends each block.
PASTE = r"""
import code, json, sys

class Console(code.InteractiveConsole):
    failed = False

    def showsyntaxerror(self, *args, **kwargs):
        self.failed = True
        super().showsyntaxerror(*args, **kwargs)

    def showtraceback(self):
        self.failed = True
        super().showtraceback()

console = Console({"__name__": "__main__", "__doc__": None}, filename="<pasted>")
with open(sys.argv[1], encoding="utf-8") as f:
    blocks = json.load(f)
for number, block in enumerate(blocks, 1):
    print(f"block {number}", file=sys.stderr, flush=True)
    for line_number, line in enumerate(block.splitlines() + [""], 1):
        more = console.push(line)
        if console.failed:
            sys.exit(f"block {number}, line {line_number}: {line!r}")
    if more:
        sys.exit(f"block {number} is not complete at its end")
"""


def test_the_guide_has_runnable_pages():
    assert PAGES, f"no page with a python example under {GUIDE}"


@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.name)
def test_page_examples_run(page, tmp_path):
    blocks = tmp_path / "blocks.json"
    blocks.write_text(json.dumps(BLOCK.findall(page.read_text(encoding="utf-8"))), encoding="utf-8")
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), HOME=str(tmp_path), TMPDIR=str(tmp))
    if env.get("LD_PRELOAD"):
        # The sanitizer runtime preloaded into this interpreter must not reach the browser.
        env["KIV_CHROMIUM_BIN"] = str(REPO / "testing" / "stand-ins" / "chromium-unpreloaded")
    # A page that has not ended in time prints where each of its threads is before it is stopped.
    watch = "import faulthandler, sys; faulthandler.dump_traceback_later(230, file=sys.stderr)\n"
    try:
        done = subprocess.run([sys.executable, "-c", watch + PASTE, str(blocks)], cwd=tmp_path, env=env,
                              capture_output=True, text=True, timeout=240, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired as late:
        said = [text.decode(errors="replace") if isinstance(text, bytes) else text or ""
                for text in (late.stdout, late.stderr)]
        pytest.fail(f"{page.name} did not end in {late.timeout} s:\n{said[0]}\n{said[1]}")
    assert done.returncode == 0, f"{page.name}:\n{done.stdout}\n{done.stderr}"


def test_docstrings_point_at_pages_that_exist():
    import kiv_runtime
    named = {}
    for name in dir(kiv_runtime):
        doc = getattr(getattr(kiv_runtime, name), "__doc__", None) or ""
        for page in re.findall(r"docs/guide/([\w-]+\.md)", doc):
            named.setdefault(page, []).append(name)
    assert named, "no docstring points at the guide"
    missing = {page: names for page, names in named.items() if not (GUIDE / page).is_file()}
    assert not missing, missing
