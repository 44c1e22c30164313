#!/usr/bin/env bash
# The model test's long run: many generated histories of a deployment's
# life against the model (tests/model), beyond the test command's budget.
#
#   scripts/model_long_run.sh [histories] [processes]
#
# Builds the plain model test, then runs `processes` copies of it at once
# (default: the cores), each with its own seed and its share of the
# histories (default 100000 in all), histories of up to VZ_MODEL_LENGTH
# steps (default 50). Every failure is printed with its shrunk history and
# the RC_PARAMS that replays it; the log of each copy stays in
# build/model-runs/. Ends with one line,
#   model: N histories in S s, F failed
# and exits non-zero when any copy failed.
set -euo pipefail
cd "$(dirname "$0")/.."

histories=${1:-100000}
processes=${2:-$(nproc)}
length=${VZ_MODEL_LENGTH:-50}

scripts/install-deps.sh
scripts/build.sh plain model_tests >/dev/null

out=build/model-runs
rm -rf "$out"
mkdir -p "$out"
share=$(((histories + processes - 1) / processes))
start=$(date +%s)
pids=()
for ((i = 0; i < processes; i++)); do
  seed=$((start * 100 + i))
  RC_PARAMS="max_success=$share max_size=$length seed=$seed" \
    build/plain/tests/model_tests >"$out/run-$i.log" 2>&1 &
  pids+=($!)
done
failed=0
for ((i = 0; i < processes; i++)); do
  if ! wait "${pids[$i]}"; then
    failed=$((failed + 1))
    echo "=== copy $i failed:"
    sed -n '/Falsifiable/,/RC_PARAMS="reproduce/p' "$out/run-$i.log"
  fi
done
end=$(date +%s)
echo "model: $((share * processes)) histories in $((end - start)) s, $failed failed"
((failed == 0))
