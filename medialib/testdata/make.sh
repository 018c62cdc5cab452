#!/bin/sh
# Remakes the small streams the media library's tests convert. Needs Debian's
# ffmpeg command (with libx264 and libx265). Run from any folder.
set -eu
cd "$(dirname "$0")"
ff="ffmpeg -hide_banner -loglevel error -y"

# 50 frames of 320x240 video at 25 frames per second, no B-frames, an IDR
# picture every 25 frames, as Annex-B elementary streams.
$ff -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 50 -pix_fmt yuv420p \
  -c:v libx264 -profile:v baseline -g 25 -bf 0 -crf 36 -f h264 video.h264
$ff -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 50 -pix_fmt yuv420p \
  -c:v libx265 -x265-params log-level=error:keyint=25:bframes=0:crf=36 -f hevc video.h265

# The same pictures coded as four slices each, H.264 with access unit
# delimiters: one frame is several NAL units of picture data.
$ff -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 50 -pix_fmt yuv420p \
  -c:v libx264 -profile:v high -g 25 -bf 0 -crf 36 -x264-params slices=4:aud=1 \
  -f h264 video-slices.h264
$ff -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 50 -pix_fmt yuv420p \
  -c:v libx265 -x265-params log-level=error:keyint=25:bframes=0:crf=36:slices=4 \
  -f hevc video-slices.h265

# The same pictures with one reference picture, as recorders code them, and
# one IDR picture: the frame numbers (16 of them) wrap three times.
$ff -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 50 -pix_fmt yuv420p \
  -c:v libx264 -profile:v main -g 50 -bf 0 -refs 1 -crf 36 -f h264 video-1ref.h264

# Two seconds of a 440 Hz tone at 8000 Hz mono in both G.711 laws, and one
# second of stereo A-law.
$ff -f lavfi -i sine=frequency=440:sample_rate=8000:duration=2 -f mulaw tone.ulaw
$ff -f lavfi -i sine=frequency=440:sample_rate=8000:duration=2 -f alaw tone.alaw
$ff -f lavfi -i sine=frequency=440:sample_rate=8000:duration=1 -ac 2 -f alaw stereo.alaw

# The H.264 stream in an MPEG program stream whose timestamps start at 1.4 s,
# with an MPEG audio track beside it that the library must ignore.
$ff -f h264 -framerate 25 -i video.h264 -f lavfi -i sine=sample_rate=8000:duration=2 \
  -c:v copy -c:a mp2 -b:a 32k -output_ts_offset 1.4 -f vob program.mpg

# The same program stream recorded twice in a row, the second time with a
# clock that starts over at 0.2 s: the timestamps step back in the middle.
$ff -f h264 -framerate 25 -i video.h264 -f lavfi -i sine=sample_rate=8000:duration=2 \
  -c:v copy -c:a mp2 -b:a 32k -output_ts_offset 0.2 -f vob restart.mpg
cat program.mpg restart.mpg > clock-restart.mpg
rm restart.mpg

# The first picture of the H.265 stream with a second SPS that ends inside
# its reference picture sets, which FFmpeg's decoder refuses.
python3 make-bad-sps.py video.h265 > bad-sps.h265
