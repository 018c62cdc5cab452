#!/usr/bin/env bash
# Checks that each header of a list compiles on its own: every generated
# source of LIST (one path a line, each including one header and nothing
# else) is compiled with its command in BUILD's compile_commands.json, as the
# build would compile it (-fsyntax-only). Prints the compiler's errors of
# every header that does not, and exits 1 when there is one.
#
#   scripts/check-headers.sh BUILD LIST
#
# KM_HEADER_JOBS sets the number of compilers run at once (2 by default).
set -euo pipefail
build=$(cd "$1" && pwd)
list=$2
jobs=${KM_HEADER_JOBS:-2}
if ! command -v jq >/dev/null; then
  echo "check-headers: jq is not installed (Debian package jq)" >&2
  exit 1
fi
mapfile -t sources <"$list"
if [ "${#sources[@]}" = 0 ]; then
  echo "check-headers: no sources in $list" >&2
  exit 1
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# The directory and the command of each source, in the list's order; a
# source without a command is an error of its own.
jq -r --rawfile list "$list" '
  ($list | split("\n") | map(select(. != ""))) as $files
  | (map({key: .file, value: .}) | from_entries) as $by
  | $files[] | ($by[.] // {directory: "", command: ""}) as $e
  | ., $e.directory, $e.command' "$build/compile_commands.json" >"$out/commands"

# One compiler a source; each writes its own report.
n=0
while IFS= read -r file && IFS= read -r dir && IFS= read -r cmd; do
  n=$((n + 1))
  printf '%s\0%s\0%s\0%s\0' "$out/$n" "$file" "$dir" "$cmd"
done <"$out/commands" | xargs -0 -n 4 -P "$jobs" bash -c '
  report=$1 file=$2 dir=$3 cmd=$4
  if [ -z "$cmd" ]; then
    echo "$file: not in the compile database" >"$report.failed"
    exit 0
  fi
  if ! (cd "$dir" && eval "$cmd") >"$report" 2>&1; then
    { echo "$file:"; cat "$report"; } >"$report.failed"
  fi
' bash

shopt -s nullglob
failed=("$out"/*.failed)
if [ "${#failed[@]}" != 0 ]; then
  cat "${failed[@]}" >&2
  echo "check-headers: ${#failed[@]} of ${#sources[@]} headers do not compile on their own" >&2
  exit 1
fi
echo "check-headers: ${#sources[@]} headers, each compiles on its own"
