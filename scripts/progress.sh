# Sourced by the scripts that build: `build_with_progress <log> <cmake --build args...>` runs the
# build with its whole output in <log> and shows ninja's progress as it goes: one updating line
# on a terminal, a line at every tenth of the work otherwise. Returns the build's status.
build_with_progress() {
  local log=$1
  shift
  local start=$SECONDS
  set -o pipefail
  "$@" 2>&1 | tee "$log" | awk -v tty="$([ -t 2 ] && echo 1 || echo 0)" -v start="$start" '
    match($0, /^\[([0-9]+)\/([0-9]+)\]/) {
      split(substr($0, 2, RLENGTH - 2), nm, "/")
      done = nm[1] + 0; total = nm[2] + 0
      if (tty) { printf "\r  building: %d/%d", done, total > "/dev/stderr"; fflush("/dev/stderr") }
      else if (total > 0 && int(done * 10 / total) > shown) {
        shown = int(done * 10 / total)
        printf "  building: %d/%d (%d%%)\n", done, total, done * 100 / total > "/dev/stderr"
        fflush("/dev/stderr")
      }
    }
    END { if (tty && done) printf "\n" > "/dev/stderr" }'
  local rc=$?
  echo "  build finished in $((SECONDS - start)) s" >&2
  return $rc
}
