#!/usr/bin/env bash
# ./test.sh         installs missing packages, builds (build/) and runs the whole test suite.
# ./test.sh --all   the same, then the long gates: a bounded fuzz run of every reader, the whole
#                   suite under AddressSanitizer + UndefinedBehaviorSanitizer, and the terrain
#                   tests under ThreadSanitizer, the QGIS provider headless (QGIS installed
#                   when missing), and the Debian packages and pip install (scripts/packages_test.sh).
# Exits non-zero when any step fails; every step runs, and a table of them closes the output.
set -euo pipefail
cd "$(dirname "$0")"

all=false
case "${1:-}" in
  "") ;;
  --all) all=true ;;
  -h | --help)
    sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
  *)
    echo "test.sh: unknown option '$1' (use --all or nothing)" >&2
    exit 2
    ;;
esac

# The long gates of --all, in order. Each is a command run from the project folder that exits
# non-zero on failure; add further gates here.
long_gates=(
  "scripts/fuzz.sh ${HILVAN_FUZZ_SECONDS:-60}"
  "scripts/sanitize.sh"
  "scripts/threads.sh"
  "scripts/qgis_tests.sh"
  "scripts/packages_test.sh"
)

results=()
failed=0
step() {
  local name="$1"
  shift
  echo
  echo "==== $name"
  local start=$SECONDS status=0
  "$@" || status=$?
  local took=$((SECONDS - start))
  if [ "$status" -eq 0 ]; then
    results+=("ok      $(printf '%4d' "$took") s  $name")
  else
    results+=("FAILED  $(printf '%4d' "$took") s  $name (exit $status)")
    failed=1
  fi
  return 0
}

normal_suite() {
  local launcher=()
  command -v ccache > /dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DHILVAN_WERROR=ON "${launcher[@]}" &&
    cmake --build build -j"$(nproc)" &&
    QT_QPA_PLATFORM=offscreen scripts/run_ctest.sh build --output-on-failure -j"$(nproc)"
}

# What run_ctest.sh says about skips, for the closing summary; only this run's reports count.
skip_reports=(build/ctest-skipped.txt build-asan/ctest-skipped.txt)
rm -f "${skip_reports[@]}"

# Without the packages nothing else can run.
./scripts/setup.sh
step "reference runs (tests/data/golden) against the team's set" scripts/check_golden.sh
step "normal build and suite (build/)" normal_suite
if $all; then
  for gate in "${long_gates[@]}"; do
    # shellcheck disable=SC2086  # a gate is a command with its arguments
    step "$gate" $gate
  done
fi

echo
echo "==== test.sh$($all && echo " --all") summary"
printf '  %s\n' "${results[@]}"
for kept in "${skip_reports[@]}"; do
  if [ -f "$kept" ]; then sed 's/^/  /' "$kept"; fi
done
exit "$failed"
