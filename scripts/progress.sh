# Sourced by the scripts that build: `build_with_progress <log> <cmake --build args...>` runs the
# build with its whole output in <log> and shows ninja's progress as it goes: one updating line
# on a terminal, a line at every tenth of the work otherwise. Returns the build's status.
# The progress is read by the shell itself, a line at a time as ninja writes it (an awk reading
# a pipe may hold its input back in blocks until the build ends).
build_with_progress() {
  local log=$1
  shift
  local start=$SECONDS tty=0
  [ -t 2 ] && tty=1
  set -o pipefail
  "$@" 2>&1 | tee "$log" | {
    steps=0 total=0 shown=0
    while IFS= read -r line; do
      [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]] || continue
      steps=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
      if ((tty)); then
        printf '\r  building: %d/%d' "$steps" "$total" >&2
      elif ((total > 0 && steps * 10 / total > shown)); then
        shown=$((steps * 10 / total))
        printf '  building: %d/%d (%d%%)\n' "$steps" "$total" $((steps * 100 / total)) >&2
      fi
    done
    if ((tty && steps)); then printf '\n' >&2; fi
  }
  local rc=$?
  echo "  build finished in $((SECONDS - start)) s" >&2
  return $rc
}
