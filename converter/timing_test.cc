#include "converter/timing.h"

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.h"
#include "converter/testing/recordings.h"

namespace converter::internal {
namespace {

constexpr int kRate = 8000;
constexpr int64_t kSecond = 1'000'000;

// A recording made of stretches: video at a rate and audio in 40 ms chunks,
// each from a recorded time for a length, written in the order of time.
struct Stretch {
  int64_t fromUs;
  int64_t lengthUs;
  double fps;           // 0: no video
  bool audio;           // 40 ms chunks of 320 samples
  int64_t audioLeadUs;  // the audio starts this long before the video
};

Timeline Build(const std::vector<Stretch>& stretches) {
  Timeline t;
  for (const Stretch& s : stretches) {
    std::vector<std::pair<int64_t, bool>> events;  // time, is video
    if (s.fps > 0) {
      for (int n = 0; n * kSecond / s.fps < s.lengthUs; n++) {
        events.push_back({s.fromUs + static_cast<int64_t>(n * kSecond / s.fps), true});
      }
    }
    if (s.audio) {
      for (int64_t a = s.fromUs - s.audioLeadUs; a < s.fromUs + s.lengthUs; a += 40'000) {
        events.push_back({a, false});
      }
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [at, video] : events) {
      if (video) {
        t.AddVideo(at);
      } else {
        t.AddAudio(at, 320);
      }
    }
  }
  return t;
}

int64_t Silence(const Placement& p) {
  int64_t n = 0;
  for (const AudioPiece& a : p.audio) n += a.silence;
  return n;
}
int64_t Skipped(const Placement& p) {
  int64_t n = 0;
  for (const AudioPiece& a : p.audio) n += a.skip;
  return n;
}
// Where audio chunk `chunk` starts in the placed audio, in microseconds.
int64_t PlacedAudioAt(const Placement& p, size_t chunk) {
  EXPECT_LT(chunk, p.audio.size());
  if (chunk >= p.audio.size()) return -1;
  int64_t samples = 0;
  size_t i = 0;
  for (const AudioPiece& a : p.audio) {
    samples += a.silence;
    if (i++ == chunk) break;
    samples += a.take + a.adjust;
  }
  return samples * kSecond / kRate;
}

TEST(TimingTest, PlacesFramesAndSoundOnTheCutTimeline) {
  struct Case {
    const char* label;
    std::vector<Stretch> stretches;
    int cuts;
    bool steady;          // at 25 fps
    int64_t lastFrameUs;  // the last frame's time on the timeline
    int64_t silenceUs;    // silence placed in all
    int64_t skippedUs;    // sound left out in all
  } cases[] = {
      {"steady 25 fps", {{0, 10 * kSecond, 25, true, 0}}, 0, true, 9'960'000, 0, 0},
      {"25 then 5 fps",
       {{0, 4 * kSecond, 25, true, 0}, {4 * kSecond, 4 * kSecond, 5, true, 0}},
       0,
       false,
       7'800'000,
       0,
       0},
      {"video missing 30 s, audio goes on",
       {{0, 2 * kSecond, 25, true, 0},
        {2 * kSecond, 30 * kSecond, 0, true, 0},
        {32 * kSecond, 2 * kSecond, 25, true, 0}},
       0,
       false,
       33'960'000,
       0,
       0},
      {"audio missing 30 s, video goes on",
       {{0, 2 * kSecond, 25, true, 0},
        {2 * kSecond, 30 * kSecond, 25, false, 0},
        {32 * kSecond, 2 * kSecond, 25, true, 0}},
       0,
       false,
       33'960'000,
       30 * kSecond,
       0},
      {"two motion clips 30 s apart, audio 1 s ahead of each",
       {{0, 2 * kSecond, 25, true, 0}, {32 * kSecond, 2 * kSecond, 25, true, kSecond}},
       1,
       false,
       // The second clip's audio follows the first clip one frame step
       // after its end (after that step's silence), its video a second
       // later.
       2 * kSecond + 40'000 + kSecond + 1'960'000,
       40'000,
       0},
      // After a cut, the sound goes on where its time says: one frame step
      // of silence between the stretches.
      {"clock set back an hour",
       {{3600 * kSecond, 2 * kSecond, 25, true, 0}, {0, 2 * kSecond, 25, true, 0}},
       1,
       false,
       4'000'000,
       40'000,
       0},
      {"clock set forward a day",
       {{0, 2 * kSecond, 25, true, 0}, {86400 * kSecond, 2 * kSecond, 25, true, 0}},
       1,
       false,
       4'000'000,
       40'000,
       0},
      {"audio starts 1 s before the video",
       {{0, 3 * kSecond, 25, true, kSecond}},
       0,
       true,
       2'960'000,
       0,
       // The first audio placed goes where its time says.
       kSecond},
      {"a frame a second is not a pause",
       {{0, 10 * kSecond, 1, false, 0}},
       0,
       false,
       9 * kSecond,
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Placement p = Build(c.stretches).Place(kRate);
    const std::vector<int64_t> video = p.videoUs.Vector();
    EXPECT_EQ(p.cuts, c.cuts);
    EXPECT_EQ(Steady(p, 25), c.steady);
    ASSERT_FALSE(video.empty());
    EXPECT_EQ(video.front(), 0);
    EXPECT_EQ(video.back(), c.lastFrameUs);
    EXPECT_EQ(Silence(p) * kSecond / kRate, c.silenceUs);
    EXPECT_EQ(Skipped(p) * kSecond / kRate, c.skippedUs);
    for (size_t n = 1; n < video.size(); n++) {
      ASSERT_GT(video[n], video[n - 1]) << "frame " << n;
    }
  }
}

// The sound of each stretch plays with its pictures: the first chunk after a
// cut or a gap lands where its video frame lands.
TEST(TimingTest, SoundLandsWithItsPictureAfterCutsAndGaps) {
  std::vector<Stretch> stretches = {{0, 2 * kSecond, 25, true, 0},
                                    {2 * kSecond, 5 * kSecond, 25, false, 0},
                                    {20 * kSecond, 2 * kSecond, 12, true, 0}};
  Placement p = Build(stretches).Place(kRate);
  const std::vector<int64_t> video = p.videoUs.Vector();
  EXPECT_EQ(p.cuts, 1);
  // The audio of the last stretch starts with the first frame of its video:
  // chunk 50 (after 50 chunks of the first 2 s), frame 50 + 125.
  EXPECT_EQ(PlacedAudioAt(p, 50), video[175]);
}

// Sound without stamps of its own, written after the frame it follows: how
// late the recorder wrote it shows at both ends of each stretch. Clips of
// 25 fps picture and 40 ms chunks of sound on the recorder's clock, each
// chunk written so long after its time; where the first chunk of each clip
// lands against the clip's first frame.
TEST(TimingTest, UntimedSoundIsPlacedByWhatBothEndsShow) {
  struct Clip {
    double from, to;            // the picture, seconds
    double soundFrom, soundTo;  // the sound
  };
  struct Case {
    const char* label;
    std::vector<Clip> clips;
    double lag;  // seconds each chunk is written after its time
    // Where each clip's first chunk lands after its first frame, seconds.
    std::vector<double> starts;
    int64_t stepUs = 40'000;  // of the frames
    double clock = 1;         // the audio clock's rate against the video's
  } cases[] = {
      {"written 1.5 s late", {{0, 20, 0, 20}}, 1.5, {0}},
      {"starting 3 s late", {{0, 20, 3, 20}}, 0, {3}},
      {"starting 3 s late, 5 s past the picture", {{0, 20, 3, 25}}, 0, {3}},
      {"starting half a second late, 0.2 s past the picture", {{0, 20, 0.5, 20.2}}, 0, {0.5}},
      {"written 1.5 s late, ending 5 s before the picture", {{0, 20, 0, 15}}, 1.5, {0}},
      {"written 1.5 s late, clips with a pause", {{0, 10, 0, 10}, {70, 80, 70, 80}}, 1.5, {0, 0}},
      {"starting 2 s late in the second clip", {{0, 10, 0, 10}, {70, 80, 72, 80}}, 0, {0, 2}},
      // What the file cannot tell from sound written that late: read so.
      {"starting 1.5 s late, as far past the picture", {{0, 20, 1.5, 21.5}}, 0, {0}},
      // Written from inside a frame step: the first frame it follows has
      // less than a step of sound after it.
      {"written 1.5 s late at 5 fps", {{0, 30, 0, 30}}, 1.5, {0}, 200'000},
      {"written 1.5 s late at 5 fps, the clock 1 % slow",
       {{0, 60, 0, 60}},
       1.5,
       {0},
       200'000,
       0.99},
      {"the clock 5 % slow at 5 fps", {{0, 60, 0, 60}}, 0, {0}, 200'000, 0.95},
      {"the clock 5 % fast at 5 fps", {{0, 60, 0, 60}}, 0, {0}, 200'000, 1.05},
      {"the clock 5 % slow", {{0, 60, 0, 60}}, 0, {0}, 40'000, 0.95},
      {"the clock 5 % fast", {{0, 60, 0, 60}}, 0, {0}, 40'000, 1.05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Time written, is video, clip, the chunk's time.
    std::vector<std::tuple<int64_t, bool, size_t, int64_t>> events;
    for (size_t k = 0; k < c.clips.size(); k++) {
      const Clip& clip = c.clips[k];
      for (int64_t t = std::llround(clip.from * kSecond); t < clip.to * kSecond; t += c.stepUs) {
        events.push_back({t, true, k, t});
      }
      // Chunks of 40 ms on the audio's clock, each written lag after its
      // time.
      for (int64_t n = 0;; n++) {
        const int64_t t = std::llround(clip.soundFrom * kSecond + n * 40'000 / c.clock);
        if (t >= clip.soundTo * kSecond) break;
        events.push_back({t + std::llround(c.lag * kSecond), false, k, t});
      }
    }
    std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
      return std::get<0>(a) < std::get<0>(b) ||
             (std::get<0>(a) == std::get<0>(b) && std::get<1>(a) && !std::get<1>(b));
    });
    Timeline t;
    std::vector<size_t> firstChunk(c.clips.size(), SIZE_MAX), firstFrame(c.clips.size(), SIZE_MAX);
    std::vector<std::pair<size_t, int64_t>> timed;  // chunk, its time
    size_t chunks = 0, frames = 0;
    for (const auto& [at, video, clip, time] : events) {
      if (video) {
        t.AddVideo(at);
        firstFrame[clip] = std::min(firstFrame[clip], frames++);
      } else {
        t.AddUntimedAudio(320);
        firstChunk[clip] = std::min(firstChunk[clip], chunks);
        timed.push_back({chunks++, time});
      }
    }
    Placement p = t.Place(kRate);
    const std::vector<int64_t> video = p.videoUs.Vector();
    for (size_t k = 0; k < c.clips.size(); k++) {
      const double at =
          static_cast<double>(PlacedAudioAt(p, firstChunk[k]) - video[firstFrame[k]]) / kSecond;
      EXPECT_NEAR(at, c.starts[k], 0.045) << "clip " << k;
    }
    // In one clip read as recorded, no silence once the sound has started,
    // and every tenth chunk after the first 3 s lands with the picture of
    // its time.
    if (c.clips.size() != 1 || c.starts[0] != c.clips[0].soundFrom - c.clips[0].from) continue;
    bool started = false;
    for (const AudioPiece& a : p.audio) {
      EXPECT_FALSE(started && a.silence > 0) << a.silence << " samples of silence";
      started = started || a.take > 0;
    }
    for (size_t i = 0; i < timed.size(); i += 10) {
      const auto [chunk, time] = timed[i];
      if (time < 3 * kSecond) continue;
      EXPECT_NEAR(static_cast<double>(PlacedAudioAt(p, chunk) - video[0]),
                  static_cast<double>(time - std::llround(c.clips[0].from * kSecond)), 40'000)
          << "the chunk of " << time << " us";
    }
  }
}

// Audio stamped on another clock than the video cuts at every turn: the
// timestamps are not to be trusted.
TEST(TimingTest, StreamsOnClocksThatDoNotBelongTogetherAreUnreliable) {
  Timeline t;
  for (int n = 0; n < 100; n++) {
    t.AddVideo(3600 * kSecond + n * 40'000);
    t.AddAudio(n * 40'000, 320);
  }
  Placement p = t.Place(kRate);
  EXPECT_GT(p.cuts, 100);
  EXPECT_TRUE(p.unreliable);
  EXPECT_FALSE(Build({{0, 4 * kSecond, 25, true, 0}, {60 * kSecond, 4 * kSecond, 25, true, 0}})
                   .Place(kRate)
                   .unreliable);
}

// Times from a damaged header may be anything: the placing never leaves 64
// bits (the sanitizers stop the test if it does), and a jump to the end of
// the clock is a clock step.
TEST(TimingTest, TimesAtTheEndsOfTheClockAreClockSteps) {
  const int64_t ends[] = {INT64_MAX, INT64_MAX - 40'000, INT64_MIN + 1, -(int64_t{1} << 62)};
  for (int64_t end : ends) {
    SCOPED_TRACE(end);
    Timeline t;
    for (int n = 0; n < 50; n++) {
      t.AddVideo(n * 40'000);
      t.AddAudio(n * 40'000, 320);
    }
    for (int n = 0; n < 50; n++) {
      t.AddVideo(end);
      t.AddAudio(end, 320);
    }
    Placement p = t.Place(kRate);
    const std::vector<int64_t> video = p.videoUs.Vector();
    EXPECT_EQ(p.cuts, 1);
    ASSERT_EQ(video.size(), 100u);
    // The second stretch starts one frame step after the first has ended
    // (its last sound, at 2 s), its frames one step apart.
    EXPECT_EQ(video[50], 2 * kSecond + 40'000);
    EXPECT_EQ(video[99], video[50] + 49 * 40'000);
  }
}

// Frames years apart (damaged times) give no frame step of years: each
// jump is a clock step, and the sound between is not made up with years of
// silence.
TEST(TimingTest, FramesYearsApartAreClockStepsNotSilence) {
  constexpr int64_t kYear = 365LL * 24 * 3600 * kSecond;
  Timeline t;
  t.AddVideo(0);
  t.AddAudio(0, 320);
  for (int n = 1; n < 4; n++) t.AddVideo(n * kYear);
  t.AddAudio(3 * kYear, 320);
  Placement p = t.Place(kRate);
  EXPECT_EQ(p.cuts, 3);
  EXPECT_LT(Silence(p), kRate);
}

TEST(TimingTest, JitterWithinTheSlackKeepsTheSoundWhole) {
  Timeline t;
  for (int n = 0; n < 100; n++) {
    t.AddVideo(n * 40'000);
    t.AddAudio(n * 40'000 + (n % 3 == 0 ? 15'000 : -15'000), 320);
  }
  Placement p = t.Place(kRate);
  EXPECT_TRUE(Steady(p, 25));
  // The sound starts on its stamps' line, not at the first stamp alone:
  // 15 ms before the first picture, left out, and no silence under it.
  EXPECT_EQ(Silence(p), 0);
  EXPECT_EQ(Skipped(p), 15 * kRate / 1000);
}

// Timestamps as measurements: a fast audio clock is followed without a
// gap, audio written seconds behind its video is no clock step, a small
// step back is one, and jittering frames are never squeezed.
TEST(TimingTest, TimestampsAreMeasurementsWithNoise) {
  {
    // 8080 samples a second sent as 8000, stamped on arrival, for 10 min.
    Timeline t;
    for (int64_t n = 0; n < 15000; n++) {
      t.AddVideo(n * 40'000);
      t.AddAudio(n * 320 * kSecond / 8080, 320);
    }
    Placement p = t.Place(kRate);
    EXPECT_EQ(p.cuts, 0);
    EXPECT_EQ(Silence(p), 0);
    EXPECT_EQ(Skipped(p), 0);
    int64_t adjusted = 0;
    for (const AudioPiece& a : p.audio) adjusted += a.adjust;
    // About 1 % of the samples left out, the last chunk within a frame
    // step of its time.
    EXPECT_NEAR(static_cast<double>(adjusted), -15000 * 320 / 101.0, 1500);
    int64_t samples = 0;
    for (const AudioPiece& a : p.audio) samples += a.silence + a.take + a.adjust;
    const int64_t lastAt = samples - 320;
    EXPECT_NEAR(static_cast<double>(lastAt * kSecond / kRate),
                static_cast<double>(14999 * 320 * kSecond / 8080), 40'000);
  }
  {
    // The audio written 4 s after the pictures of its time.
    Timeline t;
    std::vector<std::pair<int64_t, bool>> events;
    for (int64_t n = 0; n < 500; n++) events.push_back({n * 40'000, true});
    for (int64_t n = 0; n < 500; n++) events.push_back({n * 40'000 + 4 * kSecond, false});
    std::stable_sort(events.begin(), events.end());
    for (const auto& [order, video] : events) {
      if (video) {
        t.AddVideo(order);
      } else {
        t.AddAudio(order - 4 * kSecond, 320);
      }
    }
    Placement p = t.Place(kRate);
    EXPECT_EQ(p.cuts, 0);
    EXPECT_FALSE(p.unreliable);
    EXPECT_EQ(Silence(p), 0);
    EXPECT_TRUE(Steady(p, 25));
  }
  {
    // The clock set back half a second: cut, the second stretch one step
    // after the first.
    Timeline t;
    for (int64_t n = 0; n < 125; n++) t.AddVideo(n * 40'000);
    for (int64_t n = 0; n < 125; n++) t.AddVideo(4'500'000 + n * 40'000);
    Placement p = t.Place(kRate);
    const std::vector<int64_t> video = p.videoUs.Vector();
    EXPECT_EQ(p.cuts, 1);
    ASSERT_EQ(video.size(), 250u);
    EXPECT_EQ(video[125], 5'000'000);
  }
  {
    // Stamps +-60 ms around 25 fps: every frame shown for 10 ms at least,
    // and away from the ends (the first frame is the MP4's start) nearer
    // the steady rate than the stamps, within a frame step.
    Timeline t;
    for (int64_t n = 0; n < 750; n++) t.AddVideo(n * 40'000 + ((n * 7919) % 121 - 60) * 1000);
    Placement p = t.Place(kRate);
    const std::vector<int64_t> video = p.videoUs.Vector();
    EXPECT_EQ(p.cuts, 0);
    ASSERT_EQ(video.size(), 750u);
    std::vector<int64_t> offsets;
    for (size_t n = 0; n < 750; n++) offsets.push_back(video[n] - static_cast<int64_t>(n) * 40'000);
    std::vector<int64_t> sorted = offsets;
    std::sort(sorted.begin(), sorted.end());
    const int64_t offset = sorted[sorted.size() / 2];
    for (size_t n = 1; n < 750; n++) {
      EXPECT_GE(video[n] - video[n - 1], 10'000) << n;
      if (n >= 12 && n + 12 < 750) {
        EXPECT_NEAR(static_cast<double>(offsets[n] - offset), 0, 40'000) << n;
      }
    }
  }
}

// One picture stamped off the line, then the next back on it, is a bad
// stamp however far off: every picture keeps its place, nothing is cut.
// A line that stays moved is a clock step.
TEST(TimingTest, ALoneStampOffTheLineIsABadStamp) {
  struct Case {
    const char* label;
    int64_t byUs;  // every 100th picture stamped this far from its time
    bool stays;    // and the pictures after it with it
  } cases[] = {
      {"40 ms back", -40'000, false},   {"200 ms back", -200'000, false},
      {"500 ms back", -540'000, false}, {"1 s back", -1'000'000, false},
      {"500 ms ahead", 500'000, false}, {"back 500 ms, staying", -540'000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Timeline t;
    int64_t moved = 0;
    for (int64_t n = 0; n < 1500; n++) {
      const int64_t at = n * 40'000;
      const bool bad = n % 100 == 50;
      if (bad && c.stays) moved += c.byUs;
      t.AddVideo(at + moved + (bad && !c.stays ? c.byUs : 0));
      t.AddAudio(at + moved, 320);
    }
    Placement p = t.Place(kRate);
    const std::vector<int64_t> video = p.videoUs.Vector();
    ASSERT_EQ(video.size(), 1500u);
    if (c.stays) {
      EXPECT_EQ(p.cuts, 15);
      continue;
    }
    EXPECT_EQ(p.cuts, 0);
    EXPECT_EQ(Silence(p), 0);
    EXPECT_EQ(Skipped(p), 0);
    for (size_t n = 0; n < video.size(); n++) {
      EXPECT_EQ(video[n], static_cast<int64_t>(n) * 40'000) << "picture " << n;
    }
  }
}

// Frames stamped with whole seconds are spread over their second; audio
// without times follows the frame it comes after, and a second of it
// missing is silence.
TEST(TimingTest, SpreadsFramesOfOneTimeAndPlacesUntimedAudio) {
  Timeline t;
  const int perSecond[] = {25, 25, 12, 12, 5, 5};
  for (int s = 0; s < 6; s++) {
    for (int f = 0; f < perSecond[s]; f++) {
      t.AddVideo(s * kSecond);
      // The audio of the fourth second is missing.
      if (s != 3) t.AddUntimedAudio(kRate / perSecond[s]);
    }
  }
  Placement p = t.Place(kRate);
  const std::vector<int64_t> video = p.videoUs.Vector();
  ASSERT_EQ(video.size(), 84u);
  EXPECT_EQ(video[1], 40'000);
  EXPECT_EQ(video[51], 2 * kSecond + kSecond / 12);
  EXPECT_EQ(video[75], 4 * kSecond + kSecond / 5);
  // The last second's frames at the step before them.
  EXPECT_EQ(video[83], 5 * kSecond + 4 * kSecond / 5);
  EXPECT_EQ(p.cuts, 0);
  EXPECT_NEAR(static_cast<double>(Silence(p)), kRate, kRate / 50);
  EXPECT_EQ(Skipped(p), 0);
  // The first chunk of the fifth second lands with its frame.
  EXPECT_NEAR(static_cast<double>(PlacedAudioAt(p, 62)), 4.0 * kSecond, 1000);
}

// Audio written in bursts: 20 s at 25 fps, the sound in 40 ms chunks, each
// burst written after the pictures up to its end. Each case's chunks land
// sample after sample from the first frame, with no silence, nothing left
// out and no correction.
TEST(TimingTest, BurstsLandSampleAfterSample) {
  struct Case {
    const char* label;
    int64_t burstUs;
    int64_t lagUs;  // written this much later still
    // How the chunks are stamped: 0 at their time, 1 with their burst's
    // arrival (its end), 2 with their burst's start, 3 not at all.
    int stamps;
  } cases[] = {
      {"stamped at their time, 2.5 s bursts", 2'500'000, 0, 0},
      {"stamped with the burst's arrival, 1 s bursts", 1'000'000, 0, 1},
      {"stamped with the burst's start, 0.2 s bursts", 200'000, 0, 2},
      {"without stamps, 1.5 s bursts", 1'500'000, 0, 3},
      {"without stamps, written 1.5 s late", 40'000, 1'500'000, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Timeline t;
    constexpr int64_t kChunks = 500, kFrames = 500;
    int64_t frame = 0;
    for (int64_t k = 0; k < kChunks; k++) {
      const int64_t at = k * 40'000;
      const int64_t start = at / c.burstUs * c.burstUs;
      const int64_t end = start + c.burstUs;
      if (at == start) {
        for (; frame < kFrames && frame * 40'000 <= end + c.lagUs; frame++)
          t.AddVideo(frame * 40'000);
      }
      if (c.stamps == 3) {
        t.AddUntimedAudio(320);
      } else {
        t.AddAudio(c.stamps == 0 ? at : c.stamps == 1 ? end : start, 320);
      }
    }
    for (; frame < kFrames; frame++) t.AddVideo(frame * 40'000);
    Placement p = t.Place(kRate);
    EXPECT_EQ(p.cuts, 0);
    size_t n = 0;
    for (const AudioPiece& a : p.audio) {
      // Stamped with the arrival, a burst ends at it: the first starts
      // with the first frame.
      EXPECT_EQ(a, (AudioPiece{0, 0, 320, 0})) << "chunk " << n;
      n++;
    }
    EXPECT_EQ(n, static_cast<size_t>(kChunks));
  }
}

// Stamped sound written in bursts after the pictures of its time, the
// chunks of a burst in any order, goes by its stamps: sample after sample
// in the order of the stamps, nothing cut, no silence.
TEST(TimingTest, SoundWrittenOutOfOrderGoesByItsStamps) {
  struct Case {
    const char* label;
    int64_t burst;  // chunks a burst
    // The order a burst's chunks are written in: the k-th written of n.
    int64_t (*order)(int64_t k, int64_t n);
  } cases[] = {
      {"2.5 s bursts in order", 62, [](int64_t k, int64_t) { return k; }},
      {"2.5 s bursts, the second half first", 62,
       [](int64_t k, int64_t n) { return (k + n / 2) % n; }},
      {"4 s bursts, odd chunks first", 100,
       [](int64_t k, int64_t n) { return k < n / 2 ? 2 * k + 1 : 2 * (k - n / 2); }},
      {"4 s bursts, the first chunk last", 100, [](int64_t k, int64_t n) { return (k + 1) % n; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    constexpr int64_t kChunks = 1000;
    Timeline t;
    std::vector<int64_t> written;  // the chunks in file order
    int64_t frame = 0;
    for (int64_t start = 0; start < kChunks; start += c.burst) {
      const int64_t n = std::min(c.burst, kChunks - start);
      for (; frame < start + n; frame++) t.AddVideo(frame * 40'000);
      for (int64_t k = 0; k < n; k++) {
        const int64_t chunk = start + c.order(k, n);
        t.AddAudio(chunk * 40'000, 320);
        written.push_back(chunk);
      }
    }
    Placement p = t.Place(kRate);
    EXPECT_EQ(p.cuts, 0);
    EXPECT_FALSE(p.unreliable);
    for (const AudioPiece& a : p.audio) EXPECT_EQ(a, (AudioPiece{0, 0, 320, 0}));
    // Where each piece's chunk lies in the recorded sound, from the jumps.
    std::vector<int64_t> from;
    AudioPlan::Jumps jumps = p.audio.ReadJumps();
    int64_t jumpAt = -1, jump = 0, next = 0;
    if (!jumps.Next(jumpAt, jump)) jumpAt = -1;
    for (int64_t piece = 0; piece < static_cast<int64_t>(p.audio.size()); piece++) {
      int64_t at = next;
      if (piece == jumpAt) {
        at += jump;
        if (!jumps.Next(jumpAt, jump)) jumpAt = -1;
      }
      from.push_back(at / 320);
      next = at + 320;
    }
    std::vector<int64_t> want(kChunks);
    for (int64_t i = 0; i < kChunks; i++) want[written[i]] = i;
    EXPECT_EQ(from, want);
    EXPECT_EQ(p.audio.InOrder(), c.order(1, 2) == 1);
    EXPECT_EQ(Steady(p, 25), p.audio.InOrder());
  }
}

// Stamps that jitter around the streams' lines: the sound under the first
// picture is the recording's (no silence made up before it, whichever way
// the first stamps jitter), the sound goes in the order written even where
// jittered stamps swap two chunks, and the first picture, the MP4's start,
// is smoothed like the others.
TEST(TimingTest, JitteredStampsStartOnTheirLines) {
  struct Case {
    const char* label;
    int64_t videoUs, audioUs;  // the jitter's reach
    int64_t firstAudioUs;      // the first chunk's own departure
  } cases[] = {
      {"audio +-30 ms, the first chunk 30 ms late", 0, 30'000, 30'000},
      {"audio +-60 ms, the first chunk 60 ms late", 0, 60'000, 60'000},
      {"both +-30 ms, the first frame 30 ms early", 30'000, 30'000, 25'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A spread of departures from -1 to 1, the same for every run.
    auto spread = [](int64_t n) { return static_cast<double>((n * 7919) % 201 - 100) / 100; };
    Timeline t;
    for (int64_t n = 0; n < 750; n++) {
      int64_t v = std::llround(spread(n) * static_cast<double>(c.videoUs));
      if (n == 0 && c.videoUs > 0) v = -c.videoUs;
      int64_t a = std::llround(spread(n + 3) * static_cast<double>(c.audioUs));
      if (n == 0) a = c.firstAudioUs;
      t.AddVideo(n * 40'000 + v);
      t.AddAudio(n * 40'000 + a, 320);
    }
    Placement p = t.Place(kRate);
    EXPECT_EQ(p.cuts, 0);
    EXPECT_EQ(Silence(p), 0);
    EXPECT_TRUE(p.audio.InOrder());
    EXPECT_LE(Skipped(p), ToSamples(c.audioUs + c.videoUs, kRate));
    // The pictures on the line the first one is on: their median offset
    // from it near 0 (the first one's own stamp would put it a jitter off).
    const std::vector<int64_t> video = p.videoUs.Vector();
    ASSERT_EQ(video.size(), 750u);
    std::vector<int64_t> offsets;
    for (size_t n = 0; n < video.size(); n++) {
      offsets.push_back(video[n] - static_cast<int64_t>(n) * 40'000);
    }
    std::nth_element(offsets.begin(), offsets.begin() + 375, offsets.end());
    EXPECT_NEAR(static_cast<double>(offsets[375]), 0, 15'000);
  }
}

// Both streams stamped +-40 ms at 5 fps, 40 ms chunks of sound, with a
// pause of both: every picture within 40 ms of its place on the cut
// timeline. The first one (the MP4's start) is taken from the stream's step
// rather than the slope of the few frames after it, and the stretch after
// the pause starts one step after where both streams' lines end, neither
// side's frames smoothed with the other's.
TEST(TimingTest, JitteredStretchesKeepTheirLinesAtTheirEnds) {
  struct Case {
    const char* label;
    int64_t pauseUs;  // after the first minute; 0: none
    bool leaning;     // the first 13 frames' jitter leans from -30 to +18 ms
  } cases[] = {
      {"a pause of 3 min", 180 * kSecond, false},
      {"the first frames' jitter leaning", 0, true},
      {"both", 180 * kSecond, true},
  };
  constexpr int64_t kStep = 200'000, kStretch = 60 * kSecond;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::mt19937 random(11);
    auto jitter = [&] { return static_cast<int64_t>(random() % 81) * 1000 - 40'000; };
    Timeline t;
    std::vector<int64_t> places;  // of the frames on the cut timeline
    for (int64_t at = 0, chunk = 0, n = 0; at < 2 * kStretch; at += kStep, n++) {
      const int64_t recorded = at < kStretch ? at : at + c.pauseUs;
      // Past a pause, the frame after the sound's end by one step.
      places.push_back(at < kStretch || c.pauseUs == 0 ? at : at + kStep);
      int64_t v = jitter();
      if (c.leaning && n <= 12) v = -30'000 + 4'000 * n + (n % 2 == 0 ? 6'000 : -6'000);
      t.AddVideo(recorded + v);
      for (; chunk * 40'000 < at + kStep; chunk++) {
        const int64_t a = chunk * 40'000;
        t.AddAudio((a < kStretch ? a : a + c.pauseUs) + jitter(), 320);
      }
    }
    Placement p = t.Place(kRate);
    EXPECT_EQ(p.cuts, c.pauseUs > 0 ? 1 : 0);
    const std::vector<int64_t> video = p.videoUs.Vector();
    ASSERT_EQ(video.size(), places.size());
    int64_t worst = 0;
    for (size_t n = 0; n < video.size(); n++) {
      worst = std::max<int64_t>(worst, std::llabs(video[n] - places[n]));
    }
    EXPECT_LE(worst, 40'000);
  }
}

// A day of a recording at 1 frame a second with 40 ms chunks of sound takes
// a few bytes an event however it is stamped: next to nothing at one steady
// step, and under 8 bytes an event where every stamp jitters (a recorder
// that stamps on arrival), both on the timeline and in the placed audio.
TEST(TimingTest, ADayTakesAFewBytesAnEvent) {
  constexpr int64_t kSeconds = 24 * 3600;
  for (bool jitter : {false, true}) {
    SCOPED_TRACE(jitter ? "jittering stamps" : "steady stamps");
    Timeline t;
    uint64_t noise = 1;
    auto wobble = [&](int64_t range) -> int64_t {
      if (!jitter) return 0;
      noise = noise * 6364136223846793005u + 1442695040888963407u;
      return static_cast<int64_t>(noise >> 33) % (2 * range + 1) - range;
    };
    for (int64_t s = 0; s < kSeconds; s++) {
      t.AddVideo(s * kSecond + wobble(15'000));
      for (int64_t c = 0; c < 25; c++) {
        // Chunks a few samples longer or shorter too.
        t.AddAudio(s * kSecond + c * 40'000 + wobble(5'000), 320 + wobble(3));
      }
    }
    const size_t events = t.size();
    ASSERT_EQ(events, static_cast<size_t>(kSeconds * 26));
    EXPECT_LE(t.bytes(), jitter ? 8 * events : events / 4) << t.bytes() / events << " B";
    Placement p = t.Place(kRate);
    EXPECT_EQ(t.bytes(), 0u);
    EXPECT_EQ(p.videoUs.size(), static_cast<size_t>(kSeconds));
    EXPECT_LE(p.videoUs.bytes(), jitter ? 4 * p.videoUs.size() : 64u << 10);
    EXPECT_EQ(p.audio.size(), static_cast<size_t>(kSeconds * 25));
    EXPECT_LE(p.audio.bytes(), jitter ? 8 * p.audio.size() : p.audio.size() / 4);
    EXPECT_EQ(p.cuts, 0);
  }
}

// A day of frames and chunks spans many of the timeline's blocks; a chunk
// longer than the timeline's field for its samples goes in as several, one
// after the other. Placing uses the timeline up.
TEST(TimingTest, PlacesLongTimelinesAndLongChunks) {
  {
    Timeline t;
    constexpr int64_t kFrames = 60'000;
    for (int64_t n = 0; n < kFrames; n++) {
      t.AddVideo(n * 40'000);
      t.AddAudio(n * 40'000, 320);
    }
    Placement p = t.Place(kRate);
    const std::vector<int64_t> video = p.videoUs.Vector();
    EXPECT_EQ(t.size(), 0u);
    ASSERT_EQ(video.size(), static_cast<size_t>(kFrames));
    ASSERT_EQ(p.audio.size(), static_cast<size_t>(kFrames));
    for (int64_t n = 0; n < kFrames; n++) {
      ASSERT_EQ(video[static_cast<size_t>(n)], n * 40'000) << n;
    }
    int64_t n = 0;
    for (const AudioPiece& a : p.audio) {
      ASSERT_EQ(a.silence + a.skip + a.adjust, 0) << n;
      ASSERT_EQ(a.take, 320) << n;
      n++;
    }
    EXPECT_EQ(n, kFrames);
    EXPECT_TRUE(Steady(p, 25));
  }
  {
    // The sound of a week in one chunk, between a frame at its start and
    // one at its end.
    constexpr int64_t kSamples = 7 * 24 * 3600 * int64_t{kRate};
    Timeline t;
    t.AddVideo(0);
    t.AddAudio(0, kSamples);
    t.AddVideo(kSamples / kRate * kSecond);
    ASSERT_GT(t.size(), 3u);
    Placement p = t.Place(kRate);
    const std::vector<int64_t> video = p.videoUs.Vector();
    ASSERT_EQ(video.size(), 2u);
    EXPECT_EQ(video[1], kSamples / kRate * kSecond);
    EXPECT_EQ(p.cuts, 0);
    EXPECT_EQ(p.silenceCut, 0);
    int64_t taken = 0;
    for (const AudioPiece& a : p.audio) {
      EXPECT_EQ(a.silence + a.skip + a.adjust, 0);
      taken += a.take;
    }
    EXPECT_EQ(taken, kSamples);
  }
}

// A gap in the sound longer than its bound: the silence left out is the
// gap's less the bound, counted once however much sound follows.
TEST(TimingTest, SilenceBeyondTheBoundIsCountedOnce) {
  Timeline t;
  constexpr int64_t kGapS = 7 * 3600;
  constexpr int64_t kSoundS = 20;  // 10 s before the gap and 10 s after
  for (int64_t s = 0; s <= kGapS + kSoundS; s++) {
    t.AddVideo(s * kSecond);
    const bool sound = s < kSoundS / 2 || (s >= kGapS + kSoundS / 2 && s < kGapS + kSoundS);
    for (int64_t c = 0; sound && c < 25; c++) t.AddAudio(s * kSecond + c * 40'000, 320);
  }
  Placement p = t.Place(kRate);
  EXPECT_EQ(p.cuts, 0);
  const int64_t bound = kSilenceFactor * kSoundS + kSilenceAllowanceUs / kSecond;
  EXPECT_EQ(p.silenceCut, (kGapS - bound) * kRate);
  EXPECT_EQ(Silence(p), bound * kRate);
  // The sound after the gap goes on from where it went in.
  EXPECT_EQ(PlacedAudioAt(p, 250), (kSoundS / 2 + bound) * kSecond);
  EXPECT_EQ(PlacedAudioAt(p, 499), (kSoundS + bound) * kSecond - 40'000);
}

TEST(TimingTest, PauseRuleAndMedianStep) {
  struct Case {
    std::vector<int64_t> times;
    int64_t median;
  } cases[] = {
      {{}, 0}, {{5}, 0}, {{10, 10, 5}, 0}, {{0, 40, 80, 120, 5000}, 40}, {{0, 40, 30, 70, 110}, 40},
  };
  for (const Case& c : cases) EXPECT_EQ(MedianRisingStep(c.times), c.median);
  // Steps that differ in their low bytes only, in all of them, and in a
  // few: the median is the step a sort puts halfway.
  std::mt19937_64 random(42);
  for (int64_t spread : {int64_t{3}, int64_t{1} << 20, int64_t{1} << 45}) {
    for (size_t n : {2, 3, 4, 101, 1000}) {
      std::vector<int64_t> times = {int64_t{1} << 50};
      std::vector<int64_t> steps;
      for (size_t k = 0; k < n; k++) {
        // Some steps back or none, which do not count.
        const auto step = static_cast<int64_t>(random() % static_cast<uint64_t>(spread)) -
                          (k % 7 == 3 ? spread : 0) + (k % 5 == 0 ? 40'000 : 0);
        times.push_back(times.back() + step);
        if (step > 0) steps.push_back(step);
      }
      std::sort(steps.begin(), steps.end());
      const int64_t median = steps.empty() ? 0 : steps[steps.size() / 2];
      EXPECT_EQ(MedianRisingStep(times), median) << spread << " " << n;
    }
  }
  EXPECT_TRUE(IsPause(320, 40));
  EXPECT_FALSE(IsPause(319, 40));
}

// The cut timeline's pauses: more than kPauseFactor usual steps, the usual
// step taken between a quarter second and a second.
TEST(TimingTest, CutTimelineTakesPausesByItsBoundedStep) {
  struct Case {
    const char* label;
    int64_t stepUs;  // of the frames around the gap
    int64_t gapUs;
    int cuts;
  } cases[] = {
      {"25 fps, 2 s", 40'000, 2 * kSecond, 0},
      {"25 fps, just over 2 s", 40'000, 2 * kSecond + 1, 1},
      {"2 fps, 4 s", 500'000, 4 * kSecond, 0},
      {"2 fps, just over 4 s", 500'000, 4 * kSecond + 1, 1},
      {"a frame a second, 8 s", kSecond, 8 * kSecond, 0},
      {"a frame every 3 s, just over 8 s", 3 * kSecond, 8 * kSecond + 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Timeline t;
    int64_t at = 0;
    for (int n = 0; n < 40; n++, at += c.stepUs) t.AddVideo(at);
    at += c.gapUs - c.stepUs;
    for (int n = 0; n < 40; n++, at += c.stepUs) t.AddVideo(at);
    EXPECT_EQ(t.Place(kRate).cuts, c.cuts);
  }
}

// Frames placed further apart than the media library takes, with no pause
// to cut (a frame every 7.9 s for thirteen days): the single-rate output.
TEST(TimingTest, PlacementLongerThanTheLibraryTakesIsUnreliable) {
  for (int64_t frames : {139'000, 140'000}) {
    Timeline t;
    for (int64_t n = 0; n < frames; n++) t.AddVideo(n * 7'900'000);
    Placement p = t.Place(kRate);
    const bool longer = (frames - 1) * 7'900'000 > kMaxPlacedUs;
    EXPECT_EQ(longer, frames == 140'000);
    EXPECT_EQ(p.cuts, 0) << frames;
    EXPECT_EQ(p.unreliable, longer) << frames;
  }
}

}  // namespace
}  // namespace converter::internal
