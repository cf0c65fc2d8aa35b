#!/usr/bin/env bash
# Builds the whole project with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/) and
# runs every test there. Exits non-zero on any build failure, test failure or sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-asan
mkdir -p "$build"
jobs="${SANITIZE_BUILD_JOBS:-$(nproc)}"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHILVAN_SANITIZE=ON -DHILVAN_WERROR=ON \
  -DHILVAN_BENCH=OFF > "$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j"$jobs"

# allocator_may_return_null: an allocation that cannot be served returns null as in a normal build, so
# the "Not enough memory" paths are tested rather than replaced by a sanitizer abort.
# Leaks inside the system's own libraries (Qt's platform plugins, fontconfig) are suppressed by name;
# nothing of ours is.
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:strict_string_checks=1:check_initialization_order=1:detect_stack_use_after_return=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/robustness/lsan_suppressions.txt:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export QT_QPA_PLATFORM=offscreen
scripts/run_ctest.sh "$build" --output-on-failure -j"$(nproc)"
