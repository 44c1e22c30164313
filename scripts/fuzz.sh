#!/usr/bin/env bash
# Coverage-guided fuzzing with AFL++: builds the harnesses with afl-g++ in
# build/fuzz and runs afl-fuzz on each target for a while,
# starting from the seed corpus in fuzz/corpus. Findings land in
# build/fuzz/findings/<target>/ (crashes/, hangs/); replay one with
#   build/plain/fuzz/vz_fuzz <target> <file>
# The table gives per target the executions, their rate, the inputs of
# distinct coverage kept (seeds included), and the crashes and hangs saved.
# Usage: scripts/fuzz.sh [seconds per target] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then targets=(api record_file host_answers runtime_env text_json); fi

# Debian's afl-g++-fast (the GCC plugin) refuses this g++ build ("GCC and
# plugin have incompatible versions"), so the classic afl-g++, which
# instruments at the assembler, compiles the harness: no persistent mode,
# but the fork server and full edge coverage.
if ! command -v afl-g++ >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends afl++
fi
scripts/install-deps.sh
export CCACHE_DISABLE=1 AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1
if [[ ! -f build/fuzz/build.ninja ]]; then
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DVZ_BUILD_BENCH=OFF \
    -DCMAKE_CXX_COMPILER=afl-g++ >/dev/null
fi
ninja -C build/fuzz -j "${VZ_BUILD_JOBS:-$(nproc)}" vz_fuzz

printf '%-14s %12s %10s %8s %8s %8s\n' target executions "exec/s" inputs crashes hangs
for t in "${targets[@]}"; do
  out=build/fuzz/findings/$t
  rm -rf "$out"
  mkdir -p build/fuzz/findings
  timeout --signal=INT $((seconds + 30)) afl-fuzz -V "$seconds" -i "fuzz/corpus/$t" -o "$out" -m none -t 2000 \
    -- build/fuzz/fuzz/vz_fuzz "$t" >"$out.log" 2>&1 || true
  stats=$out/default/fuzzer_stats
  if [[ -f $stats ]]; then
    get() { sed -n "s/^$1 *: *//p" "$stats"; }
    printf '%-14s %12s %10s %8s %8s %8s\n' "$t" "$(get execs_done)" "$(get execs_per_sec)" "$(get corpus_count)" \
      "$(get saved_crashes)" "$(get saved_hangs)"
  else
    printf '%-14s did not run (see %s.log)\n' "$t" "$out"
  fi
done
