#!/usr/bin/env bash
# Benchmark of a whole conversion: converter::Convert with this library on a
# 1080p H.264 recording (XMeye, BV or both; 200 MB unless a size is given)
# with G.711 A-law audio, against, in the same run,
#   (a) Debian's ffmpeg doing the same job on the already split streams:
#       copy the video, encode the A-law audio with FFmpeg's AAC encoder,
#       its "fast" coder, at 32 kbit/s, as the library does;
#   (b) copying the recording twice with cp (the engine's split plus the
#       library's write is at least that much I/O), the copies' deletion
#       timed with them.
# Each writes a new file, as cp does: the previous run's output is deleted
# before the run, outside the timing. Replacing an existing output is
# timed separately, for Convert and ffmpeg alike: the file system then frees
# the old file's blocks (with discard, as here, it trims them too) and, on
# ext4, writes the new file out before the rename or the truncated file's
# close, which costs a tenth of a second or more on top of the conversion.
# Prints the times, CPU times (user and system) and peak memory of each and
# the ratios; the runs of the contenders take turns. Then, outside the
# timing, one more conversion with $TMPDIR on a folder of its own, polled
# for the bytes it holds: the peak of the engine's temporary files beside
# the audio's size.
#
#   bench.sh [--size MB] [--format xmeye|bv|both] [--tmpfs]
#                      the full benchmark (builds a Release build first);
#                      --size: the recording's size in MB (the 200 MB
#                      streams repeated), --tmpfs: one more conversion of
#                      each recording with $TMPDIR on a 1 GB tmpfs (needs
#                      root), which must succeed
#   bench.sh --smoke   one run of each on a tiny recording, figures printed
#                      but not judged; exits 0 when everything ran
#
# Environment: KM_BENCH_DIR (default /tmp/kmbench) holds the generated
# inputs, kept between runs (the smoke run uses a fresh folder and removes
# it); KM_BENCH_RUNS (default 5) runs of each; KM_SOURCE_DIR the source tree
# to build (default this repository); KM_BENCH_BIN a folder that already
# holds medialib_convert, converter_make_recording and ffmpeg.so, used
# instead of building.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
src=${KM_SOURCE_DIR:-$root}
smoke=0 megabytes=200 formats=xmeye tmpfs=0
usage() {
  echo "usage: $0 [--smoke] [--size MB] [--format xmeye|bv|both] [--tmpfs]" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case $1 in
    --smoke) smoke=1 ;;
    --size) megabytes=${2:-}; shift ;;
    --format) formats=${2:-}; shift ;;
    --tmpfs) tmpfs=1 ;;
    *) usage ;;
  esac
  shift
done
case $formats in xmeye | bv) ;; both) formats="xmeye bv" ;; *) usage ;; esac
[[ $megabytes =~ ^[0-9]+$ ]] && [ "$megabytes" -gt 0 ] || usage

if [ "$smoke" = 1 ]; then
  work=$(mktemp -d /tmp/medialib-bench-smoke-XXXXXX)
  trap 'rm -rf "$work"' EXIT
  runs=1 repeat=1
  seconds=4 size=320x240 vrate=500k
else
  work=${KM_BENCH_DIR:-/tmp/kmbench}
  runs=${KM_BENCH_RUNS:-5}
  seconds=208 size=1920x1080 vrate=8M  # at 8 Mbit/s and G.711: about 200 MB
  repeat=$(((megabytes + 199) / 200))
fi

if [ -n "${KM_BENCH_BIN:-}" ]; then
  bin=$KM_BENCH_BIN
else
  build=$root/build/medialib-release
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKM_SANITIZE=OFF \
    -DKM_TESTS=OFF -DKM_BENCHMARKS=ON >/dev/null
  cmake --build "$build" -j4 --target medialib medialib_convert converter_make_recording >/dev/null
  bin=$build/bin
fi

mkdir -p "$work"
ff=(ffmpeg -hide_banner -loglevel error -nostdin -y)
if [ ! -s "$work/v.h264" ] || [ ! -s "$work/a.alaw" ]; then
  echo "generating ${seconds} s of ${size} H.264 and G.711 A-law in $work ..."
  # Noise keeps the encoder busy at its bit rate, as camera pictures do.
  "${ff[@]}" -f lavfi -i "testsrc2=size=$size:rate=25" -t "$seconds" \
    -vf "noise=alls=6:allf=t" -c:v libx264 -preset ultrafast -b:v "$vrate" -g 50 -bf 0 \
    -f h264 "$work/v.h264"
  "${ff[@]}" -f lavfi -i "sine=frequency=440:sample_rate=8000:duration=$seconds" \
    -f alaw "$work/a.alaw"
