#!/usr/bin/env bash
# Runs the test command (scripts/test.sh) and reports where its time went: the time of each
# phase, the 20 slowest tests of each suite and the 20 slowest compiles of each tree.
#   scripts/time_tests.sh            run the tests, then report
#   scripts/time_tests.sh --report   report on the last run only
# To measure as a new two-core machine would: a fresh clone, an empty compiler cache, two cores:
#   CCACHE_DIR=$(mktemp -d) taskset -c 0,1 bash scripts/time_tests.sh
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
asan_build=$root/build-asan
fuzz_build=$root/build-fuzz

rc=0
if [ "${1:-}" != "--report" ]; then
  bash "$root/scripts/test.sh"
  rc=$?
fi

echo
echo "== time of each phase"
cat "$asan_build/times.txt" 2>/dev/null || echo "(no build-asan/times.txt: the test command did not finish)"

# slowest_ctest <dir> <label>: the cases' own times from the shards' reports (test-results/), and
# from ctest's lines "  n/N Test  #k: name ......   Passed   1.23 sec" the slowest ctest tests
# (shards, fuzz targets)
slowest_ctest() {
  [ -f "$1/ctest.log" ] || return 0
  if [ -d "$1/test-results" ]; then
    echo
    echo "== C++ cases $2"
    /usr/bin/python3 "$root/scripts/gtest_shard.py" summary "$1/test-results" --slowest 20
  fi
  echo
  echo "== 20 slowest C++ tests $2 (seconds)"
  sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) \.*[^0-9]*([0-9.]+) sec$/\2 \1/p' "$1/ctest.log" \
    | sort -rn | head -20
}

# slowest_pytest <dir> <label>: pytest's own table (--durations=20)
slowest_pytest() {
  [ -f "$1/pytest.log" ] || return 0
  echo
  echo "== 20 slowest Python tests $2"
  sed -n '/= slowest 20 durations =/,/^$/p' "$1/pytest.log" | sed '1d;/^$/d'
}

# slowest_compiles <dir> <label>: from ninja's log (start and end in ms, one line per output)
slowest_compiles() {
  [ -f "$1/.ninja_log" ] || return 0
  echo
  echo "== 20 slowest compiles and links $2 (seconds)"
  # The log keeps outputs that no longer exist; only the current ones count.
  awk -F'\t' 'NR > 1 { t[$4] = ($2 - $1) / 1000 } END { for (o in t) printf "%.1f %s\n", t[o], o }' \
    "$1/.ninja_log" | sort -rn | while read -r t o; do [ -e "$1/$o" ] && echo "$t $o"; done | head -20
}

slowest_ctest "$asan_build" "(address, undefined)"
slowest_pytest "$asan_build" "(address, undefined)"
slowest_compiles "$asan_build" "(address, undefined)"
slowest_compiles "$root/build" "(optimised)"
slowest_compiles "$fuzz_build" "(fuzz)"
exit $rc
