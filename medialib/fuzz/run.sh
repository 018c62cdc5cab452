#!/usr/bin/env bash
# Builds the media library's fuzz targets (the Annex B parser, the probe, a
# whole conversion and the frame numbers' closing-up) with clang and
# libFuzzer and runs each briefly on the seed corpus in
# medialib/testdata/fuzz/. Usage:
#   medialib/fuzz/run.sh [BUILD_DIR] [SECONDS]
# A crash, a sanitizer report, a failed check or an input that runs past
# the time limit stops with a non-zero status and leaves the input that
# caused it in BUILD_DIR.
set -euo pipefail
# Every source of the media library (its C interface included) and of base
# beneath it, but for their tests, their test support in folders of its own
# (the MP4 reader) and the allocation counter, which replaces operator new. Small inputs: a whole conversion of
# a few frames takes a few tens of milliseconds, and any input must end
# within seconds.
exec "$(dirname "$0")/../../scripts/fuzz.sh" \
  --cflags "$(pkg-config --cflags libavformat libavcodec libswresample libavutil libavfilter)" \
  --libs "$(pkg-config --libs libavformat libavcodec libswresample libavutil) -pthread" \
  --skip base/alloc_testing.cc --max-len 16384 \
  medialib "${1:-build/fuzz-medialib}" "${2:-3}" annexb probe convert frame_numbers