fi
# The split streams of the recordings: the generated ones, repeated.
tag=x$repeat
video=$work/v-$tag.h264 audio=$work/a-$tag.alaw
if [ "$repeat" = 1 ]; then
  video=$work/v.h264 audio=$work/a.alaw
elif [ ! -s "$video" ] || [ ! -s "$audio" ]; then
  for _ in $(seq "$repeat"); do cat "$work/v.h264"; done >"$video"
  for _ in $(seq "$repeat"); do cat "$work/a.alaw"; done >"$audio"
fi
declare -A recording=([xmeye]=$work/rec-$tag.h264 [bv]=$work/rec-$tag.avi)
for f in $formats; do
  if [ ! -s "${recording[$f]}" ]; then
    echo "writing the $f recording ..."
    "$bin/converter_make_recording" "$f" h264 alaw 1 "${recording[$f]}" "$video" "$audio" \
      >/dev/null
  fi
done

copy_twice() {
  cp "$1" "$2.1" && cp "$1" "$2.2" && rm -f "$2.1" "$2.2"
}

# The contenders. The library encodes 8000 Hz mono G.711 with FFmpeg's
# native AAC encoder, "fast" coder, 32 kbit/s a channel: ffmpeg is given the
# same.
convert_to() { "$bin/medialib_convert" "$rec" "$1"; }
ffmpeg_to() {
  ffmpeg -hide_banner -loglevel error -nostdin -y -f h264 -framerate 25 -i "$video" \
    -f alaw -ar 8000 -ac 1 -i "$audio" -c:v copy -c:a aac -aac_coder fast -b:a 32k "$1"
}
run_convert() { convert_to "$work/out-km.mp4"; }
run_ffmpeg() { ffmpeg_to "$work/out-ff.mp4"; }
run_cp() { copy_twice "$rec" "$work/copy"; }
# Over the output of the previous round (the first round makes it).
run_convert_over() { convert_to "$work/over-km.mp4"; }
run_ffmpeg_over() { ffmpeg_to "$work/over-ff.mp4"; }
export -f copy_twice convert_to ffmpeg_to run_convert run_ffmpeg run_cp run_convert_over \
  run_ffmpeg_over
export bin work video audio

