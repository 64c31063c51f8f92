#!/usr/bin/env bash
# Builds the benchmarks in an optimised tree of their own and runs them.
#   scripts/bench.sh [bench-name ...]   (default: all)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build-bench
"$root/scripts/setup.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_BENCH=ON -DKIV_BUILD_TESTS=OFF
cmake --build "$build" -j "$(nproc)"
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for exe in "$build"/bench/bench_*; do names+=("$(basename "$exe" | sed 's/^bench_//')"); done
  for py in "$root"/bench/*.py; do names+=("$(basename "$py" .py)"); done
fi
# The symbols benchmarks also read Go's standard library sources, which nothing else needs.
if [[ " ${names[*]} " == *" symbols "* || " ${names[*]} " == *" symbols_generated "* ]] \
    && ! dpkg-query -W -f='${Status}' golang-1.19-src 2>/dev/null | grep -q 'install ok installed'; then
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
    PYTHONPATH="$build/python" /usr/bin/python3 "$root/bench/$n.py" || rc=$?
  elif [ -x "$build/bench/bench_$n" ]; then
    "$build/bench/bench_$n" --benchmark_counters_tabular=true || rc=$?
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
echo "== all ${#names[@]} benchmarks ran"
