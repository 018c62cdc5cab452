#include "converter/audio_placer.h"

#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace converter::internal {
namespace {

constexpr int kRate = 8000;
constexpr int64_t kChunk = 320;  // 40 ms

// A chunk as the table gives it: where its stamp puts it, and whether a cut
// lies before it. Chunks are of kChunk samples.
struct In {
  int64_t at;
  bool measured = true;
  bool cut = false;
};

// Chunks k = from .. to - 1 at k * kChunk + offset.
std::vector<In> Steady(int64_t from, int64_t to, int64_t offset = 0, bool measured = true) {
  std::vector<In> out;
  for (int64_t k = from; k < to; k++) out.push_back({k * kChunk + offset, measured});
  return out;
}
std::vector<In> Join(std::initializer_list<std::vector<In>> parts) {
  std::vector<In> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Chunk stamps in, placed pieces out: each chunk taken whole, but for the
// pieces the case names by their chunk's index.
TEST(AudioPlacerTest, PlacesChunksByTheirStamps) {
  const AudioPiece kNone = {0, 320, 0, 0};  // left out whole
  struct Case {
    const char* label;
    std::vector<In> chunks;
    std::map<size_t, AudioPiece> pieces;
    int64_t sound = 0;  // 0: the chunks' own
    int64_t silenceCut = 0;
  } cases[] = {
      {"together with the picture", Steady(0, 50), {}},
      {"starting 100 ms after the picture", Steady(0, 50, 800), {{0, {800, 0, 320, 0}}}},
      {"starting 60 ms before the picture",
       Steady(0, 50, -480),
       {{0, kNone}, {1, {0, 160, 160, 0}}}},
      {"all before the picture", Steady(0, 3, -4000), {{0, kNone}, {1, kNone}, {2, kNone}}},
      {"stamps jittering within the slack",
       {{0}, {320 + 300}, {640 - 300}, {960 + 320}, {1280}, {1600 - 320}},
       {}},
      {"100 ms ahead for half a second, then back",
       Join({Steady(0, 10), Steady(10, 23, 800), Steady(23, 40)}),
       {}},
      {"100 ms ahead for a second: a gap once it has lasted",
       Join({Steady(0, 10), Steady(10, 40, 800)}),
       {{35, {800, 0, 320, 0}}}},
      {"2 s ahead at once: a gap at once",
       Join({Steady(0, 5), Steady(5, 10, 16000)}),
       {{5, {16000, 0, 320, 0}}}},
      {"1.2 s back at once: the overlap left out", Join({Steady(0, 30), Steady(30, 70, -9600)}),
       [&] {
         std::map<size_t, AudioPiece> m;
         for (size_t k = 30; k < 60; k++) m[k] = kNone;
         return m;
       }()},
      {"half a second ahead after a cut: placed at once",
       Join({Steady(0, 5), {{5 * 320 + 4000, true, true}}, Steady(6, 10, 4000)}),
       {{5, {4000, 0, 320, 0}}}},
      {"chunks without stamps follow the one before",
       {{0}, {5000, false}, {-3000, false}, {960}},
       {}},
      // The bound: 40 times the 4 chunks' sound plus a minute, 531200
      // samples; then the sound goes on from where it went in, and a later
      // gap is counted once.
      {"gaps beyond the silence bound",
       {{0}, {320}, {640 + 600000}, {960 + 600000}, {1280 + 600000 + 16000}},
       {{2, {531200, 0, 320, 0}}, {4, {0, 0, 320, 0}}},
       4 * 320,
       68800 + 16000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AudioPlacer placer(kRate,
                       c.sound > 0 ? c.sound : static_cast<int64_t>(c.chunks.size()) * kChunk);
    for (size_t k = 0; k < c.chunks.size(); k++) {
      if (c.chunks[k].cut) placer.Cut();
      const AudioPiece piece = placer.Place({c.chunks[k].at, kChunk, c.chunks[k].measured});
      auto named = c.pieces.find(k);
      const AudioPiece want = named != c.pieces.end() ? named->second : AudioPiece{0, 0, 320, 0};
      EXPECT_EQ(piece, want) << "chunk " << k << ": silence " << piece.silence << ", skip "
                             << piece.skip << ", take " << piece.take << ", adjust "
                             << piece.adjust;
    }
    EXPECT_EQ(placer.silenceCut(), c.silenceCut);
    EXPECT_EQ(placer.started(), c.pieces.size() < c.chunks.size());
  }
}

// A departure beyond the slack that lasts a second becomes a gap, whatever
// the drift makes of it meanwhile: the sound lands where its stamps say.
TEST(AudioPlacerTest, ALastingDepartureEndsWhereTheStampsSay) {
  AudioPlacer placer(kRate, 100 * kChunk);
  int64_t placed = 0, silences = 0;
  for (int64_t k = 0; k < 100; k++) {
    const int64_t at = k * kChunk + (k >= 40 ? 800 : 0);
    const AudioPiece p = placer.Place({at, kChunk, true});
    silences += p.silence > 0;
    placed += p.silence;
    if (k == 99) {
      EXPECT_LE(std::llabs(at - placed), kChunk) << "placed at " << placed;
    }
    placed += p.take + p.adjust;
  }
  EXPECT_EQ(silences, 1);
}

// An audio clock that runs slow or fast against its stamps is followed by
// single samples repeated or left out, one in kDriftRate at most: no
// silence, nothing skipped, and the sound stays within a bound of its time
// (40 ms for chunks each stamped, for an hour, short chunks or long).
TEST(AudioPlacerTest, FollowsADriftingClockSampleBySample) {
  struct Case {
    const char* label;
    double clock;  // the audio clock's rate against the stamps
    // Measured at the frames it is written after, this far apart: the
    // first chunk after each frame at the frame's time, the others
    // following; 1: every chunk at its time.
    int64_t grid;
    int64_t chunk = kChunk;  // samples a chunk
    int64_t minutes = 10;
    int64_t boundUs = 60'000;  // from its time, after the first 10 s
  } cases[] = {
      {"1 % slow", 0.99, 1},
      {"1 % fast", 1.01, 1},
      {"1 % slow, measured at the frame before it", 0.99, 320},
      {"1 % slow, measured at the frame before it at 5 fps", 0.99, 1600},
      {"1 % fast, measured at the frame before it", 1.01, 320},
      {"1 % slow, 120 ms chunks, an hour", 0.99, 1, 960, 60, 40'000},
      {"1 % slow, an hour", 0.99, 1, kChunk, 60, 40'000},
      {"2.5 % slow, 120 ms chunks", 0.975, 1, 960, 10, 40'000},
      {"2.5 % fast, 80 ms chunks", 1.025, 1, 640, 10, 40'000},
      {"3 % slow, near the most followed", 0.97, 1, kChunk, 10, 60'000},
      // Measured at its frames only, it is followed as soon: its reference
      // is the departure over the first second of sound, measured or not.
      {"2.5 % slow, measured at the frame before it at 5 fps", 0.975, 1600, kChunk, 10, 45'000},
      {"2.5 % fast, measured at the frame before it at 5 fps", 1.025, 1600, kChunk, 10, 45'000},
      {"1.6 % slow, measured at the frame before it, an hour", 0.984, 320, kChunk, 60, 45'000},
      {"5 % slow", 0.95, 1, kChunk, 10, 40'000},
      {"5 % fast", 1.05, 1, kChunk, 10, 40'000},
      {"5 % slow, measured at the frame before it at 5 fps", 0.95, 1600, kChunk, 10, 40'000},
      {"5 % fast, measured at the frame before it at 5 fps", 1.05, 1600, kChunk, 10, 40'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const int64_t chunks = c.minutes * 60 * kRate / c.chunk;
    AudioPlacer placer(kRate, chunks * c.chunk);
    int64_t placed = 0, worst = 0, adjusted = 0;
    for (int64_t k = 0; k < chunks; k++) {
      const auto truth =
          static_cast<int64_t>(std::llround(static_cast<double>(k * c.chunk) / c.clock));
      const int64_t before = std::llround(static_cast<double>((k - 1) * c.chunk) / c.clock);
      const bool measured = k == 0 || truth / c.grid != before / c.grid;
      const AudioPiece p =
          placer.Place({measured ? truth / c.grid * c.grid : placed, c.chunk, measured});
      ASSERT_EQ(p.silence, 0) << "chunk " << k;
      ASSERT_EQ(p.skip, 0) << "chunk " << k;
      // One in kDriftRate at most; a clock further off at its own rate, and
      // one in kDriftRate more at most to catch up.
      const double rate = std::fabs(1 / c.clock - 1);
      const int64_t most =
          p.take / kDriftRate + (rate > 1.0 / kDriftRate ? std::llround(p.take * rate * 1.25) : 0);
      ASSERT_LE(std::abs(p.adjust), most) << "chunk " << k;
      ASSERT_GE(p.adjust * (c.clock < 1 ? 1 : -1), 0) << "chunk " << k;
      if (k * c.chunk > 10 * kRate) worst = std::max<int64_t>(worst, std::llabs(truth - placed));
      adjusted += std::abs(p.adjust);
      placed += p.take + p.adjust;
    }
    EXPECT_LE(worst, ToSamples(c.boundUs, kRate)) << "samples from its time";
    EXPECT_GT(adjusted, chunks * c.chunk * std::fabs(1 - c.clock) * 0.9);
  }
}

// A chunk of no samples stands for no time: the drift goes on being
// followed through it.
TEST(AudioPlacerTest, AnEmptyChunkLeavesTheDriftFollowed) {
  constexpr double kClock = 0.95;
  const int64_t chunks = 2 * 60 * kRate / kChunk;
  AudioPlacer placer(kRate, chunks * kChunk);
  int64_t placed = 0, worst = 0;
  for (int64_t k = 0; k < chunks; k++) {
    const auto truth = std::llround(static_cast<double>(k * kChunk) / kClock);
    if (k == 500) placer.Place({truth, 0, true});
    const AudioPiece p = placer.Place({truth, kChunk, true});
    ASSERT_EQ(p.silence, 0) << "chunk " << k;
    if (k * kChunk > 10 * kRate) worst = std::max<int64_t>(worst, std::llabs(truth - placed));
    placed += p.take + p.adjust;
  }
  EXPECT_LE(worst, ToSamples(40'000, kRate)) << "samples from its time";
}

}  // namespace
}  // namespace converter::internal
