#!/usr/bin/env bash
# Checks the includes of every source and header against the layer map of
# toolkit/README.md: the project's own headers ("…") go down the layers, never
# up and never into another tree's internal packages; test code keeps to its
# own layer too and is the only user of test support; widgets and layouts
# never include the renderer; outside the media library only its C interface
# and the form of its partial files' names (and, in tests, its test support)
# are included; the system libraries' headers
# (<…>: Xlib, xkbcommon, EGL, GLES, FFmpeg) only where the map places them.
# The project's headers are included with quotes: one of them in <…> is
# reported, and checked as if quoted. An include is followed as the
# compiler follows it ("dir/../x.h" and "./x.h" are x.h; one with quotes is
# looked for beside the file first). The sources are those that
# scripts/sources.sh lists, whatever their suffix and whichever top-level
# folder they lie in, and test code is what it calls test code; a source
# outside every package of the map is reported.
# Prints each offending include and exits 1 when there is one.
#
#   scripts/check-layers.sh [ROOT]
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)
cd "${1:-$scripts/..}"
list=$("$scripts/sources.sh" .)
tests=$("$scripts/sources.sh" --test .)

{
  printf '%s\n' "$list" | sed 's/^/source:/'
  printf '%s\n' "$tests" | sed 's/^/test:/'
  printf '%s\n' "$list" | tr '\n' '\0' |
    xargs -0 -r grep -H '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' || true
} | awk '
# The layer of a package directory; the lower number is the lower layer. A
# package may include packages of its own layer or of a lower one.
function layer(d) {
  if (d == "base") return 0
  if (d == "toolkit/internal/debug") return 1
  if (d ~ /^toolkit\/(image|f32|unit|op|op\/.*|internal\/(f32|f32color|byteslice|scene|ops|stroke))$/) return 2
  if (d ~ /^toolkit\/(io\/.*|gesture|internal\/fling)$/) return 3
  if (d ~ /^toolkit\/(font|font\/.*|text)$/) return 4
  if (d ~ /^toolkit\/(gpu|gpu\/.*|internal\/gl|internal\/gl\/.*|internal\/egl)$/) return 5
  if (d ~ /^toolkit\/(layout|widget|widget\/.*)$/) return 6
  if (d ~ /^toolkit\/(app|app\/.*)$/) return 7
  if (d == "medialib") return 10
  if (d == "converter") return 11
  if (d ~ /^(converter|medialib)\//) return 12
  if (d ~ /^kmconverter(\/.*)?$/) return 20
  return -1
}
function dir(p) { if (p !~ /\//) return "."; sub(/\/[^\/]*$/, "", p); return p }
# The package a directory belongs to: a testing/ or testdata/ directory holds
# test support of the package above it.
function home(d) { sub(/\/(testing|testdata)(\/.*)?$/, "", d); return d }
# Test code (tests, benchmarks, fuzz targets, test support), as
# scripts/sources.sh tells it; none of it is linked into the program.
function is_test(f) { return f in tests }
# Test support: the headers of test code, which only test code includes.
function is_support(f) { return is_test(f) }
# A path with its "." and "dir/.." steps taken out; the ".." that climb out
# of the top stay.
function normal(p,  n, w, out, m, i, r) {
  n = split(p, w, "/"); m = 0
  for (i = 1; i <= n; i++) {
    if (w[i] == "" || w[i] == ".") continue
    if (w[i] == ".." && m > 0 && out[m] != "..") m--
    else out[++m] = w[i]
  }
  r = ""
  for (i = 1; i <= m; i++) r = r (i > 1 ? "/" : "") out[i]
  return r
}
# Includes that cross a line on purpose: the EGL context is made for one of
# the driver APIs, and the window GPU context hands the renderer its device.
function allowed(from, to) {
  return to == "toolkit/gpu/internal/driver" && (from == "toolkit/internal/egl" || from == "toolkit/app")
}
# Where the system libraries headers may be included; "" for a header of no
# library named here. Tests of the rendering layer and above, and of the
# application, open windows of their own and may use Xlib; the engine and the
# media library need no GUI, their tests neither.
function system_library(inc) {
  if (inc ~ /^X11\//) return "Xlib"
  if (inc ~ /^xkbcommon\//) return "xkbcommon"
  if (inc ~ /^EGL\//) return "EGL"
  if (inc ~ /^(GLES2|GLES3|KHR)\//) return "GLES"
  if (inc ~ /^(libavcodec|libavformat|libavutil|libavfilter|libswresample|libswscale)\//) return "FFmpeg"
  return ""
}
function system_allowed(lib, from, file) {
  if (lib == "Xlib") {
    return from == "toolkit/app" || from == "toolkit/internal/egl" ||
           (is_test(file) && from ~ /^(toolkit|kmconverter)/ && layer(from) >= 5)
  }
  if (lib == "xkbcommon") return from == "toolkit/app" || from == "toolkit/app/internal/xkb"
  # The start-up benchmark measures the window against a bare EGL and GLES
  # program of its own, which stands outside the layers.
  if (file == "kmconverter/bench/first_frame_ref.cc" && (lib == "EGL" || lib == "GLES")) return 1
  if (lib == "EGL") return from == "toolkit/internal/egl"
  if (lib == "GLES") return from == "toolkit/internal/gl"
  if (lib == "FFmpeg") return from == "medialib"
  return 1
}
# A header of the project: its path starts with one of the top-level folders
# of the project, or with another one that sources lie in.
function is_project(inc,  top) {
  top = inc; sub(/\/.*/, "", top)
  return inc ~ /\// && (top in tops || top ~ /^(base|converter|medialib|toolkit|kmconverter)$/)
}
function report(why) { printf "%s: includes %s: %s\n", file, shown, why > "/dev/stderr"; bad = 1 }
/^source:/ {
  file = substr($0, 8)
  if (file == "") next
  known[file] = 1
  if (file ~ /\//) { top = file; sub(/\/.*/, "", top); tops[top] = 1 }
  if (layer(home(dir(file))) < 0) {
    printf "%s: in no package of the layer map\n", file > "/dev/stderr"; bad = 1
  }
  next
}
/^test:/ { tests[substr($0, 6)] = 1; next }
{
  file = $0; sub(/:.*/, "", file)
  line = substr($0, length(file) + 2)
  from = home(dir(file))
  if (line ~ /^[^"<]*</) {
    inc = line; sub(/^[^<]*</, "", inc); sub(/>.*/, "", inc)
    shown = "<" inc ">"
    inc = normal(inc)
    if (!is_project(inc)) {
      lib = system_library(inc)
      if (lib != "" && !system_allowed(lib, from, file)) report(lib " is for the packages the map names")
      next
    }
    report("the project\047s headers are included with quotes")
  } else {
    inc = line; sub(/^[^"]*"/, "", inc); sub(/".*/, "", inc)
    shown = "\"" inc "\""
    # Quotes look beside the including file first, then from the top.
    beside = normal(dir(file) "/" inc)
    inc = beside in known ? beside : normal(inc)
  }
  if (inc !~ /\//) next                       # no header of the project
  if (is_support(inc) && !is_test(file)) { report("test support is for test code"); next }
  to = home(dir(inc))
  if (to == from) next
  lf = layer(from); lt = layer(to)
  if (lf < 0 || lt < 0) { report("package not in the layer map"); next }
  if (allowed(from, to)) next
  if (to ~ /\/internal\//) {
    parent = to; sub(/\/internal\/.*/, "", parent)
    if (index(from "/", parent "/") != 1) { report("internal to " parent); next }
  }
  if (from ~ /^toolkit/ && lt >= 10) { report("the toolkit stands apart from the program"); next }
  if (from ~ /^(converter|medialib)/ && to ~ /^(toolkit|kmconverter)/) {
    report("the engine and the media library need no GUI"); next
  }
  if (from ~ /^toolkit\/(layout|widget)(\/|$)/ && to ~ /^toolkit\/gpu(\/|$)/) {
    report("widgets and layouts record operations, the renderer draws them"); next
  }
  if (to == "medialib" && from !~ /^medialib(\/|$)/ && inc != "medialib/kmffmpeg.h" &&
      inc != "medialib/partial_name.h" && !(is_support(inc) && is_test(file))) {
    report("outside the media library only its C interface medialib/kmffmpeg.h and medialib/partial_name.h")
    next
  }
  if (lt > lf) report(to " is above " from)
}
END {
  if (bad) exit 1
  print "layering: every include keeps to the layer map"
}'
