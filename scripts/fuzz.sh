#!/usr/bin/env bash
# Coverage-guided fuzzing with libFuzzer: builds the fuzz targets with
# Debian's clang-19, AddressSanitizer and UBSan in build/fuzz, then runs each
# target in turn, in process on one core, starting from its seeds in
# fuzz/corpus/<target> and with its dictionary from fuzz/dict/.
#
#   scripts/fuzz.sh [seconds per target] [target...]
#
# The targets come from the fuzz binary itself (fuzz/targets.cpp has the one
# list). Prints one line per target,
#   fuzz: TARGET executions=N rate=N/s crashes=N
# then "fuzz: N targets, N crashes", then the coverage each target reached
# and where its reproducers are. Exits non-zero on any crash.
#
# A crash stops its target's run. The input that caused it is kept in
# build/fuzz/findings/<target>/ (crash-*, leak-*, timeout-*, oom-*); replay
# it with build/plain/fuzz/vz_fuzz TARGET FILE, or under the sanitizers with
# VZ_FUZZ_TARGET=TARGET build/fuzz/fuzz/vz_fuzzer FILE. Once the fault is
# fixed, the file goes into fuzz/corpus/<target> as a regression input.
#
# New inputs collect in build/fuzz/corpus/<target>, never in the repository.
# Environment:
#   VZ_FUZZ_RUNS=N    stop a target after N executions, or at its time limit
#                     if that comes first
#   VZ_FUZZ_MERGE=1   afterwards, merge the collected inputs that add
#                     coverage into fuzz/corpus/<target> (libFuzzer -merge=1)
#   VZ_BUILD_JOBS=N   build jobs (default: all cores)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
if ! [[ $seconds =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh [seconds per target] [target...]" >&2
  exit 2
fi

# clang-19 and its libFuzzer and sanitizer runtimes.
missing=()
for p in clang-19 libclang-rt-19-dev; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then missing+=("$p"); fi
done
if ((${#missing[@]} > 0)); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
scripts/install-deps.sh

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
dir=build/fuzz
if [[ ! -f $dir/build.ninja ]]; then
  cmake --preset fuzz >/dev/null
fi
ninja -C "$dir" -j "${VZ_BUILD_JOBS:-$(nproc)}" vz_fuzzer >/dev/null
bin=$dir/fuzz/vz_fuzzer

declare -A dicts
all=()
while read -r name dict; do
  all+=("$name")
  dicts[$name]=$dict
done < <(VZ_FUZZ_TARGET=list "$bin")
targets=("$@")
if ((${#targets[@]} == 0)); then targets=("${all[@]}"); fi
for t in "${targets[@]}"; do
  if [[ -z ${dicts[$t]+x} ]]; then
    echo "unknown target: $t (targets: ${all[*]})" >&2
    exit 2
  fi
done

limit=(-max_total_time="$seconds")
if [[ -n ${VZ_FUZZ_RUNS:-} ]]; then limit+=(-runs="$VZ_FUZZ_RUNS"); fi
# A smaller quarantine than ASan's 256 MB keeps freed memory in use instead
# of faulting in fresh pages for every input, and shorter allocation stacks
# are cheaper to record: together they more than double the rate of the
# targets that allocate much. Replay a reproducer with the defaults for the
# full stacks.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:quarantine_size_mb=64:malloc_context_size=5}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# final NAME LOG: a figure of libFuzzer's final statistics.
final() { sed -n "s/^stat::$1: *//p" "$2" | tail -1; }

total_crashes=0
coverage=()
for t in "${targets[@]}"; do
  work=$dir/corpus/$t
  findings=$dir/findings/$t
  log=$dir/findings/$t.log
  rm -rf "$findings"
  mkdir -p "$work" "$findings"
  args=("${limit[@]}" -artifact_prefix="$findings/" -print_final_stats=1 -timeout=10 -rss_limit_mb=4096)
  if [[ ${dicts[$t]} != - && -f fuzz/dict/${dicts[$t]} ]]; then args+=(-dict="fuzz/dict/${dicts[$t]}"); fi
  rc=0
  VZ_FUZZ_TARGET=$t "$bin" "${args[@]}" "$work" "fuzz/corpus/$t" >"$log" 2>&1 || rc=$?

  executions=$(final number_of_executed_units "$log")
  rate=$(final average_exec_per_sec "$log")
  # The last status line's "cov:" (edges), "ft:" (features) and "corp:"
  # (inputs kept).
  last() { grep -o "$1: [0-9]*" "$log" | tail -1 | grep -o '[0-9]*' || true; }
  edges=$(last cov)
  features=$(last ft)
  kept=$(last corp)
  crashes=$(find "$findings" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' \) | wc -l)
  # A run that failed without leaving an input (a broken start) counts too.
  if ((rc != 0 && crashes == 0)); then crashes=1; fi
  total_crashes=$((total_crashes + crashes))
  echo "fuzz: $t executions=${executions:-0} rate=${rate:-0}/s crashes=$crashes"
  coverage+=("fuzz coverage: $t edges=${edges:-0} features=${features:-0} inputs=${kept:-0}")
  if ((crashes > 0)); then coverage+=("fuzz findings: $t in $findings/ (log $log)"); fi

  if [[ ${VZ_FUZZ_MERGE:-} == 1 ]]; then
    VZ_FUZZ_TARGET=$t "$bin" -merge=1 -timeout=10 -rss_limit_mb=4096 "fuzz/corpus/$t" "$work" >"$log.merge" 2>&1 ||
      coverage+=("fuzz merge: $t failed (see $log.merge)")
  fi
done
echo "fuzz: ${#targets[@]} targets, $total_crashes crashes"
printf '%s\n' "${coverage[@]}"
((total_crashes == 0))
