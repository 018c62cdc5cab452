#!/usr/bin/env bash
# Times the split of a 200 MB recording of each format against cp of the same
# file on the same disk, and prints the ratio (target: at most 1.5). Builds
# optimised copies of the engine and the recording tool with g++ into
# BUILD_DIR (default build/bench), where the recordings and copies go too.
# Each figure is the best of five runs on a warm page cache. For reference
# it also times dd with 128 KiB blocks: a plain read/write copy, which is
# what a splitter does at the least (cp copies inside the kernel). Not for CI.
#   converter/bench/run.sh [BUILD_DIR] [MEGABYTES]
set -euo pipefail
cd "$(dirname "$0")/../.."
out=$(realpath -m "${1:-build/bench}")
megabytes=${2:-200}
mkdir -p "$out/tmp"
cxx=(g++ -std=c++20 -O2 -DNDEBUG -I.)

"${cxx[@]}" -o "$out/converter_split" converter/bench/split.cc base/error.cc base/log.cc \
  converter/converter.cc converter/ffmpeg_bridge.cc converter/fileio.cc converter/bv.cc \
  converter/xmeye.cc converter/tdvr.cc -ldl
"${cxx[@]}" -DKM_CONVERTER_TESTDATA="\"$PWD/converter/testdata\"" -o "$out/make_recording" \
  converter/testing/make_recording.cc converter/testing/recordings.cc base/error.cc base/log.cc
"${cxx[@]}" -DFAKE_NOOP -shared -fPIC -o "$out/noop.so" converter/testing/fake_medialib.cc

best() {  # best of five wall-clock seconds of a command
  local b=""
  for _ in 1 2 3 4 5; do
    local s e t
    s=$(date +%s.%N); "$@" >/dev/null; e=$(date +%s.%N)
    t=$(awk -v s="$s" -v e="$e" 'BEGIN { print e - s }')
    if [ -z "$b" ] || awk -v t="$t" -v b="$b" 'BEGIN { exit !(t < b) }'; then b=$t; fi
  done
  echo "$b"
}

export KMFFMPEG_PATH="$out/noop.so" TMPDIR="$out/tmp"
printf '%-6s %8s %8s %8s %8s %6s\n' format MB cp dd split ratio
for spec in "bv avi" "xmeye h264" "tdvr mp4"; do
  set -- $spec
  format=$1 ext=$2
  input="$out/rec.$ext"
  # One repetition of the fixtures is one second, about 14 KB in each format.
  one=$("$out/make_recording" "$format" h264 alaw 1 /dev/stdout | wc -c)
  "$out/make_recording" "$format" h264 alaw $((megabytes * 1000000 / one + 1)) "$input"
  size=$(($(stat -c %s "$input") / 1000000))
  cat "$input" >/dev/null
  cpTime=$(best cp "$input" "$out/copy.$ext")
  ddTime=$(best dd if="$input" of="$out/copy.$ext" bs=128k status=none)
  splitTime=$(best "$out/converter_split" "$input" "$out/out.mp4")
  printf '%-6s %8d %8.3f %8.3f %8.3f %6.2f\n' "$format" "$size" "$cpTime" "$ddTime" "$splitTime" \
    "$(awk -v a="$splitTime" -v b="$cpTime" 'BEGIN { print a / b }')"
  rm -f "$input" "$out/copy.$ext"
done
