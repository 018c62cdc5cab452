#!/usr/bin/env bash
# Remakes the small media fixtures with Debian's ffmpeg:
#   testsrc.h264, testsrc.h265  25 frames of 160x120 test pattern at 25 fps,
#                               Annex B elementary streams, one key frame
#                               first, no B-frames (as CCTV recorders send)
#   sine.alaw, sine.ulaw        1 s of a quiet 440 Hz tone (-30 dB, as a
#                               recorder's microphone hears a room), G.711
#                               A-law and mu-law, 8000 Hz mono, raw bytes
set -euo pipefail
cd "$(dirname "$0")"
ff=(ffmpeg -hide_banner -loglevel error -y -nostdin)
video=(-f lavfi -i testsrc=size=160x120:rate=25 -frames:v 25 -pix_fmt yuv420p -g 25 -bf 0)
"${ff[@]}" "${video[@]}" -c:v libx264 -preset veryfast -x264-params slices=1:scenecut=0 \
  -bsf:v h264_mp4toannexb -f h264 testsrc.h264
"${ff[@]}" "${video[@]}" -c:v libx265 -preset veryfast \
  -x265-params log-level=error:bframes=0:keyint=25:scenecut=0 -f hevc testsrc.h265
tone=(-f lavfi -i sine=frequency=440:sample_rate=8000:duration=1 -af volume=-30dB -ac 1)
"${ff[@]}" "${tone[@]}" -c:a pcm_alaw -f alaw sine.alaw
"${ff[@]}" "${tone[@]}" -c:a pcm_mulaw -f mulaw sine.ulaw

# The fuzz targets' seed corpus, when the recording tool is given:
#   make-fixtures.sh build/engine/bin/converter_make_recording
if [ $# -ge 1 ]; then
  tool=$(realpath "$1")
  mkdir -p fuzz/detect fuzz/bv fuzz/xmeye fuzz/tdvr
  "$tool" bv h264 alaw 1 fuzz/bv/h264-alaw.avi
  "$tool" bv h265 ulaw 1 fuzz/bv/h265-ulaw.avi
  "$tool" xmeye h264 alaw 2 fuzz/xmeye/h264.h264
  "$tool" xmeye h265 alaw 2 fuzz/xmeye/h265.h265
  "$tool" tdvr h264 alaw 1 fuzz/tdvr/h264-alaw.mp4
  "$tool" tdvr h265 ulaw 1 fuzz/tdvr/h265-ulaw.mp4
  # Footage as recorders leave it: cut short, audio ahead of the video,
  # seconds of uneven frame counts.
  "$tool" --cut-percent 70 bv h264 alaw 1 fuzz/bv/cut70.avi
  "$tool" --audio-start-ms -1000 bv h264 ulaw 2 fuzz/bv/audio-ahead.avi
  "$tool" --frames-per-second 15,14 --key-frame-timestamps xmeye h264 alaw 3 fuzz/xmeye/uneven.h264
  "$tool" --cut-percent 73 tdvr h264 alaw 1 fuzz/tdvr/cut73.mp4
  for f in fuzz/bv/h264-alaw.avi fuzz/xmeye/h264.h264 fuzz/tdvr/h264-alaw.mp4; do
    head -c 512 "$f" > "fuzz/detect/$(basename "$f")"
  done
  head -c 600 testsrc.h264 > fuzz/detect/annexb.h264
fi
# Kept as found, not made here, the fuzzer's finds: fuzz/bv/clock-end.avi,
# whose frame times run to the end of a 64-bit clock (the timeline's sums
# overflowed on it), and fuzz/bv/years-apart.avi, whose frames lie years
# apart (its gap was once made up with terabytes of silence).
