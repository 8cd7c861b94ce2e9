#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, address and undefined-behaviour
# sanitizers) and runs each of them, side by side, for the given seconds.
#   scripts/fuzz.sh [seconds-per-target] [target...]
# Working corpora grow in build/fz-corpus/<target>; the hand-written inputs in
# tests/fuzz/corpus/<target> are only read. A finding is left as
# build/fz-corpus/<target>-crash-* and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh clang libclang-rt-14-dev

seconds=${1:-60}
shift || true
# The fuzz preset of CMakePresets.json: its build preset builds corvane_fuzzers.
build=build/fuzz
jobs=$(nproc)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for bin in "$build"/fuzz/fuzz_*; do
    targets+=("$(basename "$bin" | sed 's/^fuzz_//')")
  done
fi

mkdir -p build/fz-corpus
pids=()
for t in "${targets[@]}"; do
  mkdir -p "build/fz-corpus/$t"
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build/fz-corpus/$t-" \
    "build/fz-corpus/$t" "tests/fuzz/corpus/$t" >"build/fz-corpus/$t.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    result=ok
  else
    result=FAILED
    status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "build/fz-corpus/$t.log")
  cov=$(grep -o 'cov: [0-9]*' "build/fz-corpus/$t.log" | tail -1)
  echo "fuzz $t: $result, ${runs:-?} runs in ${seconds}s, $cov"
  if [ "$result" = FAILED ]; then
    grep -E 'invariant|ERROR|SUMMARY' "build/fz-corpus/$t.log" | head -5
  fi
done
exit $status
