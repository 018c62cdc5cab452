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
# reported, and checked as if quoted. Every C and C++ source and header
# under ROOT is read, whatever its suffix and whichever top-level folder it
# lies in (build trees, those with a CMakeCache.txt, and the checks'
# fixtures in scripts/testdata excepted), and one outside every package of
# the map is reported.
# Prints each offending include and exits 1 when there is one.
#
#   scripts/check-layers.sh [ROOT]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# The sources, one a line, without a leading "./".
sources() {
  local top
  for top in * .[!.]*; do
    [ -d "$top" ] || continue
    case "$top" in .git | .cache) continue ;; esac
    [ -e "$top/CMakeCache.txt" ] && continue
    find "$top" \( -path scripts/testdata -o -name CMakeFiles -o -exec test -e '{}/CMakeCache.txt' \; \) -prune \
      -o -type f \( -name '*.h' -o -name '*.hh' -o -name '*.hpp' -o -name '*.hxx' -o -name '*.inc' \
      -o -name '*.ipp' -o -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.cxx' \) -print
  done
  find . -maxdepth 1 -type f \( -name '*.h' -o -name '*.hh' -o -name '*.hpp' -o -name '*.hxx' \
    -o -name '*.inc' -o -name '*.ipp' -o -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.cxx' \) \
    -printf '%P\n'
}
list=$(sources | LC_ALL=C sort)

{
  printf '%s\n' "$list" | sed 's/^/source:/'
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
# Test code of a package: its tests, benchmarks, fuzz targets, test support
# and fixtures; none of it is linked into the program.
function is_test(f) {
  return f ~ /(_test\.cc|_bench\.cc|\/bench\.cc|\/testing\.(h|cc)|_testing\.(h|cc)|_(support|util)\.(h|cc))$/ ||
         f ~ /\/(testing|testdata|bench|fuzz)\// || f ~ /^medialib\/mp4_probe\.(h|cc)$/
}
# Test support: the headers that only test code includes. The media library
# names its MP4 reader by what it does.
function is_support(f) {
  return f ~ /(\/testing\.h|_testing\.h|_(support|util)\.h)$/ || f ~ /\/(testing|testdata)\// ||
         f == "medialib/mp4_probe.h"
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
  if (file ~ /\//) { top = file; sub(/\/.*/, "", top); tops[top] = 1 }
  if (layer(home(dir(file))) < 0) {
    printf "%s: in no package of the layer map\n", file > "/dev/stderr"; bad = 1
  }
  next
}
{
  file = $0; sub(/:.*/, "", file)
  line = substr($0, length(file) + 2)
  from = home(dir(file))
  if (line ~ /^[^"<]*</) {
    inc = line; sub(/^[^<]*</, "", inc); sub(/>.*/, "", inc)
    shown = "<" inc ">"
    if (!is_project(inc)) {
      lib = system_library(inc)
      if (lib != "" && !system_allowed(lib, from, file)) report(lib " is for the packages the map names")
      next
    }
    report("the project\047s headers are included with quotes")
  } else {
    inc = line; sub(/^[^"]*"/, "", inc); sub(/".*/, "", inc)
    shown = "\"" inc "\""
  }
  if (inc !~ /\//) next                       # a header of the same directory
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
