#!/usr/bin/env bash
# Times the split of a 200 MB recording of each format against cp of the same
# file on the same disk, and prints the ratio (target: at most 1.5). Like for
# like: the split writes its two temporary files and deletes them before it
# returns, so each cp is timed together with the deletion of its copy (and
# dd, below, with the deletion of its own).
#
# Two kinds of content: the test fixtures (160x120, frames of about 200
# bytes: the most work per byte) and a 1280x720 stream at 3 Mbit/s made here
# with ffmpeg (frames of about 15 KB, as recorders write them; skipped when
# ffmpeg is missing). Builds optimised copies of the split program, the
# recording tool and a media library that returns at once with CMake into
# BUILD_DIR/build (default build/bench), where the recordings and copies go
# too. Each figure is the best of five runs on a warm page cache, both in
# wall-clock time and in processor time (which a busy machine disturbs less).
# For reference it also times dd with 128 KiB blocks: a plain read/write
# copy, which is what a splitter does at the least (cp copies inside the
# kernel).
#
#   converter/bench/run.sh [--smoke] [BUILD_DIR] [MEGABYTES]
#
# --smoke: one run of each on recordings of about 1 MB, figures printed but
# not judged; exits 0 when everything ran. The programs may be given ready
# built in KM_BENCH_SPLIT, KM_BENCH_MAKE_RECORDING and KM_BENCH_NOOP (as the
# test suite does), else they are built.
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=5
megabytes=200
hdFrames=250
if [ "${1:-}" = "--smoke" ]; then
  shift
  runs=1
  megabytes=1
  hdFrames=10
fi
out=$(realpath -m "${1:-build/bench}")
megabytes=${2:-$megabytes}
mkdir -p "$out/tmp"

. converter/bench/programs.sh

# The best of $runs runs of a command followed by the removal of $1 (timed
# with it): "WALL CPU", the wall-clock seconds and the processor seconds
# (user and system) of the command and the removal. On a busy machine the
# processor time is the steadier figure.
best() {
  local dest=$1 bw="" bc=""
  shift
  for ((run = 0; run < runs; run++)); do
    rm -f "$dest"
    local s=$EPOCHREALTIME
    times >"$out/times.0"
    "$@" >/dev/null
    rm -f "$dest"
    times >"$out/times.1"
    local e=$EPOCHREALTIME w c
    w=$(awk -v s="$s" -v e="$e" 'BEGIN { printf "%.6f", e - s }')
    c=$(cat "$out/times.0" "$out/times.1" | awk '
      function secs(f) { split(f, p, "m"); return p[1] * 60 + p[2] }
      NR == 2 { a = secs($1) + secs($2) } NR == 4 { b = secs($1) + secs($2) }
      END { printf "%.6f", b - a }')
    if [ -z "$bw" ] || awk -v t="$w" -v b="$bw" 'BEGIN { exit !(t < b) }'; then bw=$w; fi
    if [ -z "$bc" ] || awk -v t="$c" -v b="$bc" 'BEGIN { exit !(t < b) }'; then bc=$c; fi
  done
  echo "$bw $bc"
}

contents=(fixture)
ff=(ffmpeg -hide_banner -loglevel error -y -nostdin)
if command -v ffmpeg >/dev/null; then
  "${ff[@]}" -f lavfi -i testsrc2=size=1280x720:rate=25 -frames:v "$hdFrames" -pix_fmt yuv420p \
    -g 25 -bf 0 -c:v libx264 -preset veryfast -b:v 3M -x264-params slices=1:scenecut=0 \
    -bsf:v h264_mp4toannexb -f h264 "$out/hd.h264"
  "${ff[@]}" -f lavfi -i sine=frequency=440:sample_rate=8000:duration=$(((hdFrames + 24) / 25)) \
    -af volume=-30dB -ac 1 -c:a pcm_alaw -f alaw "$out/hd.alaw"
  contents+=(720p)
else
  echo "no ffmpeg: the 720p recordings are left out"
fi

export KMFFMPEG_PATH="$noop" TMPDIR="$out/tmp"
echo "best of $runs; cp, dd and split each timed with the deletion of what they wrote;"
echo "wall-clock seconds, then processor seconds (user + system) of cp and split"
printf '%-8s %-6s %7s %7s %7s %7s %6s | %7s %7s %6s\n' content format MB cp dd split ratio \
  cp-cpu spl-cpu ratio
for content in "${contents[@]}"; do
  streams=()
  [ "$content" = 720p ] && streams=("$out/hd.h264" "$out/hd.alaw")
  for spec in "bv avi" "xmeye h264" "tdvr mp4"; do
    set -- $spec
    format=$1 ext=$2
    input="$out/rec.$ext"
    "$makeRecording" "$format" h264 alaw 1 "$input" "${streams[@]}"
    one=$(stat -c %s "$input")
    "$makeRecording" "$format" h264 alaw $((megabytes * 1000000 / one + 1)) "$input" \
      "${streams[@]}"
    size=$(awk -v b="$(stat -c %s "$input")" 'BEGIN { printf "%.1f", b / 1e6 }')
    cat "$input" >/dev/null
    read -r cpTime cpCpu < <(best "$out/copy.$ext" cp "$input" "$out/copy.$ext")
    read -r ddTime _ < <(best "$out/copy.$ext" dd if="$input" of="$out/copy.$ext" bs=128k \
      status=none)
    read -r splitTime splitCpu < <(best "$out/out.mp4" "$split" "$input" "$out/out.mp4")
    ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
    printf '%-8s %-6s %7s %7.3f %7.3f %7.3f %6s | %7.3f %7.3f %6s\n' "$content" "$format" "$size" \
      "$cpTime" "$ddTime" "$splitTime" "$(ratio "$splitTime" "$cpTime")" "$cpCpu" "$splitCpu" \
      "$(ratio "$splitCpu" "$cpCpu")"
    rm -f "$input" "$out/copy.$ext"
  done
done
