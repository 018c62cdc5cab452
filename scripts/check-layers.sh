#!/usr/bin/env bash
# Checks that every #include of the project's own headers goes down the
# layers drawn in toolkit/README.md, never up, and never into another tree's
# internal packages. Prints each offending include and exits 1 when there is
# one.
#
#   scripts/check-layers.sh [ROOT]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

find base converter medialib toolkit kmconverter \( -name '*.h' -o -name '*.cc' -o -name '*.c' \) \
  -print 2>/dev/null | sort | xargs -r grep -H '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' |
  awk '
# The layer of a package directory; the lower number is the lower layer. A
# package may include packages of its own layer or of a lower one.
function layer(d) {
  if (d == "base") return 0
  if (d == "toolkit/internal/debug") return 1
  if (d ~ /^toolkit\/(f32|unit|op|op\/.*|internal\/(f32|f32color|byteslice|scene|ops|stroke))$/) return 2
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
function dir(p) { sub(/\/[^\/]*$/, "", p); return p }
# Test code of a package (its tests, benchmarks and test support) may use the
# test support of the packages below it.
function is_test(f) {
  return f ~ /(_test\.cc|_bench\.cc|\/testing\.(h|cc)|_testing\.(h|cc)|test_support[^\/]*)$/ || f ~ /\/testdata\//
}
# Includes that cross a line on purpose: the EGL context is made for one of
# the driver APIs, and the window GPU context hands the renderer its device.
function allowed(from, to) {
  return to == "toolkit/gpu/internal/driver" && (from == "toolkit/internal/egl" || from == "toolkit/app")
}
function report(why) { printf "%s: includes \"%s\": %s\n", file, inc, why > "/dev/stderr"; bad = 1 }
{
  file = $0; sub(/:.*/, "", file)
  inc = $0; sub(/^[^"]*"/, "", inc); sub(/".*/, "", inc)
  if (inc !~ /\//) next                       # a header of the same directory
  from = dir(file); to = dir(inc)
  if (to == from) next
  lf = layer(from); lt = layer(to)
  if (lf < 0 || lt < 0) { report("package not in the layer map"); next }
  if (allowed(from, to)) next
  if (to ~ /\/internal\//) {
    parent = to; sub(/\/internal\/.*/, "", parent)
    if (index(from "/", parent "/") != 1) { report("internal to " parent); next }
  }
  if (from ~ /^toolkit/) {
    if (lt >= 10) report("the toolkit stands apart from the program")
    else if (lt > lf && !is_test(file)) report(to " is above " from)
    next
  }
  if (from ~ /^(converter|medialib)/ && to ~ /^(toolkit|kmconverter)/) {
    report("the engine and the media library need no GUI"); next
  }
  if (lt > lf && !is_test(file)) report(to " is above " from)
}
END {
  if (bad) exit 1
  print "layering: every include goes down the layers"
}'
