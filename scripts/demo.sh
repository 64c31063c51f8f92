#!/usr/bin/env bash
# The main job: set up, build the module, and run the end-to-end demo with it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build
"$root/scripts/setup.sh" "$build"
# The demo runs the optimised module (a tree configured before builds were optimised by default
# is switched over once).
if ! grep -qxF "CMAKE_BUILD_TYPE:STRING=Release" "$build/CMakeCache.txt"; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
echo "building kiv_runtime in $build (the first build takes a few minutes) ..." >&2
if ! cmake --build "$build" --target kiv_runtime > "$build/demo-build.log" 2>&1; then
  grep -E 'error|FAILED' -A5 "$build/demo-build.log" | head -60
  echo "build failed (full log: $build/demo-build.log)"
  exit 1
fi
PYTHONPATH="$build/python" exec /usr/bin/python3 "$root/python/examples/demo.py" "$@"
