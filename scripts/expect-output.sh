#!/usr/bin/env bash
# Runs a command and passes when it succeeds with exactly the expected
# output; on any other outcome prints the difference and exits 1. For the
# tests of what a script lists.
#
#   scripts/expect-output.sh EXPECTED COMMAND [ARGS...]
set -uo pipefail
expected=$1
shift
output=$("$@")
status=$?
if ! diff -u "$expected" <(printf '%s\n' "$output"); then
  echo "expect-output: the output of $* differs from $expected" >&2
  exit 1
fi
if [ "$status" != 0 ]; then
  echo "expect-output: $* exited with $status" >&2
  exit 1
fi
echo "expect-output: $* gives $expected"
