#!/usr/bin/env bash
# Installs what is missing, builds the program in Release mode into
# build/release, and starts it on the current display. Its settings file,
# config.ini, is kept beside the program in build/release/bin.
set -euo pipefail
cd "$(dirname "$0")"

if [ -z "${DISPLAY:-}" ]; then
  echo "run.sh: no display (DISPLAY is not set)" >&2
  exit 1
fi

scripts/install-deps scripts/packages-build.txt

build=build/release
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKM_TESTS=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)" --target kmconverter medialib

exec "$build/bin/kmconverter"
