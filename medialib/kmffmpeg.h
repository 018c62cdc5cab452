/*
 * The media library "ffmpeg.so": writes MP4 files from the streams that the
 * converter splits out of CCTV recordings, on FFmpeg's libraries.
 *
 * Video is copied as it stands, never re-encoded. G.711 audio is decoded and
 * encoded to AAC-LC. The MP4 is written to a temporary file beside the
 * output and renamed over the output only when it is complete: a failed or
 * interrupted conversion leaves nothing at the output path, and a file that
 * was there before stays untouched until a new one replaces it whole.
 *
 * Every text is a NUL-terminated byte string (a path in the file system's
 * encoding). Paths are always plain files: no FFmpeg protocol or URL syntax
 * applies, and an input that is not a regular file (a device, a pipe) fails
 * as an input that cannot be opened; its open does not wait (a named pipe
 * without a writer fails at once). Every descriptor the library opens is
 * close-on-exec. Inputs are read during the call only; the caller may
 * delete them as soon as the call returns.
 *
 * The functions may be called from any thread, but one conversion at a time
 * per output path. FFmpeg's own log is limited to errors on standard error.
 * libavfilter is loaded (and kept) by the first conversion with enhance 1;
 * the library links libavformat, libavcodec, libswresample and libavutil.
 * A conversion runs three threads of its own (video reading, audio
 * encoding, writing), and up to four more that encode the audio in
 * segments side by side, and ends them all before it returns.
 */
#ifndef KMFFMPEG_H_
#define KMFFMPEG_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Video codec numbers. */
#define KM_FFMPEG_VIDEO_PROGRAM_STREAM 0 /* the video stream of an MPEG program stream */
#define KM_FFMPEG_VIDEO_H264 264         /* H.264 Annex-B elementary stream */
#define KM_FFMPEG_VIDEO_H265 265         /* H.265 Annex-B elementary stream */

/* Audio codec numbers that carry audio; any other number means none. */
#define KM_FFMPEG_AUDIO_MULAW 0 /* G.711 mu-law, one byte per sample and channel */
#define KM_FFMPEG_AUDIO_ALAW 1  /* G.711 A-law */

/* Results. Zero and positive values are success. */
#define KM_FFMPEG_OK 0           /* the MP4 holds the video and the audio */
#define KM_FFMPEG_VIDEO_ONLY 1   /* the MP4 holds the video only: no usable audio was given */
#define KM_FFMPEG_EINVAL (-1)    /* an argument is out of range or missing */
#define KM_FFMPEG_EVIDEO (-2)    /* the video input cannot be opened, read or muxed */
#define KM_FFMPEG_EAUDIO (-3)    /* the audio input cannot be read, decoded or encoded */
#define KM_FFMPEG_EOUTPUT (-4)   /* the MP4 file cannot be created, written or put in place */
#define KM_FFMPEG_EINTERNAL (-5) /* the library itself failed ("out of memory") */
#define KM_FFMPEG_ECANCELED (-6) /* the interrupt check asked the conversion to stop */

/*
 * The bounds of a job: the most video ranges and video times it may count,
 * and how far, in microseconds (2^40, about twelve days and a half), a
 * video time may lie from the first. Beyond them a job fails with
 * KM_FFMPEG_EINVAL.
 */
#define KM_FFMPEG_MAX_VIDEO_RANGES ((size_t)1 << 25)
#define KM_FFMPEG_MAX_VIDEO_TIMES ((size_t)1 << 25)
#define KM_FFMPEG_MAX_TIME_US ((int64_t)1 << 40)

/*
 * Writes the MP4 file output_path from a video input and an optional raw
 * G.711 audio input.
 *
 * video_path   the video input: with video_codec 264 or 265 an Annex-B
 *              elementary stream, taken to be in display order (no
 *              B-frames); with 0 an MPEG program stream, whose video stream
 *              is copied and whose own audio streams are ignored.
 * video_codec  264, 265 or 0 (the KM_FFMPEG_VIDEO_ numbers).
 * fps          the frame rate, above 0 and at most 1000, made an exact
 *              rational (25 -> 25/1, 12.5 -> 25/2, 29.97 -> 30000/1001).
 *              Elementary streams: frame n is shown at n / fps, each frame
 *              lasts 1 / fps; the last, when the audio goes on after it by
 *              more than 1 / fps, lasts until the audio's end. Program
 *              streams keep their own timestamps where present and rising;
 *              fps fills in the rest.
 * audio_path   the raw G.711 file, or NULL. A missing or empty file means
 *              no audio.
 * audio_codec  0 (mu-law) or 1 (A-law); any other number means no audio.
 * sample_rate  the audio's rate in Hz, 1000 to 192000 (checked only when
 *              there is audio).
 * channels     1, or 2 for interleaved stereo (checked only when there is
 *              audio).
 * enhance      1: clean up speech before encoding (telephone-band high- and
 *              low-pass, noise reduction, loudness levelling); 0: the audio
 *              as recorded.
 * aspect       the display aspect ratio, "W:H" such as "4:3" or "16:9", set
 *              through the container's sample aspect ratio; NULL or "" keeps
 *              the stream's own.
 * output_path  the MP4 file to write; an existing file there is replaced,
 *              unless it is one of the inputs, which fails.
 *
 * The folder of output_path is held open from the start of the call, and
 * the temporary file is created, put in place and removed relative to it:
 * a folder renamed or moved while the MP4 is written still gets the MP4,
 * under its name.
 *
 * While the MP4 is written, its temporary file (".NAME.RANDOM.part" beside
 * the output, in the form medialib/partial_name.h defines: a long NAME is
 * shortened and keeps its ".mp4") is held under an exclusive flock(2), so
 * that a later process can tell the file of a conversion that was killed
 * (unlocked) from one that is still being written (locked), and remove only
 * the first.
 *
 * The audio's start is the start of the MP4. A program stream's video
 * starts as far after it as the recording's own audio timestamps say.
 *
 * Returns KM_FFMPEG_OK (0) with audio, KM_FFMPEG_VIDEO_ONLY (1) without, or
 * a negative KM_FFMPEG_E* code; km_ffmpeg_last_error then tells why.
 */
