#!/usr/bin/env bash
# Every test: set up, build, run the C++ tests (ctest), the Python tests (pytest)
# and a short fuzz run, then print one summary with the times.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build
jobs=$(nproc)
t0=$(date +%s)
"$root/scripts/setup.sh" "$build" || exit 1

echo "== build (the first build takes a few minutes; log: $build/build.log)"
if ! cmake --build "$build" -j "$jobs" > "$build/build.log" 2>&1; then
  grep -E 'error|Error|FAILED' -A5 "$build/build.log" | head -100
  echo "build failed (full log: $build/build.log)"
  exit 1
fi
t1=$(date +%s)

status=0
echo "== C++ tests"
(cd "$build" && ctest -j "$jobs" --output-on-failure --timeout 300) > "$build/ctest.log" 2>&1 || status=1
grep -E 'tests passed|tests failed|The following tests FAILED' -A30 "$build/ctest.log" | head -60
cpp_line=$(grep -E 'tests passed' "$build/ctest.log" | tail -1)
t2=$(date +%s)

echo "== Python tests"
PYTHONPATH="$build/python" KIV_BUILD_DIR="$build" /usr/bin/python3 -m pytest -q -p no:cacheprovider "$root/python/tests" 2>&1 | tee "$build/pytest.log" | tail -25
py_rc=${PIPESTATUS[0]}
[ "$py_rc" -eq 0 ] || [ "$py_rc" -eq 5 ] || status=1
t3=$(date +%s)

echo "== fuzz"
fuzz_rc=0
if [ -x "$root/scripts/fuzz.sh" ]; then
  "$root/scripts/fuzz.sh" short || { fuzz_rc=1; status=1; }
fi
t4=$(date +%s)

echo
echo "== summary"
echo "build: $((t1 - t0)) s, C++ tests: $((t2 - t1)) s, Python tests: $((t3 - t2)) s, fuzz: $((t4 - t3)) s"
echo "C++: ${cpp_line:-no result}"
echo "Python: $(tail -1 "$build/pytest.log")"
[ "$fuzz_rc" -eq 0 ] && echo "fuzz: ok" || echo "fuzz: FAILED"
if [ "$status" -eq 0 ]; then echo "all tests passed"; else echo "SOME TESTS FAILED"; fi
exit $status
