#!/bin/sh
# Runs every fuzz target of a FUZZ build for the given number of seconds each, on a
# working corpus in the build folder that starts from the seeds in the tree (and, for
# the SPD target, the real images beside the project when they are there). An input
# that makes a target fail is kept under <build>/crashes/; copy it into the target's
# folder under tests/fuzz/corpus/ once the fault is mended, so every test run replays it.
# Usage: tools/run_fuzz.sh <build folder> <seconds per target>
set -u
build=$1
seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
failed=""
# A small quarantine: the targets free much simulator state per input, and the default
# quarantine alone would reach the memory limit on the slower targets.
ASAN_OPTIONS="quarantine_size_mb=64${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export ASAN_OPTIONS
mkdir -p "$build/crashes"
for target in "$build"/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus=${name#fuzz_}
  mkdir -p "$build/corpus/$corpus"
  extra=""
  if [ "$corpus" = spd ] && [ -d "$root/../shared/testdata/spd" ]; then
    extra="$root/../shared/testdata/spd"
  fi
  log="$build/$name.log"
  "$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=3072 -detect_leaks=0 -print_final_stats=1 \
    -artifact_prefix="$build/crashes/$corpus-" \
    "$build/corpus/$corpus" "$root/tests/fuzz/corpus/$corpus" $extra >"$log" 2>&1
  status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  echo "fuzz: $corpus: ${runs:-?} executions in ${seconds} s, exit $status"
  if [ "$status" -ne 0 ]; then
    failed="$failed $corpus"
    tail -40 "$log"
  fi
done
if [ -n "$failed" ]; then
  echo "fuzz: failures in:$failed (inputs under $build/crashes/)" >&2
  exit 1
fi
