#!/usr/bin/env bash
# Every test: set up, build, run the C++ tests (ctest) and the Python tests (pytest); build a
# second tree with AddressSanitizer and UndefinedBehaviorSanitizer and run both suites again
# there; then a short fuzz run. Prints one summary with the times.
# KIV_TEST_TSAN=1 also runs the C++ tests under ThreadSanitizer (scripts/tsan.sh, build-tsan/);
# it is off by default so that the whole command fits a two-core machine's time.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build
asan_build=$root/build-asan
jobs=$(nproc)
# Clones of the tree share compiled objects through ccache: paths are hashed relative to the
# tree, and the build directory is not part of the hash.
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
t0=$(date +%s)
"$root/scripts/setup.sh" "$build" || exit 1

# build_tree <dir> <label>
build_tree() {
  echo "== build $2 (the first build takes a few minutes; log: $1/build.log)"
  if ! cmake --build "$1" -j "$jobs" > "$1/build.log" 2>&1; then
    grep -E 'error|Error|FAILED' -A5 "$1/build.log" | head -100
    echo "build failed (full log: $1/build.log)"
    return 1
  fi
}

# run_ctest <dir> <label>: prints the result line
run_ctest() {
  echo "== C++ tests $2"
  local rc=0
  (cd "$1" && ctest -j "$jobs" --output-on-failure --timeout 300) > "$1/ctest.log" 2>&1 || rc=1
  grep -E 'tests passed|tests failed|The following tests FAILED' -A30 "$1/ctest.log" | head -60
  return $rc
}

# run_pytest <dir> [env...]
run_pytest() {
  local dir=$1
  shift
  env "$@" PYTHONPATH="$dir/python" KIV_BUILD_DIR="$dir" /usr/bin/python3 -m pytest -q -p no:cacheprovider \
    "$root/python/tests" 2>&1 | tee "$dir/pytest.log" | tail -25
  local rc=${PIPESTATUS[0]}
  [ "$rc" -eq 0 ] || [ "$rc" -eq 5 ]
}

status=0
build_tree "$build" "" || exit 1
t1=$(date +%s)
run_ctest "$build" "" || status=1
t2=$(date +%s)
echo "== Python tests"
run_pytest "$build" || status=1
t3=$(date +%s)

# The same suites with AddressSanitizer and UndefinedBehaviorSanitizer. Undefined behaviour
# fails the test that hit it. The interpreter itself is not instrumented: the sanitizer runtime
# is preloaded so that it comes first, and leak checking is off (the interpreter keeps memory
# until exit by design).
asan_status=0
if [ ! -f "$asan_build/build.ninja" ]; then
  cmake -S "$root" -B "$asan_build" -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 \
    -DKIV_SANITIZE=address,undefined -DCMAKE_CXX_FLAGS="-fno-sanitize-recover=undefined" >/dev/null || asan_status=1
fi
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
if [ "$asan_status" -eq 0 ] && build_tree "$asan_build" "(address, undefined)"; then
  # The full unwinder on every allocation, so that leak reports (and their suppressions, each
  # with its reason) see through libraries built without frame pointers.
  ASAN_OPTIONS=fast_unwind_on_malloc=0 LSAN_OPTIONS=suppressions=$root/scripts/lsan.supp \
    run_ctest "$asan_build" "(address, undefined)" || asan_status=1
  echo "== Python tests (address, undefined)"
  run_pytest "$asan_build" LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
    ASAN_OPTIONS=detect_leaks=0 || asan_status=1
else
  asan_status=1
fi
[ "$asan_status" -eq 0 ] || status=1
t4=$(date +%s)

tsan_line="not run (KIV_TEST_TSAN=1 runs it)"
if [ "${KIV_TEST_TSAN:-0}" = 1 ]; then
  if KIV_BUILD_JOBS=$jobs "$root/scripts/tsan.sh"; then tsan_line="passed"; else tsan_line="FAILED"; status=1; fi
fi
t5=$(date +%s)

echo "== fuzz"
fuzz_rc=0
if [ -x "$root/scripts/fuzz.sh" ]; then
  KIV_BUILD_JOBS=$jobs "$root/scripts/fuzz.sh" short || { fuzz_rc=1; status=1; }
fi
t6=$(date +%s)

echo
echo "== summary"
echo "build: $((t1 - t0)) s, C++ tests: $((t2 - t1)) s, Python tests: $((t3 - t2)) s," \
     "sanitized build and tests: $((t4 - t3)) s, thread sanitizer: $((t5 - t4)) s, fuzz: $((t6 - t5)) s," \
     "total: $((t6 - t0)) s"
echo "C++: $(grep -E 'tests passed' "$build/ctest.log" | tail -1)"
echo "Python: $(tail -1 "$build/pytest.log")"
echo "C++ (address, undefined): $(grep -E 'tests passed' "$asan_build/ctest.log" 2>/dev/null | tail -1)"
echo "Python (address, undefined): $(tail -1 "$asan_build/pytest.log" 2>/dev/null)"
echo "thread sanitizer: $tsan_line"
[ "$fuzz_rc" -eq 0 ] && echo "fuzz: ok" || echo "fuzz: FAILED"
if [ "$status" -eq 0 ]; then echo "all tests passed"; else echo "SOME TESTS FAILED"; fi
exit $status
