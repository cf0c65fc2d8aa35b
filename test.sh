#!/usr/bin/env bash
# Builds everything and runs every test: the normal build, a bounded fuzz run of every reader (when
# clang is available), and the whole suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the terrain tests under ThreadSanitizer. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DHILVAN_WERROR=ON
cmake --build build -j"$(nproc)"
export QT_QPA_PLATFORM=offscreen
ctest --test-dir build --output-on-failure -j"$(nproc)"
./scripts/fuzz.sh "${HILVAN_FUZZ_SECONDS:-60}"
./scripts/sanitize.sh
./scripts/threads.sh
