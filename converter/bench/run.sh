#!/usr/bin/env bash
# Times the split of a 200 MB recording of each format against cp of the same
# file on the same disk, and prints the ratio (target: at most 1.5). Two
# kinds of content: the test fixtures (160x120, frames of about 200 bytes:
# the most work per byte) and a 1280x720 stream at 3 Mbit/s made here with
# ffmpeg (frames of about 15 KB, as recorders write them). Builds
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

best() {  # best of five wall-clock seconds of a command; $1 is removed before each
  local dest=$1 b=""
  shift
  for _ in 1 2 3 4 5; do
    local s e t
    rm -f "$dest"
    s=$(date +%s.%N); "$@" >/dev/null; e=$(date +%s.%N)
    t=$(awk -v s="$s" -v e="$e" 'BEGIN { print e - s }')
    if [ -z "$b" ] || awk -v t="$t" -v b="$b" 'BEGIN { exit !(t < b) }'; then b=$t; fi
  done
  echo "$b"
}

ff=(ffmpeg -hide_banner -loglevel error -y -nostdin)
"${ff[@]}" -f lavfi -i testsrc2=size=1280x720:rate=25 -frames:v 250 -pix_fmt yuv420p -g 25 -bf 0 \
  -c:v libx264 -preset veryfast -b:v 3M -x264-params slices=1:scenecut=0 \
  -bsf:v h264_mp4toannexb -f h264 "$out/hd.h264"
"${ff[@]}" -f lavfi -i sine=frequency=440:sample_rate=8000:duration=10 -af volume=-30dB -ac 1 \
  -c:a pcm_alaw -f alaw "$out/hd.alaw"

export KMFFMPEG_PATH="$out/noop.so" TMPDIR="$out/tmp"
printf '%-8s %-6s %8s %8s %8s %8s %6s\n' content format MB cp dd split ratio
for content in fixture 720p; do
  streams=()
  [ "$content" = 720p ] && streams=("$out/hd.h264" "$out/hd.alaw")
  for spec in "bv avi" "xmeye h264" "tdvr mp4"; do
    set -- $spec
    format=$1 ext=$2
    input="$out/rec.$ext"
    one=$("$out/make_recording" "$format" h264 alaw 1 /dev/stdout "${streams[@]}" | wc -c)
    "$out/make_recording" "$format" h264 alaw $((megabytes * 1000000 / one + 1)) "$input" \
      "${streams[@]}"
    size=$(($(stat -c %s "$input") / 1000000))
    cat "$input" >/dev/null
    cpTime=$(best "$out/copy.$ext" cp "$input" "$out/copy.$ext")
    ddTime=$(best "$out/copy.$ext" dd if="$input" of="$out/copy.$ext" bs=128k status=none)
    splitTime=$(best "$out/out.mp4" "$out/converter_split" "$input" "$out/out.mp4")
    printf '%-8s %-6s %8d %8.3f %8.3f %8.3f %6.2f\n' "$content" "$format" "$size" "$cpTime" \
      "$ddTime" "$splitTime" "$(awk -v a="$splitTime" -v b="$cpTime" 'BEGIN { print a / b }')"
    rm -f "$input" "$out/copy.$ext"
  done
done
