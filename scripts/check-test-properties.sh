#!/usr/bin/env bash
# Checks the CTest properties that the test declarations give: every test
# of a program that km_test declares SERIAL runs alone (RUN_SERIAL), every
# such program has tests, and every label is a label, a lower-case word
# (bench-smoke): a label in capitals, such as RUN_SERIAL or TRUE, is a
# property's name or value that took a label's place when a property list
# lost an empty value. Prints each offence on standard error and exits 1
# when there is one.
#
#   scripts/check-test-properties.sh BUILD [TESTS]
#
# BUILD/serial_tests.txt names the SERIAL programs, one path a line, as the
# configure writes it; TESTS is CTest's list of the tests in its JSON form
# (ctest --show-only=json-v1), by default that of BUILD.
set -euo pipefail
build=$1
serial=$build/serial_tests.txt
if ! command -v jq >/dev/null; then
  echo "check-test-properties: jq is not installed (Debian package jq)" >&2
  exit 1
fi
if [ ! -f "$serial" ]; then
  echo "check-test-properties: $serial is missing" >&2
  exit 1
fi
if [ $# -ge 2 ]; then
  tests=$(cat "$2")
else
  tests=$(ctest --test-dir "$build" --show-only=json-v1)
fi

report=$(jq -r --rawfile serial "$serial" '
  ($serial | split("\n") | map(select(. != ""))) as $programs
  | (.tests // []) as $tests
  | ($tests[]
     | .name as $name
     | (.properties // []) as $p
     | ((select(.command[0] as $c | any($programs[]; . == $c))
         | select(any($p[]; .name == "RUN_SERIAL" and .value == true) | not)
         | "\($name): its program is declared SERIAL, the test is not RUN_SERIAL"),
        ($p[] | select(.name == "LABELS") | .value[] | select(test("^[a-z0-9][a-z0-9-]*$") | not)
         | "\($name): label \"\(.)\" is not a lower-case word")))
  , ($programs[] as $program
     | select(any($tests[]; .command[0] == $program) | not)
     | "\($program): declared SERIAL, but CTest has no test of it")
' <<<"$tests")

if [ -n "$report" ]; then
  printf '%s\n' "$report" >&2
  echo "check-test-properties: $(grep -c . <<<"$report") wrong properties; km_test (cmake/Km.cmake) sets them" >&2
  exit 1
fi
echo "check-test-properties: $(jq '.tests | length' <<<"$tests") tests, their properties as declared"
