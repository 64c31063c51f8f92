"""Import time and size of the kiv_runtime module, each as a ratio to Debian's small _json
extension module (lib-dynload) measured in the same run.

Import time: the median over fresh interpreters of the time `import <name>` takes, measured
inside the interpreter (its start-up left out). Size: the module file as built, stripped of its
symbol tables as an install leaves it (`strip`), and its loaded sections (text, data, bss).

    PYTHONPATH=build-bench/python python3 bench/module_import.py   (after scripts/bench.sh)
"""
import importlib.util
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

ROUNDS = 21
PROBE = "import time; t = time.perf_counter(); import {name}; print(time.perf_counter() - t)"


def import_seconds(name):
    times = []
    for _ in range(ROUNDS):
        out = subprocess.run([sys.executable, "-c", PROBE.format(name=name)], check=True,
                             capture_output=True, text=True, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        times.append(float(out.stdout.strip().splitlines()[-1]))
    return statistics.median(times)


def module_file(name):
    spec = importlib.util.find_spec(name)
    if spec is None or spec.origin is None:
        sys.exit(f"{name} not found (PYTHONPATH={os.environ.get('PYTHONPATH', '')})")
    return spec.origin


def stripped_bytes(path):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "stripped.so")
        subprocess.run(["strip", "--strip-unneeded", "-o", out, path], check=True)
        return os.path.getsize(out)


def loaded_bytes(path):
    # `size` prints "text data bss dec hex filename"
    fields = subprocess.run(["size", path], check=True, capture_output=True, text=True).stdout.splitlines()[1].split()
    return int(fields[0]) + int(fields[1]) + int(fields[2])


def main():
    module, reference = module_file("kiv_runtime"), module_file("_json")
    if shutil.which("strip") is None or shutil.which("size") is None:
        sys.exit("needs binutils (strip, size)")
    print(f"kiv_runtime: {module}")
    print(f"reference:   {reference}")
    t_mod, t_ref = import_seconds("kiv_runtime"), import_seconds("_json")
    print(f"{'measure':<24}{'kiv_runtime':>14}{'_json':>12}{'ratio':>10}")
    print(f"{'import (ms, median)':<24}{t_mod * 1e3:>14.2f}{t_ref * 1e3:>12.3f}{t_mod / t_ref:>10.0f}")
    for label, f in (("file (MB)", os.path.getsize), ("stripped (MB)", stripped_bytes), ("loaded (MB)", loaded_bytes)):
        a, b = f(module), f(reference)
        print(f"{label:<24}{a / 1e6:>14.2f}{b / 1e6:>12.3f}{a / b:>10.0f}")


if __name__ == "__main__":
    main()
