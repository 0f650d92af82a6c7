#!/bin/bash
# Runs one libFuzzer target for a time, starting from its seed corpus, and
# prints how many inputs it ran and what it found. Exit 1 on any finding.
# usage: run_fuzzer.sh BINARY SECONDS SEED_DIR WORK_DIR
# The units the run adds go to WORK_DIR/corpus (the seeds in the tree are only
# read), findings to WORK_DIR/findings, the fuzzer's output to WORK_DIR/fuzz.log.
set -uo pipefail
binary=$1 seconds=$2 seeds=$3 work=$4
name=$(basename "$binary")
mkdir -p "$work/corpus" "$work/findings"
log=$work/fuzz.log
stamp=$work/started
touch "$stamp"

options=(-max_total_time="$seconds" -print_final_stats=1 -timeout=30 -rss_limit_mb=2048
         -artifact_prefix="$work/findings/")
[ -f "$seeds.dict" ] && options+=(-dict="$seeds.dict")
[ -f "$seeds.options" ] && read -r -a extra < "$seeds.options" && options+=("${extra[@]}")
"$binary" "${options[@]}" "$work/corpus" "$seeds" > "$log" 2>&1
status=$?

executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
mapfile -t findings < <(find "$work/findings" -type f -newer "$stamp")
echo "$name: ${executions:-no} executions in $seconds s, ${#findings[@]} findings," \
     "$(find "$work/corpus" -type f | wc -l) units in $work/corpus"
if [ "$status" -ne 0 ] || [ "${#findings[@]}" -ne 0 ]; then
  echo "$name: exit status $status; the end of $log:"
  tail -n 40 "$log"
  for f in "${findings[@]}"; do echo "finding: $f (rerun: $binary $f)"; done
  exit 1
fi
