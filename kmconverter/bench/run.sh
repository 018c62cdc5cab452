#!/usr/bin/env bash
# Measures the program on a private Xvfb with openbox (Mesa's llvmpipe), and
# prints its figures:
#   - start-up: from the launch to the first presented frame, as the program
#     logs it (KMDEBUG: the wall clock when the first buffer swap returned);
#     and the median over launches that alternate with a bare EGL + GLES 2
#     program (kmconverter_first_frame_ref: a window of the same size, cleared
#     and swapped once), beside that program's median and their ratio;
#   - resident memory of the empty window, and with 1,000 rows once every row
#     has been drawn (the list scrolled from its first row to its last);
#   - the CPU time of an idle window;
#   - the CPU time of a frame that only moves the hover between two rows, with
#     20 rows and with 5,000 rows in the list (the same pointer moves);
#   - the rasteriser's threads (llvmpipe's, counted in the program);
#   - the CPU time of 40 wheel steps over 5,000 rows, of the process, its UI
#     thread and the rasteriser's threads;
#   - against a GTK list (zenity --list, three columns, the same rows given
#     as arguments, the same window size): the idle CPU of both, side by
#     side (a GTK list that is not idle is reported, and fails a full run);
#     then in alternating rounds the CPU time of the program plus the X
#     server's for 40 wheel steps and for 10 hover moves, from the
#     scheduler's run time of their threads, the median of each and the
#     ratio (program / GTK list);
#   - a batch of 200 small recordings: the UI thread's share of a core, the
#     frames drawn, and how long a hover on a toolbar button takes to show.
#   - the rasteriser's thread counts against each other (LP_NUM_THREADS 1,
#     2, 4, one a core, and unset), in alternating launches: the CPU time of
#     the program plus the X server's for 40 wheel steps over 5,000 rows and
#     the frames drawn, the median of each.
# Frames are counted from the program's KMDEBUG=frames log lines.
#
#   kmconverter/bench/run.sh [--smoke] [BUILD_DIR]   (default build/release)
#
# --smoke runs every step once on tiny inputs (for CI; the figures are not
# judged). KM_BENCH_SHOT=file.png saves the window with its 1,000 rows.
# KM_BENCH_DISPLAY=N starts the X server on the first free display from N
# (default 70). KM_BENCH_REF names the bare EGL program (default: the one in
# BUILD_DIR/bin, else in this tree's build/release/bin), so that builds
# without it are held against the same one. LP_NUM_THREADS, when set, reaches
# the program (and sets the rasteriser's threads); unset, the program sizes
# them to its window.
# Needs Xvfb, openbox and xdotool (ImageMagick's import for KM_BENCH_SHOT);
# zenity for the GTK list (without it that comparison is left out).
set -euo pipefail
trap 'echo "run.sh: line $LINENO failed: $BASH_COMMAND" >&2' ERR
smoke=0
if [ "${1:-}" = "--smoke" ]; then
  smoke=1
  shift
fi
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/release}" 2>/dev/null && pwd) || { echo "no build directory ${1:-}" >&2; exit 1; }
exe=$build/bin/kmconverter
[ -x "$exe" ] || { echo "no $exe: build it first (./run.sh)" >&2; exit 1; }
recording=$root/converter/testdata/fuzz/bv/h264-alaw.avi

if [ $smoke = 1 ]; then
  small=10 rows=30 many=60 steps=5 batch=4 moves=6 idle=1 probes=2 launches=1 rounds=1 peermoves=2
  counts="1 2 unset"
else
  small=20 rows=1000 many=5000 steps=40 batch=200 moves=60 idle=10 probes=20 launches=9 rounds=5
  peermoves=10 counts="1 2 4 $(getconf _NPROCESSORS_ONLN) unset"
fi
ref=${KM_BENCH_REF:-$build/bin/kmconverter_first_frame_ref}
[ -x "$ref" ] || ref=$root/build/release/bin/kmconverter_first_frame_ref

