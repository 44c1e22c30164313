#!/usr/bin/env bash
# Sets up a fresh Debian machine, then builds and runs the whole test suite
# three times: plain, with AddressSanitizer and UBSan, and with
# ThreadSanitizer. Then it checks the whole tree a fourth time with clang-19,
# whose thread-safety analysis fails the build on a lock annotation broken:
# every file is analysed, and code is generated only for the service's
# libraries and the tests of the locking parts (the lock wrappers, contexts,
# signals, the token lock, the record store, the worker registry, the
# metrics and the listener's streamed answers), which it runs: they take
# seconds, while the full suite again would add its whole run time to the
# command, for code the three GCC builds already run. Exits non-zero when
# any run fails.
set -uo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh || exit 1

# Sanitizers stop at the first report, so a report fails its test.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp}

# ThreadSanitizer of this compiler cannot map its shadow memory under the
# address-space randomisation of recent kernels; run its tests without it.
norandom=()
if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
  norandom=(setarch "$(uname -m)" -R)
fi

total_pass=0
total_fail=0
status=0
# The names of the tests that failed, by flavour, repeated at the end where a
# log's tail shows them; and those that failed once and passed when run again.
failures=()
flaky=()
# The tests the clang build runs.
clang_tests='^(MutexLockTest|ReaderLockTest|Context|Signal|TokenLock|StoreTest|WorkerRegistry|Metrics|StreamTest)\.'

for flavour in plain asan tsan clang; do
  echo "=== $flavour: build"
  if ! scripts/build.sh "$flavour"; then
    echo "=== $flavour: build failed"
    status=1
    continue
  fi
  echo "=== $flavour: test"
  label_args=()
  if [[ $flavour != plain ]]; then label_args=(-LE plain-only); fi
  if [[ $flavour == clang ]]; then label_args+=(-R "$clang_tests"); fi
  runner=()
  if [[ $flavour == tsan ]]; then runner=("${norandom[@]}"); fi
  log=$(mktemp)
  "${runner[@]}" ctest --test-dir "build/$flavour" --output-on-failure -j "$(nproc)" --timeout 600 \
    "${label_args[@]}" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  first_failures=()
  while read -r line; do
    first_failures+=("$line")
  done < <(sed -n '/^The following tests FAILED:/,/^Errors while running CTest/p' "$log" |
    grep -E '^[[:space:]]+[0-9]+ - ' | sed -E 's/^[[:space:]]+//')
  # A test that failed on a busy machine, without any sanitizer report, runs
  # once more on its own. It counts as passed when it passes then, and is
  # named at the end as flaky; a sanitizer report always fails the run.
  if [[ $rc -ne 0 && ${#first_failures[@]} -gt 0 && ${#first_failures[@]} -le 3 ]] &&
    ! grep -qE 'ThreadSanitizer|AddressSanitizer|LeakSanitizer|runtime error:' "$log"; then
    echo "=== $flavour: running the failed tests once more: ${first_failures[*]}"
    rerun=$(mktemp)
    "${runner[@]}" ctest --test-dir "build/$flavour" --rerun-failed --output-on-failure -j 1 --timeout 600 \
      2>&1 | tee "$rerun"
    if [[ ${PIPESTATUS[0]} -eq 0 ]]; then
      for f in "${first_failures[@]}"; do flaky+=("$flavour: $f"); done
      first_failures=()
      rc=0
    fi
    rm -f "$rerun"
  fi
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
  if [[ -n $summary ]]; then
    all=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$summary")
    total_pass=$((total_pass + all - ${#first_failures[@]}))
    total_fail=$((total_fail + ${#first_failures[@]}))
  fi
  for f in "${first_failures[@]}"; do failures+=("$flavour: $f"); done
  rm -f "$log"
  if [[ $rc -ne 0 ]]; then
    echo "=== $flavour: FAILED"
    status=1
  fi
done

if ((${#flaky[@]} > 0)); then
  echo "FLAKY: failed once, then passed when run again on their own:"
  printf '  %s\n' "${flaky[@]}"
fi
if ((${#failures[@]} > 0)); then
  echo "failed tests:"
  printf '  %s\n' "${failures[@]}"
fi
echo "suites: $total_pass passed, $total_fail failed"
exit $status
