#!/usr/bin/env bash
# Every test: set up, compile the libraries and the module optimised (build/, warnings as errors),
# build one tree with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/, the benchmarks
# among its programs), run the C++ tests (ctest, the fuzz targets among them) and the Python tests
# (pytest) there. Prints one summary with the time of each phase (also written to
# build-asan/times.txt; scripts/time_tests.sh adds the slowest tests and compiles).
# KIV_TEST_TSAN=1 also runs the C++ tests under ThreadSanitizer (scripts/tsan.sh, build-tsan/) and
# KIV_TEST_FUZZ=1 the coverage-guided fuzz run (scripts/fuzz.sh, build-fuzz/); both are off by
# default so that the whole command fits a two-core machine's time.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build
asan_build=$root/build-asan
jobs=$(nproc)
# Clones of the tree share compiled objects through ccache: paths are hashed relative to the
# tree, and the build directory is not part of the hash.
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1

# Phase times: "name seconds" lines, printed as a table at the end.
phases=()
phase_start=$(date +%s)
t0=$phase_start
phase_done() {
  local now
  now=$(date +%s)
  phases+=("$1|$((now - phase_start))")
  phase_start=$now
}

"$root/scripts/setup.sh" "$build" || exit 1
phase_done "set-up"

# shellcheck source=progress.sh
. "$root/scripts/progress.sh"

# build_tree <dir> <label>
build_tree() {
  echo "== build $2 (the first build takes a few minutes; log: $1/build.log)"
  if ! build_with_progress "$1/build.log" cmake --build "$1" -j "$jobs"; then
    grep -E 'error|Error|FAILED' -A5 "$1/build.log" | head -100
    echo "build failed (full log: $1/build.log)"
    return 1
  fi
}

# run_ctest <dir> <label>: prints the result line and, from the shards' reports, the number of
# cases (the fuzz targets count one each) and the failed ones
run_ctest() {
  echo "== C++ tests $2"
  local rc=0
  rm -rf "$1/test-results"
  (cd "$1" && ctest -j "$jobs" --output-on-failure --timeout 300) > "$1/ctest.log" 2>&1 || rc=1
  grep -a -E 'tests passed|tests failed|The following tests FAILED' -A30 "$1/ctest.log" | head -60
  cpp_cases "$1" | tee "$1/cases.txt"
  return $rc
}

# cpp_cases <dir>: "N cases passed, M failed out of T" over the GoogleTest cases and the fuzz
# targets, then the failed cases
cpp_cases() {
  local summary fuzz_passed fuzz_failed passed failed total
  summary=$(/usr/bin/python3 "$root/scripts/gtest_shard.py" summary "$1/test-results")
  fuzz_passed=$(grep -a -cE 'Test +#[0-9]+: fuzz\.[^ ]+ \.+ +Passed' "$1/ctest.log")
  fuzz_failed=$(grep -a -cE 'Test +#[0-9]+: fuzz\.[^ ]+ \.+.*(Failed|Timeout|Exception|Not Run)' "$1/ctest.log")
  read -r passed failed total < <(sed -nE '1s/^([0-9]+) cases passed.*, ([0-9]+) failed out of ([0-9]+)$/\1 \2 \3/p' <<< "$summary")
  echo "C++ cases: $((passed + fuzz_passed)) passed, $((failed + fuzz_failed)) failed out of $((total + fuzz_passed + fuzz_failed))" \
    "($total GoogleTest cases$(sed -nE '1s/.*passed( \([0-9]+ skipped\)).*/\1/p' <<< "$summary"), $((fuzz_passed + fuzz_failed)) fuzz targets)"
  sed -n '2,$p' <<< "$summary"
  grep -a -oE 'Test +#[0-9]+: fuzz\.[^ ]+ \.+.*(Failed|Timeout|Exception|Not Run)' "$1/ctest.log" \
    | sed -E 's/^Test +#[0-9]+: (fuzz\.[^ ]+).*/  FAILED \1/'
}

