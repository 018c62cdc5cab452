#!/usr/bin/env bash
# Benchmark of a whole conversion (not run in CI): converter::Convert with
# this library on a 200 MB 1080p H.264 XMeye recording with G.711 audio,
# against, in the same run,
#   (a) Debian's ffmpeg doing the comparable job on the already split
#       streams (copy the video, encode the A-law audio to AAC), and
#   (b) copying the recording twice with cp (the engine's split plus the
#       library's write is at least that much I/O).
# Prints the times and peak memory of each and the two ratios.
#
# Environment: KM_BENCH_DIR (default /tmp/kmbench) holds the generated
# inputs, kept between runs; KM_BENCH_RUNS (default 5) runs of each;
# KM_SOURCE_DIR the source tree to build (default this repository).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
src=${KM_SOURCE_DIR:-$root}
build=$root/build/medialib-release
work=${KM_BENCH_DIR:-/tmp/kmbench}
runs=${KM_BENCH_RUNS:-5}
seconds=208  # at 8 Mbit/s and G.711: about 200 MB

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKM_SANITIZE=OFF \
  -DKM_TESTS=OFF -DKM_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j4 --target medialib medialib_convert >/dev/null

mkdir -p "$work"
ff=(ffmpeg -hide_banner -loglevel error -nostdin -y)
if [ ! -s "$work/rec.h264" ]; then
  echo "generating ${seconds} s of 1080p H.264 and G.711 A-law in $work ..."
  # Noise keeps the encoder busy at its bit rate, as camera pictures do.
  "${ff[@]}" -f lavfi -i "testsrc2=size=1920x1080:rate=25" -t "$seconds" \
    -vf "noise=alls=6:allf=t" -c:v libx264 -preset ultrafast -b:v 8M -g 50 -bf 0 \
    -f h264 "$work/v.h264"
  "${ff[@]}" -f lavfi -i "sine=frequency=440:sample_rate=8000:duration=$seconds" \
    -f alaw "$work/a.alaw"
  cmake --build "$build" -j4 --target medialib_make_xmeye >/dev/null
  "$build/bin/medialib_make_xmeye" h264 25 "$work/v.h264" "$work/a.alaw" "$work/rec.h264"
fi
echo "recording: $(du -m "$work/rec.h264" | cut -f1) MB"

# Runs "$@" $runs times; prints the fastest and the median elapsed seconds
# and the largest peak resident set in MB. The fastest run is the figure
# least disturbed by other load on the machine.
measure() {
  local times=() peak=0 t m sorted
  for _ in $(seq "$runs"); do
    /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >/dev/null
    read -r t m <"$work/time.txt"
    times+=("$t")
    [ "$m" -gt "$peak" ] && peak=$m
  done
  sorted=$(printf '%s\n' "${times[@]}" | sort -n)
  printf '%s %s %s\n' "$(sed -n 1p <<<"$sorted")" "$(sed -n "$(((runs + 1) / 2))p" <<<"$sorted")" \
    "$((peak / 1024))"
}

copy_twice() {
  cp "$1" "$2.1" && cp "$1" "$2.2" && rm -f "$2.1" "$2.2"
}
export -f copy_twice

# Warm the page cache so that every contender reads from memory.
cat "$work/rec.h264" "$work/v.h264" "$work/a.alaw" >/dev/null

read -r b_convert t_convert m_convert < <(measure "$build/bin/medialib_convert" "$work/rec.h264" \
  "$work/out-km.mp4")
read -r b_ffmpeg t_ffmpeg m_ffmpeg < <(measure "${ff[@]}" -f h264 -framerate 25 -i "$work/v.h264" \
  -f alaw -ar 8000 -ac 1 -i "$work/a.alaw" -c:v copy -c:a aac "$work/out-ff.mp4")
read -r b_cp t_cp m_cp < <(measure bash -c 'copy_twice "$0" "$1"' "$work/rec.h264" "$work/copy")

echo "machine load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; $runs runs each"
printf '%-28s %8s %8s %8s\n' "" "fastest" "median" "peak MB"
printf '%-28s %8s %8s %8s\n' "Convert (XMeye -> MP4)" "$b_convert" "$t_convert" "$m_convert"
printf '%-28s %8s %8s %8s\n' "(a) ffmpeg on split streams" "$b_ffmpeg" "$t_ffmpeg" "$m_ffmpeg"
printf '%-28s %8s %8s %8s\n' "(b) cp twice" "$b_cp" "$t_cp" "$m_cp"
awk -v c="$b_convert" -v f="$b_ffmpeg" -v p="$b_cp" -v mc="$t_convert" -v mf="$t_ffmpeg" \
  -v mp="$t_cp" 'BEGIN {
  printf "ratio Convert / (a): %.2f fastest, %.2f median (target <= 1.0)\n", c / f, mc / mf
  printf "ratio Convert / (b): %.2f fastest, %.2f median (target <= 3)\n", c / p, mc / mp
}'
rm -f "$work/out-km.mp4" "$work/out-ff.mp4" "$work/time.txt"
