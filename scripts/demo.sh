#!/usr/bin/env bash
# The main job: set up, build the module, and run the release triage (python/examples/release_triage.py)
# with it. Arguments go to the job (--approve, --hold, --checkpoint FILE, --install-schedule, or
# --remove-schedule alone).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build
# Clones of the tree share compiled objects through ccache, as in the test command.
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
# shellcheck source=progress.sh
. "$root/scripts/progress.sh"
echo "== set-up (packages and pinned sources; quiet when all are there)" >&2
"$root/scripts/setup.sh" "$build"
# The demo runs the optimised module (a tree configured before builds were optimised by default
# is switched over once).
if ! grep -qxF "CMAKE_BUILD_TYPE:STRING=Release" "$build/CMakeCache.txt"; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
echo "== build kiv_runtime in $build (optimised; the first build takes a few minutes; log: $build/demo-build.log)" >&2
if ! build_with_progress "$build/demo-build.log" cmake --build "$build" --target kiv_runtime; then
  grep -E 'error|FAILED' -A5 "$build/demo-build.log" | head -60 || true
  echo "build failed (full log: $build/demo-build.log)"
  exit 1
fi
echo "== release triage" >&2
PYTHONPATH="$build/python" exec /usr/bin/python3 "$root/python/examples/release_triage.py" "$@"
