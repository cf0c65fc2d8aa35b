#!/usr/bin/env bash
# Runs ctest on the build folder BUILD with the options given after it, then says how many tests
# were skipped and why (GoogleTest's GTEST_SKIP and Qt Test's QSKIP alike), so that no skip passes
# unseen; the same lines are kept in BUILD/ctest-skipped.txt. Exits with ctest's status.
#   scripts/run_ctest.sh BUILD [ctest options...]
set -uo pipefail
if [ $# -lt 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 BUILD [ctest options...]" >&2
  exit 2
fi
build="$1"
shift
junit="$(realpath "$build")/ctest-results.xml"
rm -f "$junit"
status=0
ctest --test-dir "$build" --output-junit "$junit" "$@" || status=$?
if [ ! -f "$junit" ]; then
  echo "skipped: unknown (ctest wrote no results to $junit)"
  exit $((status == 0 ? 1 : status))
fi

# ctest marks a GoogleTest case skipped; its reason is the text between gtest's "file:line: Skipped"
# and "[  SKIPPED ]" lines of the output. A Qt Test executable is one ctest test, so its skipped
# functions are found by their "SKIP   :" lines.
awk -v build="$build" '
  function text(s) {
    gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s); gsub(/&apos;/, "\x27", s)
    gsub(/&amp;/, "\\&", s)
    return s
  }
  /<testcase / {
    name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name)
    skipped = 0; output = 0; grab = 0; reason = ""; why = ""
  }
  /<skipped message="/ {
    skipped = 1; why = $0; sub(/.*<skipped message="/, "", why); sub(/".*/, "", why)
  }
  /<system-out>/ { output = 1; sub(/.*<system-out>/, "") }
  output {
    line = $0
    if (sub(/<\/system-out>.*/, "", line)) output = 0
    if (line ~ /: Skipped$/) { grab = 1 }
    else if (line ~ /^\[  SKIPPED \]/) { grab = 0 }
    else if (grab && line != "") { reason = reason (reason == "" ? "" : " ") line }
    if (line ~ /^SKIP   : /) { sub(/^SKIP   : /, "", line); qt[++nqt] = name ": " text(line) }
  }
  /<\/testcase>/ {
    if (why == "SKIP_REGULAR_EXPRESSION_MATCHED") why = "skipped without a reason"
    if (skipped) list[++n] = name ": " text(reason != "" ? reason : why)
  }
  END {
    total = n + nqt
    if (total == 0) { print "skipped: 0 tests (" build ")"; exit }
    print "skipped: " total " test" (total == 1 ? "" : "s") " (" build "):"
    for (i = 1; i <= n; ++i) print "  " list[i]
    for (i = 1; i <= nqt; ++i) print "  " qt[i] " (Qt Test function)"
  }
' "$junit" | tee "$(realpath "$build")/ctest-skipped.txt"
exit "$status"
