#!/usr/bin/env bash
# Builds the program and runs it on the bundled example data.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target hilvan-cli
echo "The command line is not built yet." >&2
exit 1
