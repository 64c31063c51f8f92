#!/usr/bin/env bash
# Builds the benchmarks in an optimised tree of their own and runs them.
#   scripts/bench.sh [bench-name ...]   (default: all)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build-bench
# Clones of the tree share compiled objects through ccache, as in the test command.
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
"$root/scripts/setup.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_BENCH=ON -DKIV_BUILD_TESTS=OFF
# The build goes on past a benchmark that fails to compile, so that the others still run; the
# ones that did not build are named among the failed ones at the end.
build_failed=0
cmake --build "$build" -j "$(nproc)" -- -k 0 2>&1 | tee "$build/bench-build.log" || build_failed=1
# The outputs whose commands failed (ninja's "FAILED: <outputs>" lines).
failed_outputs=$(sed -n 's/^FAILED: //p' "$build/bench-build.log" | tr ' ' '\n' | sed '/^$/d' | sort -u)
[ "$build_failed" -eq 0 ] || echo "bench: the build failed (the errors are above); running the benchmarks that built"
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  # The tree's list of its benchmark programs (bench/CMakeLists.txt), built or not.
  mapfile -t names < "$build/bench/benchmarks.txt"
  for py in "$root"/bench/*.py; do names+=("$(basename "$py" .py)"); done
fi
# up_to_date <target>: whether the target was built from the sources as they are: after a failed
# build, none of the files it is made from failed (a program left from an earlier build would
# measure old code).
up_to_date() {
  [ -n "$failed_outputs" ] || return 0
  local inputs
  inputs=$(ninja -C "$build" -t inputs "$1")
  ! grep -qxFf <(printf '%s\n' "$failed_outputs") <<<"$inputs"
}
# What the benchmarks were built as (the C++ ones also name it in their header as "build:").
build_info=$(cat "$build/bench/build_info.txt")
# The symbols benchmarks also read Go's standard library sources, which nothing else needs.
if [[ " ${names[*]} " == *" symbols "* || " ${names[*]} " == *" symbols_generated "* ]] \
    && [[ $(dpkg-query -W -f='${Status}' golang-1.19-src 2>/dev/null) != *"install ok installed"* ]]; then
  echo "bench: installing golang-1.19-src"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends golang-1.19-src >/dev/null
fi
# Every benchmark runs, whether or not one before it failed; the failed ones are named at the end.
failed=()
for n in "${names[@]}"; do
  echo "== $n"
  rc=0
  if [ -f "$root/bench/$n.py" ]; then
    if up_to_date kiv_runtime; then
      echo "build: $build_info"
      PYTHONPATH="$build/python" /usr/bin/python3 "$root/bench/$n.py" || rc=$?
    else
      echo "bench: the module kiv_runtime did not build"
      rc=1
    fi
  elif grep -qxF "$n" "$build/bench/benchmarks.txt"; then
    if [ -x "$build/bench/bench_$n" ] && up_to_date "bench_$n"; then
      "$build/bench/bench_$n" --benchmark_counters_tabular=true || rc=$?
    else
      echo "bench: bench_$n did not build"
      rc=1
    fi
  else
    echo "bench: no benchmark called $n"
    rc=127
  fi
  if [ "$rc" -ne 0 ]; then
    echo "bench: $n FAILED (exit status $rc)"
    failed+=("$n")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "== ${#failed[@]} of ${#names[@]} benchmarks failed: ${failed[*]}"
  exit 1
fi
if [ "$build_failed" -ne 0 ]; then
  echo "== all ${#names[@]} benchmarks ran, but the build failed (the errors are above)"
  exit 1
fi
echo "== all ${#names[@]} benchmarks ran"
