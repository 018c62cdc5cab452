#!/usr/bin/env bash
# Runs a check on a fixture that breaks it and passes when the check refuses
# it (exit status 1) with exactly the expected report on standard error; on
# any other outcome prints the difference and exits 1. For the tests that
# show a check still catches what it claims to.
#
#   scripts/expect-report.sh EXPECTED COMMAND [ARGS...]
set -uo pipefail
expected=$1
shift
report=$("$@" 2>&1 >/dev/null)
status=$?
if ! diff -u "$expected" <(printf '%s\n' "$report"); then
  echo "expect-report: the report of $* differs from $expected" >&2
  exit 1
fi
if [ "$status" != 1 ]; then
  echo "expect-report: $* exited with $status, not 1" >&2
  exit 1
fi
echo "expect-report: $1 refuses the fixture as expected"
