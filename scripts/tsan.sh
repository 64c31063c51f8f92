#!/usr/bin/env bash
# Builds the tree with ThreadSanitizer in build-tsan and runs the C++ tests there.
#   scripts/tsan.sh [ctest args...]     e.g. scripts/tsan.sh -R engine.
# Exits non-zero when a test fails or the sanitizer reports a data race. Suppressions, each
# with its reason, are in scripts/tsan.supp.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build-tsan
jobs=${KIV_BUILD_JOBS:-$(nproc)}
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
# The pinned npm sources that setup.sh fetched (the tree-sitter runtime and grammars, the tensor
# library) are read from the main build tree, as the test command's sanitized tree reads them:
# without them this tree would leave out symbol extraction and the local models, and their tests.
third_party=$root/build/third_party
if [ ! -f "$build/build.ninja" ] \
    || ! grep -qxF "KIV_THIRD_PARTY_DIR:PATH=$third_party" "$build/CMakeCache.txt"; then
  cmake -S "$root" -B "$build" -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 -DKIV_SANITIZE=thread \
    -DKIV_THIRD_PARTY_DIR="$third_party" >/dev/null || exit 1
fi
echo "== build (thread sanitizer; log: $build/build.log)"
if ! cmake --build "$build" -j "$jobs" > "$build/build.log" 2>&1; then
  grep -E 'error|Error|FAILED' -A5 "$build/build.log" | head -100
  echo "build failed (full log: $build/build.log)"
  exit 1
fi
echo "== C++ tests (thread sanitizer)"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/scripts/tsan.supp"
rc=0
# A selection that matches no test fails rather than passing with nothing run.
(cd "$build" && ctest -j "$jobs" --output-on-failure --timeout 600 --no-tests=error "$@") > "$build/ctest.log" 2>&1 || rc=1
grep -E 'tests passed|tests failed|The following tests FAILED|No tests were found' -A30 "$build/ctest.log" | head -60
exit $rc
