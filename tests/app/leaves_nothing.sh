#!/usr/bin/env bash
# Runs a desktop test program with a temporary folder of its own ($TMPDIR) and fails when the run
# leaves anything in it: what the toolkit writes after a test has removed its folder, or a folder
# it makes for good, would pile up in /tmp run after run.
#   leaves_nothing.sh PROGRAM [ARGUMENTS...]
set -uo pipefail
tmp="$(mktemp -d)" || exit 1
status=0
TMPDIR="$tmp" "$@" || status=$?
left="$(cd "$tmp" && find . -mindepth 1 | sort)"
rm -rf "$tmp"
if [ -n "$left" ]; then
  echo "$1 left this in its temporary folder:"
  echo "$left"
  exit 1
fi
exit "$status"
