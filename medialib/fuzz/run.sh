#!/usr/bin/env bash
# Builds the media library's fuzz targets with clang and libFuzzer and runs
# each briefly on the seed corpus in medialib/testdata/fuzz/. Usage:
#   medialib/fuzz/run.sh [BUILD_DIR] [SECONDS]
# A crash, a sanitizer report, a failed check or an input that runs past
# the time limit stops with a non-zero status and leaves the input that
# caused it in BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=${1:-build/fuzz-medialib}
seconds=${2:-3}
mkdir -p "$out/obj"
read -r -a ffmpeg_cflags <<< "$(pkg-config --cflags libavformat libavcodec libswresample libavutil libavfilter)"
read -r -a ffmpeg_libs <<< "$(pkg-config --libs libavformat libavcodec libswresample libavutil)"
cxx=(clang++ -std=c++20 -g -O1 -I. "${ffmpeg_cflags[@]}" -Wall -Wextra -fno-omit-frame-pointer
     -fsanitize=address,undefined -fno-sanitize-recover=all)
command -v ccache >/dev/null && cxx=(ccache "${cxx[@]}")

# Every source of the media library (its C interface included) and of base
# beneath it, so that the list cannot fall behind the packages: all but
# tests, their support and the allocation counter, which replaces operator
# new.
sources=()
for src in base/*.cc medialib/*.cc; do
  case $src in *_test.cc | base/alloc_testing.cc | medialib/mp4_probe.cc) continue ;; esac
  sources+=("$src")
done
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
for target in annexb probe convert; do
  "${cxx[@]}" -fsanitize=fuzzer "medialib/fuzz/fuzz_$target.cc" "${objects[@]}" \
    "${ffmpeg_libs[@]}" -ldl -pthread -o "$out/fuzz_$target"
  corpus="$out/corpus-$target"
  rm -rf "$corpus"
  mkdir -p "$corpus"
  cp medialib/testdata/fuzz/"$target"/* "$corpus"/
  echo "fuzz_$target: ${seconds}s"
  # Small inputs: a whole conversion of a few frames takes a few tens of
  # milliseconds, and any input must end within seconds (-timeout).
  if ! (cd "$out" && ASAN_OPTIONS=detect_leaks=1 "./fuzz_$target" -max_total_time="$seconds" \
          -max_len=16384 -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
          "corpus-$target" 2> "fuzz_$target.log"); then
    tail -n 40 "$out/fuzz_$target.log"
    status=1
  else
    grep -E '^#[0-9]+ *DONE' "$out/fuzz_$target.log" || tail -n 1 "$out/fuzz_$target.log"
  fi
done
exit $status
