#!/usr/bin/env bash
# Checks that the project's names follow .clang-tidy (clang-tidy's
# readability-identifier-naming and nothing else). Prints every offending
# name, and every error that kept clang-tidy from reading a source, on
# standard error and exits 1 when there is one.
#
#   scripts/check-naming.sh ROOT [BUILD]
#
# The sources are every .cc and .c under ROOT's package directories (not
# their testdata). With BUILD, each is read with its flags in BUILD's
# compile_commands.json; a source the build does not compile (benchmarks and
# fuzz targets when they are off) borrows those of its nearest neighbour, as
# clang-tidy infers them. Without BUILD, each is read as plain C++20 with ROOT
# on the include path. Headers under those directories are checked where they
# are included. KM_NAMING_JOBS sets the number of parallel clang-tidy runs (at
# most 4 by default).
set -euo pipefail
root=$(cd "$1" && pwd)
build=${2:+$(cd "$2" && pwd)}

tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
if [ -z "$tidy" ]; then
  echo "check-naming: clang-tidy is not installed (Debian package clang-tidy)" >&2
  exit 1
fi
jobs=${KM_NAMING_JOBS:-$(nproc)}
[ -n "${KM_NAMING_JOBS:-}" ] || [ "$jobs" -le 4 ] || jobs=4

dirs='base|converter|medialib|kmconverter|toolkit'
filter="^$root/($dirs)/"
args=(--quiet "--checks=-*,readability-identifier-naming" "--header-filter=$filter")
# The build compiles with gcc, whose warning flags clang may not know; a
# source outside the compile database may borrow the flags of one built
# without the project's include path.
[ -z "$build" ] || args+=(-p "$build" --extra-arg=-Wno-unknown-warning-option "--extra-arg=-I$root")
mapfile -t files < <(for d in ${dirs//|/ }; do
  [ ! -d "$root/$d" ] || find "$root/$d" \( -name '*.cc' -o -name '*.c' \) -not -path "$root/*/testdata/*"
done | sort)
if [ "${#files[@]}" = 0 ]; then
  echo "check-naming: no sources under $root" >&2
  exit 1
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
printf '%s\n' "$tidy" "${args[@]}" >"$out/pre"
if [ -z "$build" ]; then printf '%s\n' -- -std=c++20 "-I$root" >"$out/post"; else : >"$out/post"; fi
# Each batch writes its own report, so parallel runs never interleave; a
# batch that clang-tidy could not finish leaves its report in a .failed file.
printf '%s\0' "${files[@]}" | xargs -0 -n 4 -P "$jobs" bash -c '
  out=$1; shift
  mapfile -t pre <"$out/pre"; mapfile -t post <"$out/post"
  report=$(mktemp "$out/r.XXXXXX")
  "${pre[@]}" "$@" "${post[@]}" >"$report" 2>&1 || mv "$report" "$report.failed"
' bash "$out"

shopt -s nullglob
# Paths are given from ROOT, one line a name, in file and line order.
found=$(cat "$out"/r.* /dev/null | grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error):' |
  sed "s|^$root/||" | sort -t: -k1,1 -k2,2n -k3,3n -u || true)
failed=("$out"/*.failed)
if [ -n "$found" ] || [ "${#failed[@]}" != 0 ]; then
  [ -z "$found" ] || printf '%s\n' "$found" >&2
  # A run that failed without a diagnostic of its own (a crash, a missing
  # compile command) shows its whole report.
  for f in "${failed[@]}"; do
    grep -qE ': error:' "$f" || cat "$f" >&2
  done
  n=$(grep -c . <<<"$found" || true)
  echo "check-naming: $n warnings or errors in ${#files[@]} sources; the rules are in .clang-tidy" >&2
  exit 1
fi
echo "check-naming: ${#files[@]} sources, all names as .clang-tidy says"
