#!/usr/bin/env bash
# Measures the program on a private Xvfb with openbox: the time from start to
# the first frame on screen, the resident memory with an empty list and with
# 1,000 rows, and the CPU time an idle window uses in 10 s.
#   kmconverter/bench/run.sh [BUILD_DIR]   (default build/release, see run.sh)
# KM_BENCH_SHOT=file.png also saves the window with its 1,000 rows. Needs
# xdotool, openbox and ImageMagick (import).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
exe=$build/bin/kmconverter
[ -x "$exe" ] || { echo "no $exe: build it first (./run.sh)" >&2; exit 1; }

work=$(mktemp -d "$build/bench-XXXXXX")
n=70
while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
export DISPLAY=":$n"
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
HOME=$work openbox >/dev/null 2>&1 &
wm=$!
prog=
cleanup() {
  [ -n "$prog" ] && kill "$prog" 2>/dev/null || true
  kill "$wm" "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
sleep 0.5

mkdir -p "$work/bin" "$work/fakebin" "$work/rec"
ln "$exe" "$work/bin/kmconverter" 2>/dev/null || cp "$exe" "$work/bin/kmconverter"
ln -s "$build/bin/ffmpeg.so" "$work/bin/ffmpeg.so"
printf '#!/bin/sh\ncat %s/dialog.out\n' "$work" > "$work/fakebin/kdialog"
chmod +x "$work/fakebin/kdialog"
for i in $(seq 1000); do head -c 4096 /dev/zero > "$work/rec/cam$i.avi"; echo "$work/rec/cam$i.avi"; done > "$work/dialog.out"

ms() { date +%s%3N; }
# The toolbar's grey at a point of the window, once it is drawn.
drawn() {
  local pos
  pos=$(xdotool search --name '^KORMANTHEA Video Converter$' getwindowgeometry 2>/dev/null | sed -n 's/.*Position: \([0-9]*\),\([0-9]*\).*/\1 \2/p' | head -1)
  [ -n "$pos" ] || return 1
  set -- $pos
  [ "$(import -window root -crop "1x1+$(($1 + 300))+$(($2 + 4))" -depth 8 txt:- 2>/dev/null | grep -o '#5B5B5B')" = "#5B5B5B" ]
}
rss() { awk '/VmRSS/ {print $2 " kB"}' "/proc/$1/status"; }
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user + system, in clock ticks

t0=$(ms)
HOME=$work PATH=$work/fakebin:/usr/bin:/bin "$work/bin/kmconverter" 2>"$work/stderr.txt" &
prog=$!
until drawn; do sleep 0.01; done
t1=$(ms)
echo "start-up to first frame: $((t1 - t0)) ms (polled, about 20 ms resolution)"
sleep 1
echo "resident memory, empty list: $(rss $prog)"
c0=$(cpu $prog); sleep 10; c1=$(cpu $prog)
echo "idle CPU over 10 s, empty list: $((c1 - c0)) ticks of 1/$(getconf CLK_TCK) s"

set -- $(xdotool search --name '^KORMANTHEA Video Converter$' getwindowgeometry | sed -n 's/.*Position: \([0-9]*\),\([0-9]*\).*/\1 \2/p')
# "Add files" sits right of Start: the second button from the left.
xdotool mousemove $(($1 + 150)) $(($2 + 24)) click 1
sleep 3
xdotool mousemove $(($1 + 400)) $(($2 + 400))
sleep 1
if [ -n "${KM_BENCH_SHOT:-}" ]; then import -window root -crop "760x520+$1+$2" "$KM_BENCH_SHOT"; fi
echo "resident memory, 1000 rows: $(rss $prog)"
c0=$(cpu $prog); sleep 10; c1=$(cpu $prog)
echo "idle CPU over 10 s, 1000 rows: $((c1 - c0)) ticks"
# Scrolling the list for 2 s: the cost of frames with 1000 rows.
c0=$(cpu $prog)
for _ in $(seq 40); do xdotool click 5; sleep 0.05; done
c1=$(cpu $prog)
echo "CPU while scrolling 40 wheel steps: $((c1 - c0)) ticks"
sleep 2
c0=$(cpu $prog); sleep 5; c1=$(cpu $prog)
echo "idle CPU over 5 s after scrolling: $((c1 - c0)) ticks"
