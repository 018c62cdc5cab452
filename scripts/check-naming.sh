#!/usr/bin/env bash
# Checks that the project's names follow .clang-tidy (clang-tidy's
# readability-identifier-naming and nothing else). Prints every offending
# name, and every error that kept clang-tidy from reading a source, on
# standard error and exits 1 when there is one.
#
#   scripts/check-naming.sh ROOT [BUILD [SOURCE...]]
#
# The sources are every translation unit that scripts/sources.sh lists
# under ROOT (whatever its suffix and folder), or the SOURCEs given (paths
# from ROOT), so that the check can run in parts. With BUILD, each is read with its flags in BUILD's
# compile_commands.json; a source the build does not compile (benchmarks and
# fuzz targets when they are off) borrows those of its nearest neighbour, as
# clang-tidy infers them. Without BUILD, each is read as plain C++20 with ROOT
# on the include path. The project's headers (those in the top-level folders
# that hold its sources) are checked where they are included. KM_NAMING_JOBS sets the number of parallel clang-tidy runs (at
# most 4 by default).
#
# With BUILD, each source's report is kept in BUILD/naming-cache under a key
# that covers everything the report depends on: clang-tidy itself and its
# arguments, every .clang-tidy that applies, the source's compile commands,
# its preprocessed text and the bytes of every file the preprocessor read
# (comments, NOLINT among them, are not in the preprocessed text). A run
# after a small change reads clang-tidy's report again only for the sources
# whose key changed. A source whose key cannot be made (one outside the
# compile database, whose flags clang-tidy infers, or one the clang of
# clang-tidy's own installation cannot preprocess) is checked every time.
# KM_NAMING_CACHE=0 checks every source without the cache, as CI (CI=true)
# does by default: its clean clone has no cache to read, and making the keys
# would only add to its time.
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$1" && pwd)
build=${2:+$(cd "$2" && pwd)}
shift $(($# < 2 ? $# : 2))

tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
if [ -z "$tidy" ]; then
  echo "check-naming: clang-tidy is not installed (Debian package clang-tidy)" >&2
  exit 1
fi
jobs=${KM_NAMING_JOBS:-$(nproc)}
[ -n "${KM_NAMING_JOBS:-}" ] || [ "$jobs" -le 4 ] || jobs=4

# The top-level folders that hold the project's sources.
dirs=$("$scripts/sources.sh" "$root" | sed -n 's|/.*||p' | LC_ALL=C sort -u |
  sed 's/[]\.[*^$()+?{|]/\\&/g' | paste -sd '|')
filter="^$root/(${dirs:-[^/]*})/"
args=(--quiet "--checks=-*,readability-identifier-naming" "--header-filter=$filter")
# The build compiles with gcc, whose warning flags clang may not know; a
# source outside the compile database may borrow the flags of one built
# without the project's include path.
extra=(-Wno-unknown-warning-option "-I$root")
[ -z "$build" ] || args+=(-p "$build" "${extra[@]/#/--extra-arg=}")
if [ $# -gt 0 ]; then
  files=("${@/#/$root/}")
  for f in "${files[@]}"; do
    [ -f "$f" ] || { echo "check-naming: no source ${f#"$root/"}" >&2; exit 1; }
  done
else
  mapfile -t files < <("$scripts/sources.sh" --units "$root" | sed "s|^|$root/|")
fi
if [ "${#files[@]}" = 0 ]; then
  echo "check-naming: no sources under $root" >&2
  exit 1
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
printf '%s\n' "$tidy" "${args[@]}" >"$out/pre"
if [ -z "$build" ]; then printf '%s\n' -- -std=c++20 "-I$root" >"$out/post"; else : >"$out/post"; fi

# The cache, and what every key starts with: clang-tidy (its version and
# its binary), its arguments, and every .clang-tidy it may read (those of
# ROOT's tree and of the folders above ROOT).
cache=
clang=$(dirname "$(readlink -f "$tidy")")/clang++
use_cache=${KM_NAMING_CACHE:-1}
[ -n "${KM_NAMING_CACHE:-}" ] || [ "${CI:-}" != true ] || use_cache=0
if [ -n "$build" ] && [ "$use_cache" != 0 ] && [ -x "$clang" ] && command -v jq >/dev/null; then
  cache=$build/naming-cache
  mkdir -p "$cache"
  {
    echo "naming cache 1"
    "$tidy" --version
    sha256sum "$(readlink -f "$tidy")" | cut -d' ' -f1
    cat "$out/pre" "$out/post"
    d=$root
    while :; do
      [ ! -f "$d/.clang-tidy" ] || { echo "$d/.clang-tidy"; sha256sum <"$d/.clang-tidy"; }
      [ "$d" != / ] || break
      d=$(dirname "$d")
    done
    find "$root" -name .clang-tidy -not -path "$root/.clang-tidy" -not -path "$root/build*" | sort |
      while read -r f; do echo "$f"; sha256sum <"$f"; done
  } >"$out/keybase"
  printf '%s\n' "$clang" "${extra[@]}" >"$out/clang"
fi

# One source a run. Each writes its own report, so parallel runs never
# interleave; a run that clang-tidy could not finish leaves its report in a
# .failed file, and is not kept.
printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "$jobs" bash -c '
  set -uo pipefail
  out=$1 cache=$2 build=$3 file=$4
  mapfile -t pre <"$out/pre"; mapfile -t post <"$out/post"
  report=$(mktemp "$out/r.XXXXXX")
  # The key of the source, or nothing when it cannot be made.
  key() {
    local entries dir cmd i skip k=$out/k.$$ pp=$out/e.$$
    entries=$(jq -c --arg f "$file" "[.[] | select(.file == \$f)]" "$build/compile_commands.json") || return 1
    [ "$entries" != "[]" ] || return 1
    mapfile -t clang <"$out/clang"
    { cat "$out/keybase"; echo "$file"; echo "$entries"; } >"$k"
    # Each compile command of the source, run by clang as the preprocessor.
    while IFS= read -r dir && IFS= read -r cmd; do
      eval "local argv=($cmd)"
      local pargs=()
      skip=0
      for i in "${argv[@]:1}"; do
        if [ "$skip" = 1 ]; then skip=0; continue; fi
        case $i in
          -o|-MF|-MT|-MQ) skip=1 ;;
          -c|-fsyntax-only|-MD|-MMD) ;;
          *) pargs+=("$i") ;;
        esac
      done
      (cd "$dir" && "${clang[0]}" "${pargs[@]}" "${clang[@]:1}" -E -o "$pp" 2>/dev/null) ||
        { rm -f "$k" "$pp"; return 1; }
      sha256sum <"$pp" >>"$k"
      # The bytes of every file the preprocessor read, by the line markers.
      # Names that are no file ("<built-in>") have no sum.
      sed -n "s/^# [0-9][0-9]* \"\\(.*\\)\".*/\\1/p" "$pp" | LC_ALL=C sort -u |
        xargs -r -d "\\n" sha256sum -- 2>/dev/null |
        awk "{ h = \$1; sub(/^[^ ]+  /, \"\"); print \$0 \" \" h \"  -\" }" >>"$k"
    done < <(jq -r --arg f "$file" ".[] | select(.file == \$f) | .directory, .command" \
               "$build/compile_commands.json")
    sha256sum <"$k" | cut -d" " -f1
    rm -f "$k" "$pp"
  }
  k=
  if [ -n "$cache" ]; then
    k=$(key) || k=
    if [ -n "$k" ] && [ -f "$cache/$k" ]; then
      cp "$cache/$k" "$report"
      touch "$cache/$k"
      exit 0
    fi
  fi
  if ! "${pre[@]}" "$file" "${post[@]}" >"$report" 2>&1; then
    mv "$report" "$report.failed"
    exit 0
  fi
  # Kept only when the source and what it includes did not change while
  # clang-tidy read them.
  if [ -n "$k" ] && [ "$(key || true)" = "$k" ]; then
    cp "$report" "$cache/$k.new.$$" && mv "$cache/$k.new.$$" "$cache/$k"
  fi
' bash "$out" "$cache" "$build"

# The cache keeps the reports that a run read or made in the last two days
# (those of a branch checked out again soon are still there).
[ -z "$cache" ] || find "$cache" -type f -mtime +1 -delete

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