int km_ffmpeg_raw_to_mp4(const char* video_path, int video_codec, double fps,
                         const char* audio_path, int audio_codec, int sample_rate, int channels,
                         int enhance, const char* aspect, const char* output_path);

/* A run of bytes of a file: length bytes from offset. */
typedef struct km_ffmpeg_range {
  int64_t offset;
  int64_t length;
} km_ffmpeg_range;

/*
 * One conversion, as km_ffmpeg_convert takes it. The caller sets size to
 * sizeof(km_ffmpeg_job) as it knows the struct and zeroes what it does not
 * use. Fields are only ever added at the end, and each means, when zero,
 * what the library did before it had it: a library reads the fields that
 * lie within size and takes those beyond it as zero, and ignores fields it
 * does not know. A size that does not reach output_path fails with
 * KM_FFMPEG_EINVAL.
 *
 * video_path, video_codec, fps, audio_path, audio_codec, sample_rate,
 * channels, enhance, aspect and output_path mean what they mean for
 * km_ffmpeg_raw_to_mp4, except where the fields below say otherwise.
 *
 * video_ranges, video_range_count
 *               zero: video_path is the video input itself. Otherwise the
 *               video input, an Annex-B elementary stream or a program
 *               stream as video_codec says, is the concatenation of these
 *               byte ranges of the file video_path, in order, read where
 *               they lie: a recording whose frames carry the stream between
 *               headers of their own, or a program stream up to where its
 *               recording was walked or cut short (one range from 0). The
 *               MP4 is the one that a file of exactly those bytes gives. A
 *               range with a negative offset or length fails with
 *               KM_FFMPEG_EINVAL, and so do more than
 *               KM_FFMPEG_MAX_VIDEO_RANGES of them; one that reaches beyond
 *               the end of the file fails with KM_FFMPEG_EVIDEO, naming the
 *               file, and so does a file that has become shorter than its
 *               ranges by the time they are read.
 * video_times_us, video_time_count
 *               the recorded times of the video frames, one per frame in
 *               stream order (the access units of an elementary stream; the
 *               video frames of a program stream in the order they are
 *               read), in microseconds on one timeline; NULL and 0 for
 *               none, the frames then timed by fps. Frame n is shown at
 *               times[n] - times[0], the audio starting at 0, and lasts
 *               until the next frame, however far that is (a frame held for
 *               hours or days while the sound goes on: the video track's
 *               time scale is then made coarser, down to a millisecond, so
 *               that each frame fits an MP4 sample); the last lasts as long
 *               as the step before it (1 / fps for a single frame), or
 *               until the end of the audio when that goes on later by more
 *               than 1 / fps. A time that is not above the one before is
 *               taken as the one before plus one tick of the video's time
 *               base (1/90000 s); frames beyond the last time follow it at
 *               1 / fps. The raw audio, when given, starts at 0 and plays
 *               sample after sample, placed already by the caller (silence
 *               where the video has no sound): a program stream's own audio
 *               timestamps do not move it. fps keeps its range check. More
 *               than KM_FFMPEG_MAX_VIDEO_TIMES times, or one further than
 *               KM_FFMPEG_MAX_TIME_US from times[0], fails with
 *               KM_FFMPEG_EINVAL.
 * interrupt     NULL, or the interrupt check: the conversion calls
 *               interrupt(opaque), from its own threads, before it starts,
 *               for every block of input it reads (the video, the audio,
 *               the probe of the stream's start), for every buffer of
 *               output it writes, before it writes the MP4's index and
 *               before it puts the finished file in place; once that has
 *               returned non-zero it stops, removes its temporary file and
 *               returns KM_FFMPEG_ECANCELED, leaving nothing at the output
 *               path, whatever later calls return (a stop holds). It must
 *               be safe to call from any thread while the conversion runs.
 *               Without it a conversion always runs to its end.
 * place         NULL for the library's own rename of the finished file
 *               over output_path. Otherwise, once the MP4 is complete, the
 *               conversion calls place(opaque, partial, output_path) on one
 *               of its threads instead, partial being the temporary file's
 *               path, with the file closed and still held under its lock;
 *               both paths name the folder as it is called at that moment
 *               (it may have been renamed or moved since the conversion
 *               began). place gives the file its final name (output_path or
 *               another of its choosing, such as one that replaces nothing)
 *               and returns 0; or it returns an errno value with the file
 *               left at partial, and the conversion then removes it and
 *               fails with KM_FFMPEG_EOUTPUT ("cannot write output: " and
 *               the system's text for that value). When it returns 0 but
 *               anything is at partial (the finished file or another), or
 *               the finished file is no longer in the file system, the
 *               conversion removes what is at partial and fails with
 *               KM_FFMPEG_EOUTPUT too. A finished file that cannot be
 *               removed (a folder made read-only meanwhile) stays, and the
 *               message names it ("...; the finished MP4 is left at
 *               PATH").
 * opaque        handed to interrupt, place and read_video_ranges.
 * video_fd      0: video_path is opened; below 0: the job fails with
 *               KM_FFMPEG_EINVAL. Otherwise a descriptor, open for
 *               reading, of the video file (a regular file): the library
 *               reads that file, whatever video_path names by then, through
 *               a descriptor of its own made from it with pread(2) (the
 *               offset of video_fd is neither used nor moved), and never
 *               opens video_path, which only names the file in messages.
 *               video_fd stays open for the call. (Standard input cannot be
 *               given.)
 * output_dir_fd 0: the folder of output_path is opened when the call
 *               starts; below 0: the job fails with KM_FFMPEG_EINVAL.
 *               Otherwise a descriptor of that folder (O_PATH is
 *               enough), opened by the caller when its conversion began:
 *               the temporary file is made and put in place in it, under
 *               the last element of output_path, wherever the folder has
 *               been renamed or moved since.
 * read_video_ranges
 *               NULL: the video ranges are video_ranges. Otherwise they are
 *               read through it, as the conversion needs them, and
 *               video_ranges is not read: video_range_count ranges, which
 *               the caller need not lay out in one array.
 *               read_video_ranges(opaque, first, ranges, count) fills
 *               ranges[0] to ranges[count - 1] with the ranges first to
 *               first + count - 1 (count at least 1, first + count at most
 *               video_range_count) and returns 0, or returns non-zero when
 *               it cannot, which fails the conversion with
 *               KM_FFMPEG_EVIDEO. The conversion reads them in order, from
 *               the first more than once (a check of them all before it
 *               starts, the stream's start for its parameters, the copy),
 *               on one of its threads at a time, never two calls at once.
 *
 * The job and everything it points to are read during the call only.
 */
