#!/usr/bin/env bash
# Compares the reference runs kept in the repository (tests/data/golden) with the team's set
# (../shared/golden beside the project, or the folder given as $1). Exits 1, naming the files, when
# they differ; exits 0 and says so when the team's set is not there (normal outside the team).
# The READMEs are left out: the repository's own says how the copy is kept.
set -euo pipefail
team="${1:+$(realpath -m "$1")}"
cd "$(dirname "$0")/.."
ours=tests/data/golden
team="${team:-../shared/golden}"

if [ ! -d "$team" ]; then
  if [ $# -gt 0 ]; then
    echo "golden: $team is not a folder" >&2
    exit 1
  fi
  echo "golden: no team reference set at $team; using $ours only"
  exit 0
fi
if differences=$(diff -rq --exclude=README.md "$team" "$ours" 2>&1); then
  echo "golden: $ours matches $team"
  exit 0
fi
echo "golden: $ours DIFFERS from $team:" >&2
sed 's/^/  /' <<< "$differences" >&2
echo "golden: copy the team's set over $ours (README.md aside) or report the difference" >&2
exit 1