# Python tests run in worker processes (pytest-xdist, a Debian package that setup.sh installs),
# two per core like the C++ tests; without the plugin they run in one process.
pytest_workers=()
if /usr/bin/python3 -c 'import xdist' 2>/dev/null; then
  workers=$((jobs * 2))
  [ "$workers" -le 8 ] || workers=8
  pytest_workers=(-n "$workers")
fi

# A test that hangs fails after ten minutes (pytest-timeout, a Debian package that setup.sh
# installs) instead of holding the whole command until CI's limit.
if /usr/bin/python3 -c 'import pytest_timeout' 2>/dev/null; then
  pytest_workers+=(--timeout=600)
fi

# run_pytest <dir> [env...] [-- pytest arguments]: the results in <dir>/pytest.log
run_pytest() {
  local dir=$1 vars=()
  shift
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do vars+=("$1"); shift; done
  [ $# -eq 0 ] || shift
  env "${vars[@]}" PYTHONPATH="$dir/python" KIV_BUILD_DIR="$dir" /usr/bin/python3 -m pytest -q -p no:cacheprovider \
    "${pytest_workers[@]}" --durations=20 "$@" "$root/python/tests" > "$dir/pytest.log" 2>&1
  local rc=$?
  # The failures and the closing line, without the table of slow tests.
  sed -n '/= slowest 20 durations =/,/^$/!p' "$dir/pytest.log" | tail -25
  [ "$rc" -eq 0 ]
}

# The optimised tree build/ (Release, the demo's): the object files of the libraries and the
# module compiled with its flags, where warnings are errors (the top-level CMakeLists.txt), so that
# a warning only optimised code shows fails the command. Its tests, stand-ins and benchmarks
# compile unoptimised in the sanitized tree, where warnings are errors too; compiling them here as
# well would add some twelve minutes to a first run on two cores. Only the symbol extraction's
# tests are linked and run here too (below).
opt_args=(-DCMAKE_BUILD_TYPE=Release -DKIV_WERROR=ON)
if ! grep -qxF "CMAKE_BUILD_TYPE:STRING=Release" "$build/CMakeCache.txt" \
    || ! grep -qxF "KIV_WERROR:BOOL=ON" "$build/CMakeCache.txt"; then
  cmake -S "$root" -B "$build" "${opt_args[@]}" >/dev/null || exit 1
fi
# The list of object files is written when the tree is generated: regenerated first if a
# CMakeLists.txt or a source folder changed.
echo "== compile the libraries and the module (optimised; log: $build/check-build.log)"
if cmake --build "$build" --target build.ninja >/dev/null \
    && mapfile -t opt_objects < "$build/shipped_objects.txt" && opt_objects=("${opt_objects[@]#"$build"/}") \
    && build_with_progress "$build/check-build.log" cmake --build "$build" -j "$jobs" --target "${opt_objects[@]}"; then
  opt_line="${#opt_objects[@]} object files compiled"
else
  grep -E 'error|Error|FAILED' -A5 "$build/check-build.log" 2>/dev/null | head -100
  echo "build failed (full log: $build/check-build.log)"
  exit 1
fi
phase_done "compile (optimised)"

status=0
# Symbol extraction counts the memory each parse asks for: the counts must not depend on what
# the allocator gives, which the sanitizers' allocator hides (it gives exactly what is asked). So
# its tests also run in the optimised tree, with the system's allocator (seconds to compile and run).
# They are part of the tree when its build.ninja (regenerated above) has their target, and they
# must be once setup.sh has fetched any of the tree-sitter packages (each marked by its
# .integrity): the configure leaves symbol extraction out only when a package is missing.
ast_line="not part of this build (no tree-sitter sources)"
if grep -q '^build kiv_ast_tests: phony ' "$build/build.ninja"; then
  echo "== symbol extraction tests (optimised; log: $build/ast-tests.log)"
  if build_with_progress "$build/ast-tests.log" cmake --build "$build" -j "$jobs" --target kiv_ast_tests \
      && "$build/components/kiv-ast/kiv_ast_tests" >> "$build/ast-tests.log" 2>&1; then
    ast_line=$(grep -a -E '^\[  PASSED  \]' "$build/ast-tests.log" | tail -1)
  else
    grep -a -E 'error|FAILED|Failure' -A5 "$build/ast-tests.log" | head -60
    ast_line="FAILED (log: $build/ast-tests.log)"
    status=1
  fi
  phase_done "symbol extraction tests (optimised)"
elif compgen -G "$build/third_party/tree-sitter*/.integrity" >/dev/null; then
  ast_line="FAILED: tree-sitter packages are in $build/third_party, but the tree has no kiv_ast_tests"
  ast_line+=" (cmake -S $root -B $build says why: a package it missed, or KIV_BUILD_TESTS off)"
  echo "== symbol extraction tests (optimised): $ast_line"
  status=1
fi

# The tests that fork beside running threads run here, with the optimised code and the system's
# allocator: under the sanitizers they are skipped, since the sanitizer runtime's allocator takes
# none of its locks around a fork. They are the Python tests marked `fork` (python/tests/conftest.py)
# and the C++ binaries of the components' tests/fork/ folders (kiv_<component>_fork_tests).
echo "== tests that fork (optimised; logs: $build/pytest.log, $build/fork-tests.log)"
# Each binary's name and its path in the tree, from Ninja's line for the name.
mapfile -t fork_lines < <(sed -nE 's/^build (kiv_[a-z_]+_fork_tests): phony (.*)/\1 \2/p' "$build/build.ninja")
fork_binaries=("${fork_lines[@]%% *}")
fork_line="FAILED (log: $build/module-build.log)"
if build_with_progress "$build/module-build.log" cmake --build "$build" -j "$jobs" --target kiv_runtime \
    kiv_test_c_thread kiv_static_watch "${fork_binaries[@]}"; then
  fork_line=""
  : > "$build/fork-tests.log"
  for line in "${fork_lines[@]}"; do
    binary=${line%% *}
    if "$build/${line#* }" >> "$build/fork-tests.log" 2>&1; then
      fork_line+="$binary: $(grep -a -E '^\[  PASSED  \]' "$build/fork-tests.log" | tail -1); "
    else
      fork_line+="$binary: FAILED (log: $build/fork-tests.log); "
      status=1
    fi
  done
  if run_pytest "$build" -- -m fork; then
    fork_line+="Python: $(tail -1 "$build/pytest.log")"
  else
    fork_line+="Python: FAILED (log: $build/pytest.log)"
    status=1
  fi
else
  grep -E 'error|Error|FAILED' -A5 "$build/module-build.log" | head -60
  status=1
fi
phase_done "tests that fork (optimised)"

# Every suite runs once, in one tree built with AddressSanitizer and UndefinedBehaviorSanitizer:
# a test that passes there passes in a plain build too, and one tree compiles in half the time of
# two. Undefined behaviour fails the test that hit it. The tree reads the local-model sources and
# the tokenizer that setup.sh fetched into build/, so that the model and tokenizer tests run under
# the sanitizers too. The fuzz targets run there as tests (fuzz.*: their seeds, then mutated inputs
# for a few seconds each); KIV_TEST_FUZZ=1 adds the coverage-guided libFuzzer run of
# scripts/fuzz.sh, which needs a clang tree of its own.
# Each test binary's cases run in a few processes (shards) rather than one process each: a
# sanitized process takes a quarter of a second to start. The cases are counted from the shards'
# reports (build-asan/test-results/).
# The tree also compiles and links every benchmark (bench/; none runs here), less the two outside
# programs that two of them measure against: those two are compiled, not linked.
# The C code (the tree-sitter runtime, grammars and scanners) is checked as the C++ code is.
asan_args=(-DKIV_SANITIZE=address,undefined -DCMAKE_CXX_FLAGS="-fno-sanitize-recover=undefined"
           -DCMAKE_C_FLAGS="-fno-sanitize-recover=undefined"
           -DKIV_THIRD_PARTY_DIR="$build/third_party" -DKIV_TEST_SHARDS=ON
           -DKIV_BUILD_BENCH=ON -DKIV_BENCH_REFERENCES=OFF)
if [ ! -f "$asan_build/build.ninja" ] \
    || ! grep -qxF "CMAKE_C_FLAGS:STRING=-fno-sanitize-recover=undefined" "$asan_build/CMakeCache.txt" \
    || ! grep -qxF "KIV_THIRD_PARTY_DIR:PATH=$build/third_party" "$asan_build/CMakeCache.txt" \
    || ! grep -qxF "KIV_TEST_SHARDS:BOOL=ON" "$asan_build/CMakeCache.txt" \
    || ! grep -qxF "KIV_BUILD_BENCH:BOOL=ON" "$asan_build/CMakeCache.txt" \
    || ! grep -qxF "KIV_BENCH_REFERENCES:BOOL=OFF" "$asan_build/CMakeCache.txt"; then
  cmake -S "$root" -B "$asan_build" -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 "${asan_args[@]}" \
    >/dev/null || exit 1
fi
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
build_tree "$asan_build" "(address, undefined)" || exit 1
phase_done "build (address, undefined)"

# The full unwinder on every allocation, so that leak reports (and their suppressions, each with
# its reason) see through libraries built without frame pointers.
ASAN_OPTIONS=fast_unwind_on_malloc=0 LSAN_OPTIONS=suppressions=$root/scripts/lsan.supp \
  run_ctest "$asan_build" "(address, undefined)" || status=1
phase_done "C++ tests (address, undefined)"

# The interpreter itself is not instrumented: the sanitizer runtime is preloaded so that it comes
# first, and leak checking is off (the interpreter keeps memory until exit by design).
echo "== Python tests (address, undefined)"
run_pytest "$asan_build" LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
  ASAN_OPTIONS=detect_leaks=0 || status=1
phase_done "Python tests (address, undefined)"

tsan_line="not run (KIV_TEST_TSAN=1 runs it)"
if [ "${KIV_TEST_TSAN:-0}" = 1 ]; then
  if KIV_BUILD_JOBS=$jobs "$root/scripts/tsan.sh"; then tsan_line="passed"; else tsan_line="FAILED"; status=1; fi
  phase_done "thread sanitizer build and tests"
fi

fuzz_line="fuzz targets ran as tests (KIV_TEST_FUZZ=1 adds the libFuzzer run)"
if [ "${KIV_TEST_FUZZ:-0}" = 1 ]; then
  echo "== fuzz (libFuzzer)"
  rm -f "$root/build-fuzz/fuzz-build.seconds"
  if KIV_BUILD_JOBS=$jobs "$root/scripts/fuzz.sh" short; then fuzz_line="libFuzzer: ok"; else fuzz_line="libFuzzer: FAILED"; status=1; fi
  if [ -f "$root/build-fuzz/fuzz-build.seconds" ]; then
    fuzz_build=$(cat "$root/build-fuzz/fuzz-build.seconds")
    phases+=("fuzz build|$fuzz_build")
    phase_start=$((phase_start + fuzz_build))
  fi
  phase_done "fuzz run"
fi

echo
echo "== summary"
{
  echo "phase                                 seconds"
  for p in "${phases[@]}"; do printf '%-37s %7s\n' "${p%%|*}" "${p#*|}"; done
  printf '%-37s %7s\n' "total" "$(($(date +%s) - t0))"
} | tee "$asan_build/times.txt"
echo "C++ (address, undefined): $(head -1 "$asan_build/cases.txt" 2>/dev/null)"
sed -n '2,$p' "$asan_build/cases.txt" 2>/dev/null | head -40
echo "Python (address, undefined): $(tail -1 "$asan_build/pytest.log" 2>/dev/null)"
echo "optimised libraries and module (build/): $opt_line"
echo "tests that fork (build/): $fork_line"
echo "symbol extraction tests (build/): $ast_line"
echo "thread sanitizer: $tsan_line"
echo "fuzz: $fuzz_line"
if [ "$status" -eq 0 ]; then echo "all tests passed"; else echo "SOME TESTS FAILED"; fi
exit $status
