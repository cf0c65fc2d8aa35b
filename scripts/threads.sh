#!/usr/bin/env bash
# Builds the terrain library and its tests with ThreadSanitizer (build-tsan/) and runs them: the
# sort and the routing share work between threads. Exits non-zero on any build failure, test
# failure or data race report.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-tsan
mkdir -p "$build"
jobs="${SANITIZE_BUILD_JOBS:-$(nproc)}"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHILVAN_TSAN=ON -DHILVAN_WERROR=ON -DHILVAN_GUI=OFF \
  -DHILVAN_BENCH=OFF > "$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j"$jobs" --target terrain_tests

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
"$build/bin/terrain_tests" --gtest_brief=1
