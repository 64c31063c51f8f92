#!/usr/bin/env bash
# The main job: set up, build the module, and run the end-to-end demo with it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build
"$root/scripts/setup.sh" "$build"
cmake --build "$build" --target kiv_runtime | grep -vE '^\[[0-9]+/[0-9]+\]' || true
test -f "$build/python/kiv_runtime.abi3.so"
PYTHONPATH="$build/python" exec /usr/bin/python3 "$root/python/examples/demo.py" "$@"
