# Sourced by the engine's benchmark scripts, from the repository's root with
# $out set: the split program, the recording tool and the media library that
# returns at once, as $split, $makeRecording and $noop. They are taken from
# KM_BENCH_SPLIT, KM_BENCH_MAKE_RECORDING and KM_BENCH_NOOP when all three
# are given (as the test suite does), else built optimised with CMake into
# $out/build.
split=${KM_BENCH_SPLIT:-}
makeRecording=${KM_BENCH_MAKE_RECORDING:-}
noop=${KM_BENCH_NOOP:-}
if [ -z "$split" ] || [ -z "$makeRecording" ] || [ -z "$noop" ]; then
  cmake -S . -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKM_SANITIZE=OFF \
    -DKM_TESTS=OFF >/dev/null
  cmake --build "$out/build" -j4 --target converter_split converter_make_recording \
    converter_fake_noop >/dev/null
  split=$out/build/bin/converter_split
  makeRecording=$out/build/bin/converter_make_recording
  noop=$out/build/converter/fakes/fake_noop.so
fi
