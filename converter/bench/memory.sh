#!/usr/bin/env bash
# The memory and temporary space a conversion takes against the length of
# the recording: BV, XMeye and TDVR recordings of 6 minutes, 1 hour and 24
# hours at 1 frame a second (160x120, G.711 in 40 ms chunks), each split
# with a media library that returns at once, so that the figures are the
# engine's alone. For each it prints the peak resident memory of the
# conversion (as /usr/bin/time reports it), the bytes the engine had left in
# its temporary folder when it called the library (the most it keeps there),
# and the target for the peak memory: 1.2 times the 6-minute file's plus 8
# bytes a frame and audio chunk; beside it the recording's audio, of which
# the temporary folder must hold at most one copy. Besides the steady
# recordings, two whose audio is placed before the library gets it: BV audio
# that starts 0.9 s after the video (silence before it), and TDVR in two
# motion clips a minute apart (the pause cut, every picture timed). Then
# the three formats again at 25 frames a second, a frame between every two
# chunks: there the video's byte ranges, which the library reads a window
# at a time from the few bytes a range the walk keeps, are most of the
# frames' allowance.
#
# Builds optimised copies of the split program, the recording tool and the
# media library that returns at once with CMake into BUILD_DIR/build
# (default build/bench-memory), where the recordings go too.
#
#   converter/bench/memory.sh [--smoke] [BUILD_DIR]
#
# --smoke: recordings of 6, 12 and 24 seconds, figures printed but not
# judged; exits 0 when everything ran. The programs may be given ready built
# in KM_BENCH_SPLIT, KM_BENCH_MAKE_RECORDING and KM_BENCH_NOOP (as the test
# suite does), else they are built.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=(360 3600 86400)
labels=(6min 1h 24h)
if [ "${1:-}" = "--smoke" ]; then
  shift
  seconds=(6 12 24)
  labels=(6s 12s 24s)
fi
out=$(realpath -m "${1:-build/bench-memory}")
mkdir -p "$out"

. converter/bench/programs.sh

chunksPerSecond=25 # 320 bytes of 8 kHz G.711: 40 ms
echo "$(uptime)"
echo "recordings at 1 fps (25 fps where the label says), 160x120, G.711 in 40 ms chunks; the media library returns at once"
printf '%-11s %-5s %9s %9s %9s %10s %10s %-5s %9s %s\n' recording len MB events 'RSS MB' \
  'target MB' '' 'temp MB' 'audio MB' ''
failed=0
for spec in "bv avi bv" "xmeye h264 xmeye" "tdvr mp4 tdvr" "bv avi bv-late" "tdvr mp4 tdvr-clips" \
  "bv avi bv-25fps" "xmeye h264 xmeye-25fps" "tdvr mp4 tdvr-25fps"; do
  set -- $spec
  format=$1 ext=$2 label=$3
  fps=1
  case $label in *-25fps) fps=25 ;; esac
  baseRss=""
  for i in "${!seconds[@]}"; do
    s=${seconds[$i]}
    input="$out/rec.$ext"
    options=()
    case $label in
      bv-late) options=(--audio-start-ms 900) ;;
      # Two clips of half the length each, a minute apart.
      tdvr-clips) options=(--spans "1:$((s / 2)):va;$((s / 2 + 61)):$((s / 2)):va") ;;
    esac
    "$makeRecording" --fps "$fps" "${options[@]}" "$format" h264 alaw "$s" "$input"
    size=$(awk -v b="$(stat -c %s "$input")" 'BEGIN { printf "%.1f", b / 1e6 }')
    events=$((s * (fps + chunksPerSecond)))
    rm -rf "$out/tmp" "$out/temp-report" "$out/out.mp4"
    mkdir -p "$out/tmp"
    TMPDIR="$out/tmp" KMFFMPEG_PATH="$noop" KMFAKE_TEMP_REPORT="$out/temp-report" \
      /usr/bin/time -f %M -o "$out/rss" "$split" "$input" "$out/out.mp4" >/dev/null
    rss=$(awk '{ printf "%.1f", $1 / 1024 }' "$out/rss")
    tempBytes=$(awk '$1 > m { m = $1 } END { print m + 0 }' "$out/temp-report")
    temp=$(awk -v b="$tempBytes" 'BEGIN { printf "%.1f", b / 1e6 }')
    # 8000 one-byte samples a second; the made-up silence (under a second
    # here) is allowed beside the one copy.
    audioBytes=$((s * 8000))
    audio=$(awk -v b="$audioBytes" 'BEGIN { printf "%.1f", b / 1e6 }')
    [ -n "$baseRss" ] || baseRss=$rss
    target=$(awk -v b="$baseRss" -v e="$events" 'BEGIN { printf "%.1f", 1.2 * b + 8 * e / 1048576 }')
    verdict=""
    if [ "$i" -gt 0 ]; then
      if awk -v r="$rss" -v t="$target" 'BEGIN { exit !(r <= t) }'; then
        verdict=ok
      else
        verdict=over
        failed=1
      fi
    fi
    tempVerdict=ok
    if [ "$tempBytes" -gt $((audioBytes + 8000)) ]; then
      tempVerdict=over
      failed=1
    fi
    printf '%-11s %-5s %9s %9s %9s %10s %-5s %9s %9s %s\n' "$label" "${labels[$i]}" "$size" \
      "$events" "$rss" "$([ "$i" -gt 0 ] && echo "$target" || echo -)" "$verdict" "$temp" \
      "$audio" "$tempVerdict"
    rm -f "$input" "$out/out.mp4"
  done
done
rm -rf "$out/tmp"
if [ "$failed" = 1 ]; then echo "some peaks are over the target"; fi