work=$(mktemp -d "${TMPDIR:-/tmp}/kmbench-XXXXXX")
n=${KM_BENCH_DISPLAY:-70}
while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
export DISPLAY=":$n"
prog= wm= peer=
cleanup() {
  [ -n "$prog" ] && kill "$prog" 2>/dev/null || true
  [ -n "$peer" ] && kill "$peer" 2>/dev/null || true
  [ -n "$wm" ] && kill "$wm" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
HOME=$work openbox >/dev/null 2>&1 &
wm=$!
sleep 0.5

mkdir -p "$work/bin" "$work/fakebin" "$work/rec" "$work/batch"
ln "$exe" "$work/bin/kmconverter" 2>/dev/null || cp "$exe" "$work/bin/kmconverter"
ln -s "$build/bin/ffmpeg.so" "$work/bin/ffmpeg.so"
# The file dialog: a stand-in that answers with the paths in dialog.out,
# under both names, so that it is the one run in a KDE session or not.
for dialog in kdialog zenity; do
  printf '#!/bin/sh\ncat %s/dialog.out\n' "$work" > "$work/fakebin/$dialog"
  chmod +x "$work/fakebin/$dialog"
done
(cd "$work/rec" && truncate -s 4096 $(seq -f 'cam%g.avi' 1 "$many"))
log=$work/stderr.txt

now_us() { echo "${EPOCHREALTIME/./}"; }
tck=$(getconf CLK_TCK)
# CPU time (user + system) in ms: of the process, and of its UI thread (the
# main thread, which runs the event loop).
cpu_ms() { awk -v t="$tck" '{print int(($14 + $15) * 1000 / t)}' "/proc/$prog/stat"; }
# The CPU time in µs of the threads of the processes $@, from the scheduler's
# run time in nanoseconds (finer than the clock ticks of /proc/PID/stat,
# which count 10 ms at a time). Each thread's last reading is kept in
# $threads, so that a thread that has ended since still counts with the
# time it had then, instead of taking it away from the difference of two
# readings.
threads=$work/thread-times.txt
: >"$threads"
run_us() {
  local p
  for p in "$@"; do grep -H '' "/proc/$p/task/"*/schedstat 2>/dev/null || true; done |
    awk -v threads="$threads" -v pids="$*" '
      BEGIN {
        while ((getline line < threads) > 0) { split(line, f, " "); last[f[1]] = f[2] }
        close(threads)
      }
      # /proc/PID/task/TID/schedstat:RUN WAIT SLICES
      { split($0, f, "[/:]"); split(f[7], v, " "); last[f[3] "/" f[5]] = v[1] }
      END {
        n = split(pids, want, " ")
        for (k in last) {
          print k, last[k] > threads
          split(k, t, "/")
          for (i = 1; i <= n; i++) if (t[1] == want[i]) s += last[k]
        }
        printf "%.0f\n", s / 1000
      }'
}
# The CPU time in ms of process $1 and the X server together.
with_x_ms() { echo $(($(run_us "$1" "$xvfb") / 1000)); }
# The rasteriser's threads in the program (llvmpipe names them), and their
# CPU time in ms.
raster_threads() { cat "/proc/$prog/task/"*/comm 2>/dev/null | grep -c '^llvmpipe' || true; }
raster_ms() {
  local t s=0
  for t in "/proc/$prog/task/"*; do
    grep -q '^llvmpipe' "$t/comm" 2>/dev/null && s=$((s + $(awk '{print $1}' "$t/schedstat")))
  done
  echo $((s / 1000000))
}
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
ui_ms() { awk -v t="$tck" '{print int(($14 + $15) * 1000 / t)}' "/proc/$prog/task/$prog/stat"; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$prog/status"; }
frames() { grep -c 'frame presented' "$log" || true; }
# Waits until a frame line matches the extended regular expression $1.
wait_frame() {
  local i
  for i in $(seq 3000); do
    grep -Eqs "frame presented.*$1" "$log" && return 0
    sleep 0.01
  done
  echo "timed out waiting for a frame matching '$1'" >&2
  tail -3 "$log" >&2
  exit 1
}
# The time (ms since the epoch) of the first frame after $1 (µs since the
# epoch) whose line matches $2; empty while there is none.
frame_after() {
  awk -v t="$1" -v re="$2" '/frame presented at/ {
    for (i = 1; i <= NF; i++) if ($i == "at") ms = $(i + 1)
    if (ms * 1000 >= t && $0 ~ re) { print ms; exit }
  }' "$log"
}
# The position of the program's window on the screen ("x y").
window_pos() {
  local i pos
  for i in $(seq 500); do
    pos=$(xdotool search --name '^KORMANTHEA Video Converter$' getwindowgeometry 2>/dev/null |
      sed -n 's/.*Position: \([0-9]*\),\([0-9]*\).*/\1 \2/p') || true
    [ -n "$pos" ] && { echo "${pos%%$'\n'*}"; return 0; }
    sleep 0.01
  done
  echo "the program's window did not show" >&2
  exit 1
}
# Chooses the files in the dialog and presses "Add files".
add_rows() {
  local count=$1
  shift
  printf '%s\n' "$@" > "$work/dialog.out"
  xdotool mousemove $((wx + 150)) $((wy + 24)) click 1
  wait_frame "of $count,"
  xdotool mousemove $((wx + 400)) $((wy + 300))
  sleep 0.3
}
clear_rows() {
  xdotool mousemove $((wx + 290)) $((wy + 24)) click 1
  wait_frame "of 0,"
}
# The CPU per frame of pointer moves between two rows, moves times.
hover_frames() {
  local args=() i f0 c0 u0 f1 c1 u1
  for i in $(seq "$moves"); do
    args+=(mousemove $((wx + 300)) $((wy + 95 + (i % 2) * 34)) sleep 0.03)
  done
  sleep 0.3
  f0=$(frames) c0=$(cpu_ms) u0=$(ui_ms)
  xdotool "${args[@]}"
  sleep 0.3
  f1=$(frames) c1=$(cpu_ms) u1=$(ui_ms)
  local nf=$((f1 - f0))
  [ $nf -gt 0 ] || nf=1
  echo "hover frames, $1 rows: $nf frames, process CPU $(((c1 - c0) * 10 / nf / 10)).$(((c1 - c0) * 10 / nf % 10)) ms a frame, UI thread $(((u1 - u0) * 10 / nf / 10)).$(((u1 - u0) * 10 / nf % 10)) ms a frame"
}

# Start-up, alternating with the bare EGL program: the median of each.
if [ -x "$ref" ]; then
  prog_ms=() ref_ms=()
  for i in $(seq "$launches"); do
    t0=$(now_us)
    # Its leaks are the GL driver's (unloaded at exit), as the program's are.
    shown=$(ASAN_OPTIONS=detect_leaks=0 "$ref" 760 520 | awk '/first frame presented at/ {print $5}')
    ref_ms+=("$(awk -v a="$shown" -v b="$t0" 'BEGIN {printf "%.0f", a - b / 1000}')")
    : >"$log"
    t0=$(now_us)
    HOME=$work PATH=$work/fakebin:/usr/bin:/bin KMDEBUG=1 ASAN_OPTIONS=detect_leaks=0 \
      "$work/bin/kmconverter" 2>"$log" &
    prog=$!
    wait_frame ""
    prog_ms+=("$(awk -v a="$(frame_after 0 "")" -v b="$t0" 'BEGIN {printf "%.0f", a - b / 1000}')")
    kill "$prog"
    wait "$prog" 2>/dev/null || true
    prog=
  done
  pm=$(median "${prog_ms[@]}") rm=$(median "${ref_ms[@]}")
  echo "start-up, median of $launches launches alternating with a bare EGL + GLES2 program: $pm ms, the bare program $rm ms ($(awk -v a="$pm" -v b="$rm" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}') times)"
else
  echo "start-up against a bare EGL + GLES2 program: no $ref (build the kmconverter target)"
fi

# Start-up.
: >"$log"
t0=$(now_us)
HOME=$work PATH=$work/fakebin:/usr/bin:/bin KMDEBUG=frames ASAN_OPTIONS=detect_leaks=0 \
  "$work/bin/kmconverter" 2>"$log" &
prog=$!
wait_frame ""
first=$(frame_after 0 "")
echo "start-up to the first presented frame: $(awk -v a="$first" -v b="$t0" 'BEGIN {printf "%.0f", a - b / 1000}') ms"
echo "rasteriser threads (llvmpipe): $(raster_threads) (LP_NUM_THREADS ${LP_NUM_THREADS-unset} in the benchmark's environment)"
pos=$(window_pos)
read -r wx wy <<<"$pos"
sleep 1
rss_empty=$(rss)
echo "resident memory, empty window: $((rss_empty / 1024)) MB"
c0=$(cpu_ms)
sleep "$idle"
echo "idle CPU over $idle s, empty window: $(($(cpu_ms) - c0)) ms"

# Hover frames with few rows.
paths=()
for i in $(seq "$small"); do paths+=("$work/rec/cam$i.avi"); done
add_rows "$small" "${paths[@]}"
hover_frames "$small"

# Every row of a long list drawn, scrolling from the first to the last.
clear_rows
paths=()
for i in $(seq "$rows"); do paths+=("$work/rec/cam$i.avi"); done
add_rows "$rows" "${paths[@]}"
xdotool mousemove $((wx + 400)) $((wy + 300))
steps_taken=0
until grep -Eq "frame presented.*rows [0-9]+-$rows of $rows," "$log"; do
  xdotool click --repeat 10 --delay 10 5
  steps_taken=$((steps_taken + 10))
  [ $steps_taken -lt 20000 ] || { echo "the list never reached its last row" >&2; exit 1; }
done
sleep 1
rss_rows=$(rss)
echo "resident memory, $rows rows, all drawn (after $steps_taken wheel steps): $((rss_rows / 1024)) MB ($(((rss_rows - rss_empty) / 1024)) MB over the empty window)"
if [ -n "${KM_BENCH_SHOT:-}" ]; then import -window root -crop "760x520+$wx+$wy" "$KM_BENCH_SHOT"; fi
c0=$(cpu_ms)
sleep "$idle"
echo "idle CPU over $idle s, $rows rows: $(($(cpu_ms) - c0)) ms"

# Hover frames and wheel steps with many rows.
paths=()
for i in $(seq "$many"); do paths+=("$work/rec/cam$i.avi"); done
add_rows "$many" "${paths[@]}"
hover_frames "$many"
xdotool mousemove $((wx + 400)) $((wy + 300))
sleep 0.3
f0=$(frames) c0=$(cpu_ms) u0=$(ui_ms) r0=$(raster_ms)
xdotool click --repeat "$steps" --delay 50 5
sleep 0.5
echo "$steps wheel steps over $many rows: process CPU $(($(cpu_ms) - c0)) ms, UI thread $(($(ui_ms) - u0)) ms, rasteriser threads $(($(raster_ms) - r0)) ms, $(($(frames) - f0)) frames"

# Against a GTK list of the same rows in a window of the same size, in
# alternating rounds: the window measured is raised over the other first.
# Each round scrolls on down the list, and hovers between two of its rows.
# $1: pid, $2: window, $3, $4: the list's middle; prints "wheel hover" (ms).
round_ms() {
  local args=() i c0 c1 c2
  xdotool windowactivate --sync "$2" >/dev/null 2>&1 || xdotool windowraise "$2"
  xdotool mousemove "$3" "$4"
  sleep 0.5
  c0=$(with_x_ms "$1")
  xdotool click --repeat "$steps" --delay 50 5
  sleep 0.5
  c1=$(with_x_ms "$1")
  for i in $(seq "$peermoves"); do
    args+=(mousemove "$3" $(($4 - 17 + (i % 2) * 34)) sleep 0.03)
  done
  xdotool "${args[@]}"
  sleep 0.3
  c2=$(with_x_ms "$1")
  echo "$((c1 - c0)) $((c2 - c1))"
}
# The GTK list gets its rows as arguments: given them on its standard input,
# zenity keeps polling that input at its end for as long as it runs, and so
# is never idle. Both sides' idle CPU is printed, and a GTK list that is not
# idle is reported (and ends a full run with a failure once its figures are
# printed): its figures would flatter the program.
peer_bad=
if command -v zenity >/dev/null; then
  cells=()
  for i in $(seq "$many"); do cells+=("cam$i.avi" "4 KB" "Waiting"); done
  # The rows, with a pointer each, must fit in the argument space (ARG_MAX
  # holds the environment too).
  argmax=$(getconf ARG_MAX)
  argbytes=$(printf '%s\n' "${cells[@]}" | wc -c)
  if [ $((argbytes + ${#cells[@]} * 8 + 65536)) -gt "$argmax" ]; then
    echo "the GTK list's $many rows ($argbytes bytes) do not fit in ARG_MAX ($argmax)" >&2
    exit 1
  fi
  NO_AT_BRIDGE=1 HOME=$work zenity --list --title 'Peer list' --width 760 --height 520 \
    --column File --column Size --column Status "${cells[@]}" </dev/null >/dev/null 2>&1 &
  peer=$!
  pw=
  for _ in $(seq 300); do
    pw=$(xdotool search --name '^Peer list$' 2>/dev/null | head -1) && [ -n "$pw" ] && break
    sleep 0.05
  done
  [ -n "$pw" ] || { echo "the GTK list did not show" >&2; exit 1; }
  # GTK measures the rows in the background after the window shows: the
  # list is measured once that is done (0.2 s without work), or after 20 s.
  sleep 0.5
  for _ in $(seq 100); do
    g0=$(run_us "$peer")
    sleep 0.2
    [ $(($(run_us "$peer") - g0)) -lt 1000 ] && break
  done
  pgeo=$(xdotool getwindowgeometry "$pw" | sed -n 's/.*Position: \([0-9]*\),\([0-9]*\).*/\1 \2/p')
  read -r px py <<<"$pgeo"
  pwin=$(xdotool search --name '^KORMANTHEA Video Converter$' | head -1)
  # Both windows idle, the pointer over neither.
  xdotool mousemove 1270 1010
  sleep 0.5
  i0=$(run_us "$prog") g0=$(run_us "$peer")
  sleep "$idle"
  pi=$((($(run_us "$prog") - i0) / 1000)) gi=$((($(run_us "$peer") - g0) / 1000))
  echo "idle CPU over $idle s beside each other: program $pi ms, GTK list (zenity) $gi ms"
  # Idle is a few ms a second at most (a cursor blink, the window manager's
  # pings); polling takes tens.
  if [ "$gi" -gt $((idle * 5)) ]; then
    peer_bad="the GTK list is not idle ($gi ms over $idle s): its figures below are not comparable"
    echo "warning: $peer_bad" >&2
  fi
  pw_wheel=() pw_hover=() pp_wheel=() pp_hover=()
  # The program first in odd rounds, the GTK list first in even ones.
  for r in $(seq "$rounds"); do
    for side in $((r % 2)) $((1 - r % 2)); do
      if [ "$side" = 1 ]; then
        read -r a b <<<"$(round_ms "$prog" "$pwin" $((wx + 400)) $((wy + 300)))"
        pw_wheel+=("$a") pw_hover+=("$b")
      else
        read -r a b <<<"$(round_ms "$peer" "$pw" $((px + 380)) $((py + 300)))"
        pp_wheel+=("$a") pp_hover+=("$b")
      fi
    done
  done
  ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }
  mw=$(median "${pw_wheel[@]}") gw=$(median "${pp_wheel[@]}")
  mh=$(median "${pw_hover[@]}") gh=$(median "${pp_hover[@]}")
  echo "$steps wheel steps over $many rows, program + X server, median of $rounds alternating rounds: $mw ms, GTK list (zenity) $gw ms ($(ratio "$mw" "$gw") times)"
  echo "$peermoves hover moves over $many rows, program + X server, median of $rounds alternating rounds: $mh ms, GTK list (zenity) $gh ms ($(ratio "$mh" "$gh") times)"
  kill "$peer" 2>/dev/null || true
  wait "$peer" 2>/dev/null || true
  peer=
  xdotool windowactivate --sync "$pwin" >/dev/null 2>&1 || true
  sleep 0.3
else
  echo "against a GTK list: no zenity"
fi

# A batch of small recordings.
clear_rows
paths=()
for i in $(seq "$batch"); do
  cp "$recording" "$work/batch/b$i.avi"
  paths+=("$work/batch/b$i.avi")
done
add_rows "$batch" "${paths[@]}"
done_count() { find "$work/Videos" -name '*.mp4' 2>/dev/null | wc -l; }
# An xdotool that reads its commands from a pipe as they come.
mkfifo "$work/xdo"
xdotool - <"$work/xdo" &
xdo=$!
exec 3>"$work/xdo"
xdotool mousemove $((wx + 40)) $((wy + 24)) click 1
t0=$(now_us) f0=$(frames) c0=$(cpu_ms) u0=$(ui_ms)
lat=() target=clear
while [ "$(done_count)" -lt "$batch" ]; do
  if [ ${#lat[@]} -lt "$probes" ]; then
    # A hover during the batch: the first frame after the move that shows it.
    if [ $target = clear ]; then x=290 target=add; else x=150 target=clear; fi
    [ $target = add ] && want=clear || want=add
    # The move goes through the xdotool already running, so that no
    # program's start-up is timed.
    ts=$(now_us)
    echo "mousemove $((wx + x)) $((wy + 24))" >&3
    shown=
    for _ in $(seq 250); do
      shown=$(frame_after "$ts" "hover $want")
      [ -n "$shown" ] && break
      sleep 0.01
    done
    [ -n "$shown" ] && lat+=("$(awk -v a="$shown" -v b="$ts" 'BEGIN {printf "%.0f", a - b / 1000}')")
    sleep 0.05
  else
    sleep 0.02
  fi
  [ $(($(now_us) - t0)) -lt 600000000 ] || { echo "the batch did not end" >&2; exit 1; }
done
t1=$(now_us) u1=$(ui_ms) c1=$(cpu_ms) f1=$(frames)
exec 3>&-
wait "$xdo" 2>/dev/null || true
ms=$(((t1 - t0) / 1000))
echo "batch of $batch recordings: $ms ms, $((f1 - f0)) frames ($(((f1 - f0) * 1000 / (ms > 0 ? ms : 1))) a second), UI thread $(((u1 - u0) * 100 / (ms > 0 ? ms : 1))) % of a core, process $(((c1 - c0) * 100 / (ms > 0 ? ms : 1))) %"
if [ ${#lat[@]} -gt 0 ]; then
  printf '%s\n' "${lat[@]}" | sort -n | awk '{a[NR] = $1} END {printf "hover shown during the batch: %d probes, median %d ms, worst %d ms\n", NR, a[int((NR + 1) / 2)], a[NR]}'
else
  echo "hover shown during the batch: no probe finished within the batch"
fi
# The rasteriser's threads against each other: in alternating launches, the
# program with LP_NUM_THREADS at each count (Mesa's own default is one a
# core) and unset (the program's choice), the CPU time of the program plus
# the X server's for the wheel steps over the many rows, and the frames
# drawn; the median of each.
kill "$prog" 2>/dev/null || true
wait "$prog" 2>/dev/null || true
prog=
paths=()
for i in $(seq "$many"); do paths+=("$work/rec/cam$i.avi"); done
declare -A t_cpu t_frames t_threads
for r in $(seq "$rounds"); do
  for t in $counts; do
    : >"$log"
    if [ "$t" = unset ]; then
      env -u LP_NUM_THREADS HOME="$work" PATH="$work/fakebin:/usr/bin:/bin" KMDEBUG=frames \
        ASAN_OPTIONS=detect_leaks=0 "$work/bin/kmconverter" 2>"$log" &
    else
      LP_NUM_THREADS=$t HOME=$work PATH=$work/fakebin:/usr/bin:/bin KMDEBUG=frames \
        ASAN_OPTIONS=detect_leaks=0 "$work/bin/kmconverter" 2>"$log" &
    fi
    prog=$!
    wait_frame ""
    pos=$(window_pos)
    read -r wx wy <<<"$pos"
    add_rows "$many" "${paths[@]}"
    xdotool mousemove $((wx + 400)) $((wy + 300))
    sleep 0.5
    c0=$(with_x_ms "$prog") f0=$(frames)
    xdotool click --repeat "$steps" --delay 50 5
    sleep 0.5
    t_cpu[$t]+="$(($(with_x_ms "$prog") - c0)) " t_frames[$t]+="$(($(frames) - f0)) "
    t_threads[$t]=$(raster_threads)
    kill "$prog"
    wait "$prog" 2>/dev/null || true
    prog=
  done
done
for t in $counts; do
  # shellcheck disable=SC2086 # the lists split into their numbers
  echo "$steps wheel steps over $many rows, LP_NUM_THREADS $t (${t_threads[$t]} rasteriser threads), program + X server, median of $rounds alternating launches: $(median ${t_cpu[$t]}) ms, $(median ${t_frames[$t]}) frames"
done

if [ -n "$peer_bad" ] && [ $smoke = 0 ]; then
  echo "failed: $peer_bad" >&2
  exit 1
fi
