#!/usr/bin/env bash
# Builds the libFuzzer harnesses of the readers (clang, build-fuzz/) and runs each for SECONDS
# (default 60). Inputs kept in fuzz/regressions/<harness>/ are replayed first as regression cases;
# a new crash, hang or runaway allocation is saved there. Exits non-zero when any harness fails.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
jobs="${FUZZ_BUILD_JOBS:-2}"

runtime_present() { compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" > /dev/null; }
if ! command -v clang++ > /dev/null || ! runtime_present; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get > /dev/null; then
    echo "fuzz: installing clang and its runtime"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends clang libclang-rt-dev > /dev/null
  fi
fi
if ! command -v clang++ > /dev/null || ! runtime_present; then
  echo "fuzz: clang++ with libFuzzer is not available; skipped"
  exit 0
fi

build=build-fuzz
mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHILVAN_FUZZ=ON \
  -DHILVAN_GUI=OFF -DHILVAN_TESTS=OFF -DHILVAN_BENCH=OFF > "$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j"$jobs" --target fuzz_harnesses

harnesses=(dem dem_text parcels surfer settings)
# Failures are what the harness itself reports; huge allocations count as faults (the readers must
# refuse sizes their data cannot back before allocating) and so does one input running 10 s.
options=(-max_len=4096 -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=10 -print_final_stats=1)
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

failed=0
summary=()
for h in "${harnesses[@]}"; do
  bin="$build/bin/fuzz_$h"
  kept="fuzz/regressions/$h"
  work="$build/corpus/$h"
  log="$build/fuzz_$h.log"
  mkdir -p "$kept" "$work"

  # Regression cases first: every kept input must now run clean.
  mapfile -t cases < <(find "$kept" -type f ! -name '.*' | sort)
  if [ ${#cases[@]} -gt 0 ]; then
    if ! "$bin" "${options[@]}" "${cases[@]}" > "$build/fuzz_${h}_regressions.log" 2>&1; then
      echo "fuzz: $h fails on a kept regression case (see $build/fuzz_${h}_regressions.log)"
      tail -n 30 "$build/fuzz_${h}_regressions.log"
      failed=1
      summary+=("$h: regression case fails")
      continue
    fi
  fi

  echo "fuzz: $h for ${seconds}s"
  status=0
  "$bin" "${options[@]}" -max_total_time="$seconds" -artifact_prefix="$kept/" "$work" "fuzz/corpus/$h" \
    > "$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  [ -n "$runs" ] || runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log" | tail -n 1)
  if [ "$status" -ne 0 ]; then
    failed=1
    summary+=("$h: ${runs:-?} executions, FAILED (input kept in $kept/, log $log)")
    grep -E 'ERROR|SUMMARY|invariant broken|runtime error' "$log" | head -n 5 || true
  else
    summary+=("$h: ${runs:-?} executions, no failure (${#cases[@]} regression cases replayed)")
  fi
done

echo "fuzz summary:"
printf '  %s\n' "${summary[@]}"
exit "$failed"