# The most bytes that $TMPDIR held while a conversion to $1 ran, polled.
temp_peak() {
  local tmp=$2 peak=0 now
  rm -rf "${tmp:?}"/* 2>/dev/null || true
  TMPDIR=$tmp convert_to "$1" &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    now=$(du -sb "$tmp" 2>/dev/null | cut -f1)
    [ "${now:-0}" -gt "$peak" ] && peak=$now
    sleep 0.05
  done
  wait "$pid" || { echo "conversion with TMPDIR=$tmp failed" >&2; return 1; }
  echo "$peak"
}

bench_format() {
  local format=$1
  rec=${recording[$format]}
  export rec
  echo "== $format recording: $(du -k "$rec" | cut -f1) kB, $((seconds * repeat)) s of ${size} video and audio"
  # Warm the page cache so that every contender reads from memory (as far
  # as it holds them).
  cat "$rec" "$video" "$audio" >/dev/null

  # Each round runs every contender once, each through bash, so that changes
  # in the machine's load touch all of them alike. For each: the fastest and
  # the median elapsed seconds, the median CPU seconds (user and system, all
  # threads) and the largest peak resident set in MB. The fastest run is the
  # figure least disturbed by other load.
  local contenders=(convert ffmpeg cp convert_over ffmpeg_over)
  rm -f "$work/over-km.mp4" "$work/over-ff.mp4"
  run_convert_over && run_ffmpeg_over
  declare -A times cpus peak
  for _ in $(seq "$runs"); do
    for c in "${contenders[@]}"; do
      rm -f "$work/out-km.mp4" "$work/out-ff.mp4"
      /usr/bin/time -f "%e %M %U %S" -o "$work/time.txt" bash -c "run_$c" >/dev/null
      read -r t m u s <"$work/time.txt"
      times[$c]+="$t "
      cpus[$c]+="$(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.2f", u + s }') "
      [ "$m" -gt "${peak[$c]:-0}" ] && peak[$c]=$m
    done
  done
  # The fastest and the median of a list of figures.
  fastest_median() {
    local sorted
    sorted=$(tr ' ' '\n' <<<"$1" | grep . | sort -n)
    printf '%s %s\n' "$(sed -n 1p <<<"$sorted")" "$(sed -n "$(((runs + 1) / 2))p" <<<"$sorted")"
  }
  stats() {
    printf '%s %s %s %s %s\n' $(fastest_median "${times[$1]}") $(fastest_median "${cpus[$1]}") \
      "$((peak[$1] / 1024))"
  }
  read -r b_convert t_convert cb_convert c_convert m_convert < <(stats convert)
  read -r b_ffmpeg t_ffmpeg cb_ffmpeg c_ffmpeg m_ffmpeg < <(stats ffmpeg)
  read -r b_cp t_cp cb_cp c_cp m_cp < <(stats cp)
  read -r b_cover t_cover cb_cover c_cover m_cover < <(stats convert_over)
  read -r b_fover t_fover cb_fover c_fover m_fover < <(stats ffmpeg_over)

  echo "machine load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; $runs runs each"
  echo "audio coder: Convert: FFmpeg aac, fast coder, 32 kbit/s; ffmpeg: -c:a aac -aac_coder fast -b:a 32k"
  row() { printf '%-34s %8s %8s %8s %8s\n' "$@"; }
  row "" "fastest" "median" "CPU s" "peak MB"
  row "Convert ($format -> MP4)" "$b_convert" "$t_convert" "$c_convert" "$m_convert"
  row "(a) ffmpeg on split streams" "$b_ffmpeg" "$t_ffmpeg" "$c_ffmpeg" "$m_ffmpeg"
  row "(b) cp twice" "$b_cp" "$t_cp" "$c_cp" "$m_cp"
  row "Convert over its last output" "$b_cover" "$t_cover" "$c_cover" "$m_cover"
  row "(a) ffmpeg -y over its last output" "$b_fover" "$t_fover" "$c_fover" "$m_fover"
  # A run that /usr/bin/time reports as 0.00 s (the smoke run) gives no ratio.
  awk -v c="$b_convert" -v f="$b_ffmpeg" -v p="$b_cp" -v mc="$t_convert" -v mf="$t_ffmpeg" \
    -v cc="$cb_convert" -v mcc="$c_convert" \
    -v mp="$t_cp" -v oc="$b_cover" -v of="$b_fover" -v moc="$t_cover" -v mof="$t_fover" \
    'function r(a, b) { return b > 0 ? sprintf("%.2f", a / b) : "n/a" }
    BEGIN {
    print "new files:"
    printf "ratio Convert / (a): %s fastest, %s median (target <= 0.6)\n", r(c, f), r(mc, mf)
    printf "CPU of Convert: %.2f s fastest, %.2f s median\n", cc, mcc
    printf "ratio Convert / (b): %s fastest, %s median (target <= 2.5)\n", r(c, p), r(mc, mp)
    print "over the last output:"
    printf "ratio Convert / (a): %s fastest, %s median\n", r(oc, of), r(moc, mof)
    printf "ratio Convert / (b): %s fastest, %s median\n", r(oc, p), r(moc, mp)
  }'

  # The engine's temporary files, outside the timing.
  mkdir -p "$work/tmp"
  local bytes audioBytes
  bytes=$(temp_peak "$work/out-km.mp4" "$work/tmp")
  audioBytes=$(stat -c %s "$audio")
  awk -v t="$bytes" -v a="$audioBytes" 'BEGIN { x = a > 0 ? t / a : 0
    printf "temporary bytes peak: %d (%.1f MB), %.2f x the audio", t, t / 1e6, x
    printf " (%.1f MB; target <= 2 x + a few MB)\n", a / 1e6 }'
  if [ "$tmpfs" = 1 ]; then
    local mnt=$work/tmpfs
    mkdir -p "$mnt"
    mount -t tmpfs -o size=1g tmpfs "$mnt"
    local ok=0
    bytes=$(temp_peak "$work/out-km.mp4" "$mnt") && ok=1
    umount "$mnt"
    if [ "$ok" = 1 ]; then
      echo "TMPDIR on a 1 GB tmpfs: converted, temporary bytes peak $bytes"
    else
      echo "TMPDIR on a 1 GB tmpfs: FAILED"
      failed=1
    fi
  fi
  rm -f "$work/out-km.mp4" "$work/out-ff.mp4" "$work/over-km.mp4" "$work/over-ff.mp4" \
    "$work/time.txt"
}

failed=0
for f in $formats; do bench_format "$f"; done
exit "$failed"
