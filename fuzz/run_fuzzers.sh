#!/bin/sh
# run_fuzzers.sh [seconds per target] [build dir] [target...]
#
# Builds the fuzz targets with clang (AddressSanitizer, UndefinedBehavior-
# Sanitizer and libFuzzer coverage), writes the seed corpus into
# fuzz/corpus/<target>/ and runs every target (or the ones named) for the
# given time, 180 seconds each by default.  The corpus grows across runs;
# the kept regression inputs of fuzz/regressions/<target>/ are read too.
# A crash leaves its input in <build dir>/fuzz-crashes/; the script goes on
# with the other targets and ends with status 1 when any target failed.
#
# To replay one input: build-fuzz/fuzz/<target>_fuzzer <file>.  Once the
# fault is fixed, keep the input in fuzz/regressions/<target>/, where the
# fuzz_regressions_test of `make test` replays it in both builds.
set -u
cd "$(dirname "$0")/.."

seconds=${1:-180}
build=${2:-build-fuzz}
[ $# -gt 2 ] && shift 2 || set --
targets=${*:-native_area bvinfo stored_message control_text bvfix}

if ! command -v clang++ >/dev/null 2>&1; then
  echo "run_fuzzers: clang++ is needed for the fuzz targets (apt-get install clang)."
  exit 1
fi

mkdir -p "$build"
generator=""
command -v ninja >/dev/null 2>&1 && generator="-G Ninja"
# shellcheck disable=SC2086
cmake -S . -B "$build" $generator -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DBV_SANITIZE=ON -DBV_WERROR=ON \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  >"$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
build_targets="bv_make_corpus"
for t in $targets; do build_targets="$build_targets ${t}_fuzzer"; done
# shellcheck disable=SC2086
cmake --build "$build" -j 2 --target $build_targets || exit 1

"$build/fuzz/bv_make_corpus" fuzz/corpus || exit 1
mkdir -p "$build/fuzz-crashes" "$build/fuzz-logs"

failed=""
summary=""
for t in $targets; do
  mkdir -p "fuzz/regressions/$t"
  log="$build/fuzz-logs/$t.log"
  echo "== $t: $seconds s"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$build/fuzz/${t}_fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -max_len=65536 -close_fd_mask=1 -print_final_stats=1 -dict=fuzz/brevel.dict \
    -artifact_prefix="$build/fuzz-crashes/$t-" "fuzz/corpus/$t" "fuzz/regressions/$t" >"$log" 2>&1
  status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ $status -eq 0 ]; then
    summary="$summary$t: ${runs:-?} executions, no crash\n"
  else
    failed="$failed $t"
    summary="$summary$t: FAILED after ${runs:-?} executions (status $status), see $log\n"
    tail -n 40 "$log"
  fi
done

printf "\nFuzz summary (%s s per target):\n$summary" "$seconds"
if [ -n "$failed" ]; then
  echo "Failing targets:$failed; inputs in $build/fuzz-crashes/"
  exit 1
fi
exit 0
