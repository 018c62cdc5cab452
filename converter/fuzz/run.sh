#!/usr/bin/env bash
# Builds the engine's fuzz targets (format detection and the three readers)
# with clang and libFuzzer and runs each briefly on the seed corpus in
# converter/testdata/fuzz/. Usage:
#   converter/fuzz/run.sh [BUILD_DIR] [SECONDS]
# A crash, a sanitizer report or a failed check stops with a non-zero status
# and leaves the input that caused it in BUILD_DIR. The engine's sources and
# base's are all built in, base's test support with them for the scratch
# folder.
set -euo pipefail
exec "$(dirname "$0")/../../scripts/fuzz.sh" converter "${1:-build/fuzz}" "${2:-3}" \
  detect bv xmeye tdvr
