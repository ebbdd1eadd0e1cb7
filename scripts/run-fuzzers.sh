#!/bin/sh
# Runs every libFuzzer target of a VS_FUZZ build for a while, all at once.
#   scripts/run-fuzzers.sh BUILD_DIR [SECONDS] [TARGET...]
# Each target starts from its committed seeds (tests/fuzz/corpus/<target>)
# and grows a working corpus under BUILD_DIR/fuzz/<target>, so the tree is
# never written; a crash leaves its input as BUILD_DIR/fuzz/<target>-crash-*
# and makes the script exit 1 after printing the target's log.
set -eu
build=${1:?usage: run-fuzzers.sh BUILD_DIR [SECONDS] [TARGET...]}
seconds=${2:-25}
[ $# -ge 2 ] && shift 2 || shift $#
root=$(cd "$(dirname "$0")/.." && pwd)
# Every target has a seed folder, so the folders name the targets.
targets=${*:-$(ls "$root/tests/fuzz/corpus")}

work="$build/fuzz"
mkdir -p "$work"
pids=""
for t in $targets; do
  mkdir -p "$work/$t"
  # -rss_limit_mb keeps a parser that pays for a claimed size from eating the
  # machine: exceeding it is a finding like any crash.
  "$build/bin/fuzz_$t" "$work/$t" "$root/tests/fuzz/corpus/$t" -max_total_time="$seconds" \
    -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 -artifact_prefix="$work/$t-" >"$work/$t.log" 2>&1 &
  pids="$pids $!:$t"
done

failed=0
for entry in $pids; do
  pid=${entry%%:*}
  t=${entry#*:}
  if wait "$pid"; then
    echo "fuzz_$t: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$t.log" | grep -o '[0-9]*$') runs, no crash"
  else
    echo "fuzz_$t: FAILED (log: $work/$t.log)"
    tail -n 40 "$work/$t.log"
    failed=1
  fi
done
exit $failed
