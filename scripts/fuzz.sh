#!/usr/bin/env bash
# Builds a package's fuzz targets with clang and libFuzzer and runs each
# briefly on its seed corpus; the packages' own fuzz/run.sh say what they
# fuzz and call this. Usage:
#   scripts/fuzz.sh [OPTIONS] PACKAGE BUILD_DIR SECONDS TARGET...
# TARGET is built from PACKAGE/fuzz/fuzz_TARGET.cc and seeded from
# PACKAGE/testdata/fuzz/TARGET/; BUILD_DIR is taken from the repository's
# root. Options:
#   --cflags FLAGS  more compiler flags (one word list)
#   --libs FLAGS    more linker flags, after the objects
#   --skip FILE     a source of base/ or PACKAGE/ to leave out (repeatable)
#   --max-len N     the longest input the fuzzer makes (default 65536)
# A crash, a sanitizer report, a failed check or an input that runs past
# the time limit stops with a non-zero status and leaves the input that
# caused it in BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
extra_cflags=()
extra_libs=()
skip=()
max_len=65536
while [ $# -gt 0 ]; do
  case $1 in
    --cflags) read -r -a extra_cflags <<< "$2"; shift 2 ;;
    --libs) read -r -a extra_libs <<< "$2"; shift 2 ;;
    --skip) skip+=("$2"); shift 2 ;;
    --max-len) max_len=$2; shift 2 ;;
    --*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
if [ $# -lt 4 ]; then
  echo "usage: scripts/fuzz.sh [OPTIONS] PACKAGE BUILD_DIR SECONDS TARGET..." >&2
  exit 2
fi
package=$1
out=$2
seconds=$3
shift 3
targets=("$@")
mkdir -p "$out/obj"
# The warnings as CMake gives them: a dropped [[nodiscard]] result (an
# error above all) fails the build.
cxx=(clang++ -std=c++20 -g -O1 -I. "${extra_cflags[@]}" -Wall -Wextra -Werror=unused-result
     -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all)
command -v ccache >/dev/null && cxx=(ccache "${cxx[@]}")

# Every source of the package and of base beneath it (scripts/sources.sh
# lists them, whatever their suffix), so that the list cannot fall behind
# the packages: all but tests, benchmarks, the tests' waits (which are
# GoogleTest assertions) and what --skip names. The packages' folders of
# their own (testing/, fuzz/) are not taken.
sources=()
while IFS= read -r src; do
  case $src in
    base/*/* | "$package"/*/*) continue ;;
    base/* | "$package"/*) ;;
    *) continue ;;
  esac
  name=${src##*/}
  name=_${name%.*}_
  case $name in *_test_* | *_bench_* | _wait_testing_) continue ;; esac
  for s in "${skip[@]}"; do [ "$src" = "$s" ] && continue 2; done
  sources+=("$src")
done < <(scripts/sources.sh --units .)
# One compiler a core at a time (KM_JOBS to change it); the first that fails
# stops the script.
jobs=${KM_JOBS:-$(nproc)}
objects=()
running=0
for src in "${sources[@]}"; do
  obj="$out/obj/$(echo "$src" | tr / _).o"
  objects+=("$obj")
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
  "${cxx[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$obj" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n
  running=$((running - 1))
done

status=0
for target in "${targets[@]}"; do
  "${cxx[@]}" -fsanitize=fuzzer "$package/fuzz/fuzz_$target.cc" "${objects[@]}" \
    "${extra_libs[@]}" -ldl -o "$out/fuzz_$target"
  corpus="$out/corpus-$target"
  rm -rf "$corpus"
  mkdir -p "$corpus"
  cp "$package"/testdata/fuzz/"$target"/* "$corpus"/
  echo "fuzz_$target: ${seconds}s"
  if ! (cd "$out" && ASAN_OPTIONS=detect_leaks=1 "./fuzz_$target" -max_total_time="$seconds" \
          -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
          "corpus-$target" 2> "fuzz_$target.log"); then
    tail -n 40 "$out/fuzz_$target.log"
    status=1
  else
    grep -E '^#[0-9]+ *DONE' "$out/fuzz_$target.log" || tail -n 1 "$out/fuzz_$target.log"
  fi
done
exit $status