typedef struct km_ffmpeg_job {
  size_t size;
  const char* video_path;
  const km_ffmpeg_range* video_ranges;
  size_t video_range_count;
  int video_codec;
  double fps;
  const char* audio_path;
  int audio_codec;
  int sample_rate;
  int channels;
  int enhance;
  const char* aspect;
  const char* output_path;
  const int64_t* video_times_us;
  size_t video_time_count;
  int (*interrupt)(void* opaque);
  int (*place)(void* opaque, const char* partial, const char* output_path);
  void* opaque;
  int video_fd;
  int output_dir_fd;
  int (*read_video_ranges)(void* opaque, size_t first, km_ffmpeg_range* ranges, size_t count);
} km_ffmpeg_job;

/*
 * Writes the MP4 file job->output_path as the job says. Returns what
 * km_ffmpeg_raw_to_mp4 returns.
 */
int km_ffmpeg_convert(const km_ffmpeg_job* job);

/* Flags of km_ffmpeg_remux_to_mp4. */
#define KM_FFMPEG_FASTSTART \
  1 /* put the MP4 index before the media data, for playback while downloading */

/*
 * Writes the MP4 file output_path from a video input alone: the arguments
 * of the same names mean what they mean for km_ffmpeg_raw_to_mp4. flags is
 * 0 or KM_FFMPEG_FASTSTART; other bits fail with KM_FFMPEG_EINVAL.
 *
 * Returns 0, or a negative KM_FFMPEG_E* code.
 */
int km_ffmpeg_remux_to_mp4(const char* video_path, int video_codec, double fps, int flags,
                           const char* aspect, const char* output_path);

/*
 * The message of the last failed call on the calling thread ("cannot open
 * video input: No such file or directory", "no video stream", ...), or ""
 * when the last call succeeded. Never NULL. Owned by the library, valid
 * until the next call on the same thread.
 */
const char* km_ffmpeg_last_error(void);

/*
 * The library's version with the libavformat it runs on, such as
 * "kmffmpeg 1.0 (libavformat 59.27.100)". Owned by the library, valid for
 * the life of the process.
 */
const char* km_ffmpeg_version(void);

#ifdef __cplusplus
}
#endif

#endif /* KMFFMPEG_H_ */
