#!/usr/bin/env bash
# Checks that every C and C++ source and header of the project (those that
# scripts/sources.sh lists) is laid out as .clang-format says. Names each
# file that differs on standard error, shows clang-format's own report of
# them, and exits 1 when there is one. Run `scripts/check-format.sh --fix`
# to rewrite them in place.
#
#   scripts/check-format.sh [--fix] [ROOT]
set -euo pipefail
fix=0
if [ "${1:-}" = --fix ]; then fix=1; shift; fi
scripts=$(cd "$(dirname "$0")" && pwd)
cd "${1:-$scripts/..}"

# The layout depends on the formatter's major version: another one lays out
# differently and would report the whole tree, so it is refused. The rules
# are clang-format 14's, the version Debian 12 ships.
want=14
format=$(command -v clang-format-$want || command -v clang-format || true)
if [ -z "$format" ]; then
  echo "check-format: clang-format is not installed (Debian package clang-format)" >&2
  exit 1
fi
version=$("$format" --version 2>/dev/null || true)
if [[ ! $version =~ version\ ([0-9]+)\.([0-9.]+) ]]; then
  echo "check-format: ${format##*/} gives no version (\"$version\"); the layout follows clang-format $want" >&2
  exit 1
fi
if [ "${BASH_REMATCH[1]}" != "$want" ]; then
  echo "check-format: the layout follows clang-format $want, but ${format##*/} is version ${BASH_REMATCH[1]}.${BASH_REMATCH[2]}; install clang-format-$want (Debian package clang-format)" >&2
  exit 1
fi

mapfile -t files < <("$scripts/sources.sh" .)
if [ "${#files[@]}" = 0 ]; then
  echo "check-format: no sources under $PWD" >&2
  exit 1
fi
if [ "$fix" = 1 ]; then
  "$format" -i "${files[@]}"
  exit 0
fi

# clang-format reports each differing line as a warning on standard error.
report=$(printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P "$(nproc)" "$format" --dry-run 2>&1 || true)
if [ -n "$report" ]; then
  head -60 <<<"$report"
  differ=$(grep -o '^[^:]*:[0-9]*:[0-9]*: warning' <<<"$report" | cut -d: -f1 | LC_ALL=C sort -u)
  if [ -z "$differ" ]; then
    echo "check-format: ${format##*/} failed" >&2
    exit 1
  fi
  sed 's/$/: differs from .clang-format/' <<<"$differ" >&2
  echo "check-format: $(grep -c . <<<"$differ") of ${#files[@]} files differ from .clang-format; run scripts/check-format.sh --fix" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files follow .clang-format"
