#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# sanitizers) in their own tree and runs each on its committed seed corpus.
#   scripts/fuzz.sh short        a few seconds per target (CI)
#   scripts/fuzz.sh long [secs]  each target for secs seconds (default 300)
# Exits non-zero when a target finds a crash, a leak or undefined behaviour.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build-fuzz
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
mode=${1:-short}
case "$mode" in
  short) per_target=${2:-5} ;;
  long) per_target=${2:-300} ;;
  *) echo "usage: $0 short|long [seconds]" >&2; exit 2 ;;
esac

# target:component pairs; each target's seeds are in components/<component>/fuzz/corpus
targets=(
  "fuzz_json_parse:kiv-json"
  "fuzz_json_record:kiv-json"
  "fuzz_proposal:kiv-ffi-common"
  "fuzz_events_jsonl:kiv-eventlog"
  "fuzz_approval_ledger:kiv-engine"
  "fuzz_state_journal:kiv-state"
  "fuzz_wav:kiv-voice"
  "fuzz_extract_symbols:kiv-ast"
)

# Optimised enough to fuzz quickly, with line tables for the reports' stack traces and no more
# debug information than that.
fuzz_flags="-O1 -gline-tables-only -DNDEBUG"
# The pinned npm sources (tree-sitter grammars) are read from the main build tree.
third_party=$root/build/third_party
# Undefined behaviour ends the target that hit it, in the C code (the tree-sitter runtime,
# grammars and scanners) as in the C++ code.
if [ ! -f "$build/build.ninja" ] \
    || ! grep -qxF "CMAKE_CXX_FLAGS_RELEASE:STRING=$fuzz_flags" "$build/CMakeCache.txt" \
    || ! grep -qxF "CMAKE_C_FLAGS:STRING=-fno-sanitize-recover=all" "$build/CMakeCache.txt" \
    || ! grep -qxF "KIV_THIRD_PARTY_DIR:PATH=$third_party" "$build/CMakeCache.txt"; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
    -DPython3_EXECUTABLE=/usr/bin/python3 \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="$fuzz_flags" -DCMAKE_CXX_FLAGS_RELEASE="$fuzz_flags" \
    -DKIV_BUILD_FUZZ=ON -DKIV_BUILD_TESTS=OFF \
    -DKIV_SANITIZE=address,undefined \
    -DCMAKE_CXX_FLAGS="-fno-sanitize-recover=all" -DCMAKE_C_FLAGS="-fno-sanitize-recover=all" \
    -DKIV_THIRD_PARTY_DIR="$third_party" >/dev/null
fi
# The target of symbol extraction is skipped when the tree leaves that component out because
# setup.sh fetched none of the tree-sitter packages (each marked by its .integrity); any other
# target missing from the tree fails the run.
kept=()
for t in "${targets[@]}"; do
  if grep -q "^build ${t%%:*}: phony " "$build/build.ninja"; then
    kept+=("$t")
  elif [ "${t#*:}" = kiv-ast ] && ! compgen -G "$third_party/tree-sitter*/.integrity" >/dev/null; then
    echo "== ${t%%:*}: not in this build (no tree-sitter sources)"
  else
    echo "${t%%:*} is missing from $build (cmake -S $root -B $build says why)" >&2
    exit 1
  fi
done
targets=("${kept[@]}")
names=()
for t in "${targets[@]}"; do names+=("${t%%:*}"); done
echo "== build (fuzz targets; log: $build/fuzz-build.log)"
build_start=$(date +%s)
cmake --build "$build" -j "${KIV_BUILD_JOBS:-4}" --target "${names[@]}" > "$build/fuzz-build.log" 2>&1 || {
  grep -E 'error' -A5 "$build/fuzz-build.log" | head -60 || true
  echo "fuzz build failed (log: $build/fuzz-build.log)"
  exit 1
}
echo "$(($(date +%s) - build_start))" > "$build/fuzz-build.seconds"

status=0
for t in "${targets[@]}"; do
  name=${t%%:*}
  component=${t#*:}
  seeds=$root/components/$component/fuzz/corpus
  work=$(mktemp -d)
  cp "$seeds"/* "$work"/ 2>/dev/null || true
  echo "== $name (${per_target} s)"
  if (cd "$work" && "$build/components/$component/$name" -max_total_time="$per_target" -timeout=10 \
        -rss_limit_mb=2048 -max_len=4096 -print_final_stats=0 "$work" > "$work/log.txt" 2>&1); then
    grep -E '^#[0-9]+.*DONE|^Done' "$work/log.txt" | tail -1 || true
  else
    status=1
    echo "$name FAILED:"
    # (A long report ends grep by SIGPIPE once head has its lines: that must not end the script
    # before the reproducer is kept and the other targets run.)
    grep -E 'ERROR|SUMMARY|runtime error|==[0-9]+==' -A3 "$work/log.txt" | head -40 || true
    cp "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$build"/ 2>/dev/null || true
    echo "(reproducer copied to $build)"
  fi
  rm -rf "$work"
done
exit $status
