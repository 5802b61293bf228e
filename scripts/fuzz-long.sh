#!/usr/bin/env bash
# Runs every fuzz target of build-fuzz/ for FUZZ_SECONDS seconds each, one at a time, over
# its committed corpus tests/fuzz/corpus/<target>/ (read only: new inputs go to
# build-fuzz/corpus-long/<target>/), and prints the executions and the outcome of each.
# A crash leaves its input in build-fuzz/crashes/ and makes the script fail at the end.
# Usage: scripts/fuzz-long.sh [BUILD_DIR]   (FUZZ_SECONDS=60, FUZZ_TARGETS="a b" to narrow)
set -uo pipefail
build="${1:-build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"
here="$(cd "$(dirname "$0")/.." && pwd)"
targets="${FUZZ_TARGETS:-}"
if [ -z "$targets" ]; then
  targets="$(cd "$build/bin" && ls -- *_fuzz 2>/dev/null)"
fi
mkdir -p "$build/crashes"
failed=0
printf '%-28s %12s %8s  %s\n' target executions exec/s outcome
for t in $targets; do
  corpus="$here/tests/fuzz/corpus/$t"
  fresh="$build/corpus-long/$t"
  mkdir -p "$fresh"
  [ -d "$corpus" ] || corpus=""
  log="$build/corpus-long/$t.log"
  "$build/bin/$t" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$build/crashes/$t-" "$fresh" $corpus >"$log" 2>&1
  rc=$?
  runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')"
  speed="$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$')"
  outcome="ok"
  if [ "$rc" -ne 0 ]; then
    outcome="FAILED (exit $rc, see $log)"
    failed=1
  fi
  printf '%-28s %12s %8s  %s\n' "$t" "${runs:-?}" "${speed:-?}" "$outcome"
done
exit $failed
