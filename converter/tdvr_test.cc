#include <signal.h>
#include <sys/resource.h>

#include <cmath>
#include <functional>
#include <random>

#include "converter/converter.h"
#include "converter/engine_test_support.h"
#include "converter/readers.h"
#include "converter/testing/by_path.h"

namespace converter::testing {
namespace {

using TDVRTest = EngineTest;

// An audio packet whose length field says length, with the payload given
// (which may be shorter or longer than the field implies).
Bytes audioPacket(size_t length, const Bytes& payload) {
  Bytes out = {0, 0, 1, 0xC0};
  PutBE(out, length, 2);
  out.insert(out.end(), {0x81, 0x80, 0x07, 0x21, 0, 1, 0, 1, 0xFF, 0xFF});
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes audioPacket(const Bytes& payload) { return audioPacket(payload.size() + 10, payload); }

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
  // No start code can hide in it.
  for (auto& x : b)
    if (x < 2) x = 2;
  return b;
}

TEST_F(TDVRTest, ExtractsAudioAndHandsOverTheRecordingAsWalked) {
  struct Case {
    const char* label;
    Codec codec;
    Law law;
    bool streamMap;
    const char* audioCodec;
  } cases[] = {
      {"H.264 with A-law", Codec::H264, Law::ALaw, true, "1"},
      {"H.265 with mu-law", Codec::H265, Law::MuLaw, true, "0"},
      {"A-law without a stream map", Codec::H264, Law::ALaw, false, "1"},
      {"mu-law without a stream map", Codec::H264, Law::MuLaw, false, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto media = LoadMedia(c.codec, c.law, 2);
    ASSERT_TRUE(media.ok()) << media.error().Message();
    const Bytes recording = MakeTDVR(*media, {.streamMap = c.streamMap});
    std::string input = Write("rec.mp4", recording);
    ASSERT_EQ(DetectFormat(input), Format::TDVR);
    base::Error err = Convert(input, Path("out/rec.mp4"), {"4:3", false});
    ASSERT_FALSE(err) << err.Message();
    auto call = TakeCall();
    ASSERT_TRUE(call);
    // The walked extent of the recording: all of it. A library that takes
    // files only gets a copy of it.
    EXPECT_EQ(call->video, recording);
    EXPECT_EQ(call->args["videoCodec"], "0");
    EXPECT_EQ(call->args["fps"], "25");
    EXPECT_EQ(call->audio, media->audio);
    EXPECT_EQ(call->args["audioCodec"], c.audioCodec);
    EXPECT_EQ(call->args["sampleRate"], "8000");
    EXPECT_EQ(call->args["channels"], "1");
    EXPECT_EQ(call->args["aspect"], "4:3");
    EXPECT_NE(call->args["audio"].find("/tmp/kmconverter-td-"), std::string::npos);
    EXPECT_TRUE(call->args["audio"].ends_with("/audio.alaw"));
  }
}

// Where each video PES packet of a program stream starts.
std::vector<size_t> videoPackets(const Bytes& ps) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 4 <= ps.size(); i++) {
    if (ps[i] == 0 && ps[i + 1] == 0 && ps[i + 2] == 1 && ps[i + 3] == 0xE0) at.push_back(i);
  }
  return at;
}

// A recording that ends inside a picture goes to the library without that
// picture; one that ends elsewhere goes as it stands.
TEST_F(TDVRTest, RecordingCutInsideAPictureGoesWithoutIt) {
  auto media = LoadMedia(Codec::H264, Law::ALaw, 2);
  ASSERT_TRUE(media.ok()) << media.error().Message();
  // The last picture spans seven PES packets, more than the first part of
  // the file's end that is looked at: a filler unit makes it long.
  Bytes& big = media->frames.back().data;
  big.insert(big.end(), {0, 0, 1, 0x0C});
  big.insert(big.end(), 400000, 0xFF);
  big.push_back(0x80);
  const Bytes whole = MakeTDVR(*media);
  const std::vector<size_t> video = videoPackets(whole);
  ASSERT_GE(video.size(), 8u);
  const size_t last = video.back(), secondLast = video[video.size() - 2];
  const size_t lastPicture = video[video.size() - 7];  // its first packet
  const size_t pictureBefore = video[video.size() - 8];
  struct Case {
    const char* label;
    size_t cut;
    size_t want;  // the length handed over; 0: the whole recording
  } cases[] = {
      {"inside the last packet's payload", last + 1000, lastPicture},
      {"inside the second packet of seven", video[video.size() - 6] + 30000, lastPicture},
      {"inside the first packet", lastPicture + 30000, lastPicture},
      {"inside the last packet's header", last + 10, lastPicture},
      // Without its PTS the packet may continue the picture before.
      {"inside the first packet's header", lastPicture + 10, pictureBefore},
      {"inside the picture before's packet", pictureBefore + 20, pictureBefore},
      {"right after a whole packet",
       secondLast + 6 + (whole[secondLast + 4] << 8 | whole[secondLast + 5]), 0},
      {"inside the audio after the last picture", whole.size() - 30, 0},
      {"whole", whole.size(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Bytes data(whole.begin(), whole.begin() + c.cut);
    std::string input = Write("rec.mp4", data);
    base::Error err = Convert(input, Path("out.mp4"), {});
    ASSERT_FALSE(err) << err.Message();
    auto call = TakeCall();
    ASSERT_TRUE(call);
    if (c.want == 0) {
      EXPECT_EQ(call->video, data);
    } else {
      EXPECT_EQ(call->video.size(), c.want);
      EXPECT_TRUE(std::equal(call->video.begin(), call->video.end(), data.begin()));
    }
  }
}

// A camera without a microphone: its video goes to the library alone. A
// recording that cannot be read, or holds neither audio nor video, still
// fails.
TEST_F(TDVRTest, RecordingWithoutAudioConvertsItsVideoAlone) {
  Bytes head = PSPack(0);
  Bytes video = PESPacket(0xE0, 0, pattern(500, 3));
  struct Case {
    const char* label;
    Bytes data;
  } cases[] = {
      {"no audio packets", Concat({head, video})},
      {"only empty audio packets",
       Concat({head, video, audioPacket({}), audioPacket(4, {}), head})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string input = Write("rec.mp4", c.data);
    base::Error err = testing::tdvrConvert(input, {.output = Path("o.mp4")});
    ASSERT_FALSE(err) << err.Message();
    auto call = TakeCall();
    ASSERT_TRUE(call);
    EXPECT_EQ(call->video, c.data);
    EXPECT_EQ(call->args["audio"], "(null)");
    EXPECT_EQ(call->args["audioCodec"], "-1");
  }
  // Neither audio nor video: nothing to convert.
  for (const Bytes& data : {head, Concat({head, audioPacket({}), head})}) {
    EXPECT_EQ(testing::tdvrConvert(Write("rec.mp4", data), {.output = Path("o.mp4")}).Message(),
              "raw G.711 audio not found");
  }
  // One that cannot be read says why.
  EXPECT_EQ(testing::tdvrConvert(Path("missing.mp4"), {.output = Path("o.mp4")}).Message(),
            "open " + Path("missing.mp4") + ": No such file or directory");
  EXPECT_FALSE(TakeCall());
}

// A temporary folder that cannot take the audio is the system's fault, and
// its error says so; only a recording without audio is "not found".
TEST_F(TDVRTest, AudioFileThatCannotBeWrittenGivesTheSystemError) {
  Bytes data = Concat({PSPack(0), audioPacket(pattern(3000, 4))});
  std::string input = Write("rec.mp4", data);
  auto n = testing::extractMPEGPSAudio(input, "/dev/full");
  EXPECT_EQ(n.error().Message(), "write /dev/full: No space left on device");

  // Files may grow to 1 KiB only, for the length of one conversion.
  auto media = LoadMedia(Codec::H264, Law::ALaw, 2);
  ASSERT_TRUE(media.ok());
  input = Write("rec.mp4", MakeTDVR(*media));
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = 1024;
  auto oldSignal = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  base::Error err = testing::tdvrConvert(input, {.output = Path("o.mp4")});
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldSignal);
  EXPECT_TRUE(err.Message().starts_with("write " + Path("tmp/kmconverter-td-")));
  EXPECT_TRUE(err.Message().ends_with("/audio.alaw: File too large")) << err.Message();
  EXPECT_FALSE(TakeCall());
}

// Audio packets that straddle the 1 MiB read boundary are written once, whole,
// whatever their length; one that runs past the end of the file gives what
// exists.
TEST_F(TDVRTest, ExtractionAcrossReadsAndAtTheEnd) {
  const size_t boundary = 1 << 20;
  const Bytes small = pattern(320, 7);
  const Bytes longest = pattern(65535 - 10, 9);
  struct Case {
    const char* label;
    Bytes payload;
    size_t before;  // packet bytes before the boundary
  } cases[] = {
      {"start code split", small, 2},
      {"length split", small, 5},
      {"payload split", small, 200},
      {"longest packet, one byte short", longest, 65540},
      {"longest packet, start code split far back", longest, 65539},
      {"longest packet, middle", longest, 30000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Bytes first = audioPacket(pattern(100, 1));
    Bytes gap = pattern(boundary - c.before - first.size(), 5);
    Bytes last = audioPacket(pattern(50, 2));
    Bytes data = Concat({first, gap, audioPacket(c.payload), gap, last});
    auto n = testing::extractMPEGPSAudio(Write("rec.mp4", data), Path("audio"));
    ASSERT_TRUE(n.ok()) << n.error().Message();
    auto audio = ReadFile(Path("audio"));
    ASSERT_TRUE(audio.ok());
    Bytes want = Concat({pattern(100, 1), c.payload, pattern(50, 2)});
    EXPECT_EQ(*n, static_cast<int64_t>(want.size()));
    EXPECT_EQ(*audio, want);
  }
  // Cut by the end of the file: the payload bytes that exist, and none of a
  // packet cut inside its header.
  Bytes data = Concat({audioPacket(pattern(10, 1)), audioPacket(300, pattern(40, 2))});
  auto n = testing::extractMPEGPSAudio(Write("rec.mp4", data), Path("audio"));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*ReadFile(Path("audio")), Concat({pattern(10, 1), pattern(40, 2)}));
  data = Concat({audioPacket(pattern(10, 1)), Bytes{0, 0, 1, 0xC0, 0x01, 0x00, 0x81, 0x80}});
  n = testing::extractMPEGPSAudio(Write("rec.mp4", data), Path("audio"));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 10);
}

// The clock's 33 bits run over while the recording goes on: no cut, one
// steady rate. Pictures from the end of what is handed over on are left
// out. Steady, so that the library reads the stream's own times, only
// where that places every picture and holds the last to the sound's end.
TEST_F(TDVRTest, TheLibrarysOwnReadingOnlyWhereItPlacesEveryPicture) {
  // The sound up to audioEnd; picture back stamped a step before the one
  // ahead of it.
  auto times = [](uint64_t audioEnd, int back) {
    internal::PsTimes t;
    const int64_t wrap = int64_t{1} << 33;
    for (int k = 0; k < 100; k++) {
      int64_t pts = (wrap - 50 * 3600 + (k == back ? k - 2 : k) * 3600) % wrap;
      auto at = static_cast<uint64_t>(k) * 1000;
      t.pictures.Add({at, pts});
      if (at < audioEnd) t.audio.Add({at + 500, pts, 320});
    }
    return t;
  };
  struct Case {
    const char* label;
    uint64_t videoEnd, audioEnd;
    size_t pictures;
    int back = -1;
    // The library's own reading would end the picture before the sound, or
    // take the picture stamped back for a restart of the clock.
    bool steady = true;
  } cases[] = {
      {"whole", UINT64_MAX, UINT64_MAX, 100},
      {"cut", 60 * 1000, 60 * 1000, 60},
      {"cut, the sound going on 1.6 s", 60 * 1000, UINT64_MAX, 60, -1, false},
      {"a picture stamped a step before the one ahead", UINT64_MAX, UINT64_MAX, 100, 50, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    internal::TdvrPlacement p = internal::tdvrPlacement(times(c.audioEnd, c.back), c.videoEnd);
    EXPECT_EQ(p.steady, c.steady);
    EXPECT_EQ(p.placement.cuts, 0);
    const std::vector<int64_t> video = p.placement.videoUs.Vector();
    ASSERT_EQ(video.size(), c.pictures);
    EXPECT_EQ(video.back(), static_cast<int64_t>(c.pictures - 1) * 40000);
  }
}

using Picture = internal::PsTimes::Picture;
using AudioRun = internal::PsTimes::AudioRun;

std::vector<Picture> pictures(internal::PsTimes::Pictures::Reader r) {
  std::vector<Picture> out;
  for (Picture p; r.Next(p);) out.push_back(p);
  return out;
}

std::vector<AudioRun> runs(internal::PsTimes::AudioRuns::Reader r) {
  std::vector<AudioRun> out;
  for (AudioRun run; r.Next(run);) out.push_back(run);
  return out;
}

// The times come back as they were added, read or consumed (which gives
// their memory back); a day's steady stream holds a few bytes a picture
// and run.
TEST_F(TDVRTest, TimesComeBackAsTheyWereAdded) {
  const int64_t wrap = int64_t{1} << 33;
  const uint64_t far = uint64_t{1} << 40;
  struct Case {
    const char* label;
    std::vector<Picture> pictures;
    std::vector<AudioRun> runs;
  } cases[] = {
      {"steady",
       {{100, 3600}, {900, 7200}, {1500, 10800}, {2600, 14400}},
       {{500, 3600, 320}, {1200, 7200, 320}, {2000, 10800, 320}}},
      {"without a PTS of their own",
       {{14, 0, false}, {300, 0, false}, {700, 9000}, {800, 9000, false}, {950, 12600}},
       {{20, std::nullopt, 320}, {310, 0, 640}, {750, std::nullopt, 1}, {900, 9000, 320}}},
      {"jumps, steps back and the clock's wrap",
       {{0, wrap - 3600}, {10, wrap - 1}, {20, 5}, {30, 1}, {far, wrap - 1}},
       {{5, wrap - 1, 65525}, {6, 0, 320}, {far, 7, 320}, {far + 1, wrap - 3600, 320}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    internal::PsTimes t;
    for (const Picture& p : c.pictures) t.pictures.Add(p);
    for (const AudioRun& run : c.runs) t.audio.Add(run);
    EXPECT_EQ(pictures(t.pictures.Read()), c.pictures);
    EXPECT_EQ(runs(t.audio.Read()), c.runs);
    EXPECT_EQ(pictures(t.pictures.Consume()), c.pictures);
    EXPECT_EQ(runs(t.audio.Consume()), c.runs);
    EXPECT_TRUE(t.pictures.empty() && t.audio.empty());
    EXPECT_EQ(t.pictures.bytes() + t.audio.bytes(), 0u);
  }

  // A day at 25 frames a second, every audio packet a run of its own, the
  // pictures' sizes jittering.
  internal::PsTimes day;
  std::mt19937 random(7);
  uint64_t at = 0;
  const int64_t n = 24 * 3600 * 25;
  for (int64_t k = 0; k < n; k++) {
    at += 200 + random() % 1000;
    day.pictures.Add({at, k * 3600 % wrap});
    day.audio.Add({at + 150, k * 3600 % wrap, 320});
  }
  EXPECT_EQ(day.pictures.count(), n);
  EXPECT_LE(day.pictures.bytes(), 4 * static_cast<size_t>(n));
  EXPECT_LE(day.audio.bytes(), 4 * static_cast<size_t>(n));
}

// A program stream built packet by packet, and the times that its walk
// notes.
struct TimedStream {
  Bytes data = PSPack(0);
  std::vector<Picture> pictures;
  std::vector<AudioRun> runs;

  // A picture of one video packet.
  void Video(int64_t pts) { VideoPacket(pts, false, Picture{0, pts}); }
  // A video packet with a PTS or none, whose payload begins an access unit
  // (with a delimiter) or goes on with one; and the picture it starts, if
  // any, as the walk notes it (its offset filled in here).
  void VideoPacket(std::optional<int64_t> pts, bool delimiter, std::optional<Picture> starts) {
    if (starts) pictures.push_back({data.size(), starts->pts, starts->timed});
    Bytes payload = pattern(200, 3);
    if (delimiter) payload.insert(payload.begin(), {0, 0, 0, 1, 0x09, 0xF0});
    if (pts) {
      append(PESPacket(0xE0, static_cast<uint64_t>(*pts), payload));
      return;
    }
    Bytes packet = {0, 0, 1, 0xE0};
    PutBE(packet, 3 + payload.size(), 2);
    packet.insert(packet.end(), {0x81, 0x00, 0x00});
    append(packet);
    append(payload);
  }
  // An audio packet of n bytes that starts a run or extends the last one.
  void Audio(std::optional<int64_t> pts, size_t n, bool starts) {
    if (starts) {
      runs.push_back({data.size(), pts, static_cast<int64_t>(n)});
    } else {
      runs.back().bytes += static_cast<int64_t>(n);
    }
    if (pts) {
      append(PESPacket(0xC0, static_cast<uint64_t>(*pts), pattern(n, 9)));
      return;
    }
    Bytes packet = {0, 0, 1, 0xC0};
    PutBE(packet, 10 + n, 2);
    packet.insert(packet.end(), {0x81, 0x00, 0x07});
    packet.insert(packet.end(), 7, 0xFF);
    append(packet);
    append(pattern(n, 9));
  }
  // Padding packets (stream 0xBE) up to offset.
  void PadTo(size_t offset) {
    while (data.size() < offset) {
      size_t n = std::min<size_t>(offset - data.size(), 6 + 65535);
      if (size_t after = offset - data.size() - n; after > 0 && after < 6) n -= 6;
      Bytes packet = {0, 0, 1, 0xBE};
      PutBE(packet, n - 6, 2);
      packet.resize(n, 0xFF);
      append(packet);
    }
  }
  void append(const Bytes& b) { data.insert(data.end(), b.begin(), b.end()); }
};

// The walk notes the pictures and the runs of audio in file order. It
// notes the video up to the end of what it has read, ahead of the audio
// there: a picture splits a run only where it lies between two of its
// packets, also across the walk's reads (of which 1 MiB is a multiple) and
// after long stretches of one stream.
TEST_F(TDVRTest, TimesOfTheWalk) {
  const size_t read = 1 << 20;
  struct Case {
    const char* label;
    std::function<void(TimedStream&)> build;
  } cases[] = {
      {"pictures without a PTS of their own",
       [](TimedStream& s) {
         s.VideoPacket(std::nullopt, true, Picture{0, 0, false});
         s.VideoPacket(3600, false, Picture{0, 3600});
         s.VideoPacket(std::nullopt, false, std::nullopt);  // goes on with the picture
         s.VideoPacket(std::nullopt, true, Picture{0, 3600, false});
         s.VideoPacket(3600, true, Picture{0, 3600});
         s.VideoPacket(3600, false, std::nullopt);
         s.VideoPacket(7200, false, Picture{0, 7200});
       }},
      {"sample after sample",
       [](TimedStream& s) {
         s.Audio(0, 320, true);
         s.Audio(3600, 320, false);
         s.Audio(std::nullopt, 320, false);  // without a PTS
         s.Audio(9000, 320, true);           // 1800 ticks early
         s.Audio(12600 + 90, 320, false);    // within a millisecond
       }},
      {"pictures between and after",
       [](TimedStream& s) {
         s.Audio(0, 320, true);
         s.Video(0);
         s.Audio(3600, 320, true);
         s.Audio(7200, 320, false);
         s.Video(3600);
         s.Video(7200);
         s.Audio(std::nullopt, 320, true);
       }},
      {"across reads",
       [read](TimedStream& s) {
         s.Audio(0, 320, true);
         s.PadTo(read - 10);
         s.Video(0);  // its header in two reads
         s.Audio(3600, 320, true);
         s.PadTo(2 * read - 300);
         s.Video(3600);
         s.Audio(7200, 320, true);  // its payload in two reads
         s.Audio(10800, 320, false);
       }},
      {"long stretches of one stream",
       [read](TimedStream& s) {
         for (int k = 0; k < 5000; k++) s.Video(k * 3600);
         s.Audio(0, 320, true);
         s.Audio(3600, 320, false);
         for (int k = 0; k < 5000; k++) s.Video((5000 + k) * 3600);
         s.Audio(7200, 320, true);
         s.PadTo(s.data.size() + 3 * read);
         s.Audio(10800, 320, false);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TimedStream s;
    c.build(s);
    auto t = testing::tdvrTimes(Write("rec.mp4", s.data));
    ASSERT_TRUE(t.ok()) << t.error().Message();
    EXPECT_EQ(pictures(t->pictures.Read()), s.pictures);
    EXPECT_EQ(runs(t->audio.Read()), s.runs);
  }
}

// Too little audio to judge as sound (these payloads hold under 20 ms) is
// judged by the first payload's bytes.
TEST_F(TDVRTest, G711GuessFromTheFirstPayloadOfShortAudio) {
  Bytes head = PSPack(0);
  auto with = [](std::initializer_list<std::pair<uint8_t, size_t>> counts) {
    Bytes b;
    for (auto [value, n] : counts) b.insert(b.end(), n, value);
    return b;
  };
  struct Case {
    const char* label;
    Bytes data;
    const char* want;
  } cases[] = {
      {"all 0xFF", Concat({head, audioPacket(Bytes(100, 0xFF))}), "pcm_mulaw"},
      {"all 0xD5", Concat({head, audioPacket(Bytes(100, 0xD5))}), "pcm_alaw"},
      {"all 0x55", Concat({head, audioPacket(Bytes(100, 0x55))}), "pcm_alaw"},
      {"more high bytes than mid", Concat({head, audioPacket(with({{0xF1, 3}, {0xD2, 2}}))}),
       "pcm_mulaw"},
      {"ties keep A-law", Concat({head, audioPacket(with({{0xFF, 2}, {0xD5, 1}, {0xD0, 1}}))}),
       "pcm_alaw"},
      {"0xFF beyond twice 0xD5",
       Concat({head, audioPacket(with({{0xFF, 3}, {0xD5, 1}, {0xD0, 2}}))}), "pcm_mulaw"},
      {"empty packet passed over", Concat({head, audioPacket({}), audioPacket(Bytes(10, 0xFF))}),
       "pcm_mulaw"},
      {"only the first payload counts",
       Concat({head, audioPacket(Bytes(10, 0xD5)), audioPacket(Bytes(99, 0xFF))}), "pcm_alaw"},
      {"payload cut by the end of the file", Concat({head, audioPacket(200, Bytes(5, 0xFF))}),
       "pcm_mulaw"},
      {"no audio", Concat({head, PESPacket(0xE0, 0, Bytes(100, 0xFF))}), "pcm_alaw"},
      {"first audio beyond 4 MiB",
       Concat({head, pattern(4 << 20, 3), audioPacket(Bytes(10, 0xFF))}), "pcm_alaw"},
      {"first audio just inside 4 MiB",
       Concat({head, pattern((4 << 20) - 14 - 17, 3), audioPacket(Bytes(10, 0xFF))}), "pcm_mulaw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(testing::detectG711(Write("rec.mp4", c.data)), c.want);
  }
  EXPECT_EQ(testing::detectG711(Path("missing")), "pcm_alaw");
}

// Sound as a recorder's microphone gives it, 16-bit linear at 8000 Hz, at a
// level in dB below a full-scale sine: a 440 Hz tone, a 1020 Hz tone, noise
// as a room or a voice makes it (most of its power below 1 kHz), or near
// silence (the microphone's hiss, a step or two of the finest code).
// A beeped tone: the 440 Hz tone with a beep, a full-scale 1 kHz square wave
// for 0.1 s, half a second in.
enum class Sound { Tone440, Tone1020, Noise, Silence, BeepedTone };

std::vector<int> sound(Sound kind, double dB, size_t n) {
  std::mt19937 rng(7);
  auto uniform = [&] { return double(rng()) / double(std::mt19937::max()) - 0.5; };
  std::vector<double> x(n);
  double lp1 = 0, lp2 = 0;
  for (size_t i = 0; i < n; i++) {
    double t = double(i) / 8000;
    switch (kind) {
      case Sound::Tone440:
      case Sound::BeepedTone:
        x[i] = std::sin(2 * M_PI * 440 * t);
        break;
      case Sound::Tone1020:
        x[i] = std::sin(2 * M_PI * 1020 * t + 0.3);
        break;
      case Sound::Noise:
        lp1 = 0.8 * lp1 + 0.2 * (uniform() + uniform() + uniform() + uniform());
        lp2 = 0.8 * lp2 + 0.2 * lp1;
        x[i] = lp2;
        break;
      case Sound::Silence:
        x[i] = std::round(uniform() * 48);
        break;
    }
  }
  std::vector<int> out(n);
  double scale = 1;
  if (kind == Sound::Noise) {
    double power = 0;
    for (double v : x) power += v * v;
    scale = std::sqrt(0.5 * double(n) / power);  // a sine's power
  }
  if (kind != Sound::Silence) scale *= 32767 * std::pow(10, dB / 20);
  for (size_t i = 0; i < n; i++) out[i] = static_cast<int>(std::lround(x[i] * scale));
  for (size_t i = 4000; kind == Sound::BeepedTone && i < std::min<size_t>(n, 4800); i++) {
    out[i] = (i / 4) % 2 ? 32767 : -32767;
  }
  return out;
}

// The law is right for sound of any level heard in CCTV recordings, with a
// program stream map naming the audio's stream type or without one.
TEST_F(TDVRTest, G711LawOfTheRecordedSound) {
  auto video = LoadMedia(Codec::H264, Law::ALaw, 2);
  ASSERT_TRUE(video.ok()) << video.error().Message();
  struct Case {
    Sound kind;
    const char* name;
    std::vector<double> levels;
  } cases[] = {
      {Sound::Tone440, "440 Hz", {-3, -10, -13, -17, -20, -25, -30, -40, -45, -50, -55}},
      {Sound::Tone1020, "1020 Hz", {-3, -10, -17, -25, -30, -40, -50}},
      // The beep is loud whatever the law; the quiet tone tells.
      {Sound::BeepedTone, "440 Hz with a beep", {-20, -30, -40, -50}},
      {Sound::Noise, "noise", {-3, -10, -17, -20, -25, -30, -40}},
      {Sound::Silence, "near silence", {0}},
  };
  for (const Case& c : cases) {
    for (double dB : c.levels) {
      std::vector<int> samples = sound(c.kind, dB, 2 * 8000);
      for (Law law : {Law::ALaw, Law::MuLaw}) {
        Media media = *video;
        media.law = law;
        media.audio.clear();
        for (int v : samples) media.audio.push_back(EncodeG711(law, v));
        const char* want = law == Law::ALaw ? "pcm_alaw" : "pcm_mulaw";
        for (bool map : {true, false}) {
          SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(std::lround(dB)) + " dB, " +
                       want + (map ? ", with a stream map" : ", without a stream map"));
          std::string input = Write("rec.mp4", MakeTDVR(media, {.streamMap = map}));
          EXPECT_EQ(testing::detectG711(input), want);
        }
      }
    }
  }
  // The fixtures, made by another encoder.
  for (Law law : {Law::ALaw, Law::MuLaw}) {
    auto media = LoadMedia(Codec::H264, law, 2);
    ASSERT_TRUE(media.ok()) << media.error().Message();
    std::string input = Write("rec.mp4", MakeTDVR(*media, {.streamMap = false}));
    EXPECT_EQ(testing::detectG711(input), law == Law::ALaw ? "pcm_alaw" : "pcm_mulaw");
  }
}

// A program stream map (ISO/IEC 13818-1, 2.5.4) of the given
// (stream type, stream id) entries, the first descriptor-free.
Bytes streamMap(std::initializer_list<std::pair<uint8_t, uint8_t>> streams,
                const Bytes& programInfo = {}) {
  Bytes body = {0xE0, 0xFF};
  PutBE(body, programInfo.size(), 2);
  body.insert(body.end(), programInfo.begin(), programInfo.end());
  PutBE(body, streams.size() * 4, 2);
  for (auto [type, id] : streams) body.insert(body.end(), {type, id, 0, 0});
  body.insert(body.end(), 4, 0);  // CRC
  Bytes out = {0, 0, 1, 0xBC};
  PutBE(out, body.size(), 2);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The map's stream type for the audio stream decides over the bytes; a map
// that names no G.711 type for it leaves the guess.
TEST_F(TDVRTest, G711LawFromTheProgramStreamMap) {
  Bytes head = PSPack(0);
  Bytes mulawBytes = audioPacket(Bytes(320, 0xFF));  // mu-law's silence
  Bytes alawBytes = audioPacket(Bytes(320, 0xD5));   // A-law's silence
  struct Case {
    const char* label;
    Bytes data;
    const char* want;
  } cases[] = {
      {"A-law named", Concat({head, streamMap({{0x1B, 0xE0}, {0x90, 0xC0}}), mulawBytes}),
       "pcm_alaw"},
      {"mu-law named", Concat({head, streamMap({{0x91, 0xC0}}), alawBytes}), "pcm_mulaw"},
      {"after descriptors", Concat({head, streamMap({{0x90, 0xC0}}, Bytes(12, 5)), mulawBytes}),
       "pcm_alaw"},
      {"map after the first audio",
       Concat({head, mulawBytes, streamMap({{0x90, 0xC0}}), mulawBytes}), "pcm_alaw"},
      {"another type for the audio", Concat({head, streamMap({{0x0F, 0xC0}}), mulawBytes}),
       "pcm_mulaw"},
      {"G.711 named for another stream", Concat({head, streamMap({{0x90, 0xC1}}), mulawBytes}),
       "pcm_mulaw"},
      {"map cut short", Concat({head, Bytes{0, 0, 1, 0xBC, 0, 2, 0xE0, 0xFF}, mulawBytes}),
       "pcm_mulaw"},
      {"entries past the map's end",
       Concat({head, Bytes{0, 0, 1, 0xBC, 0, 8, 0xE0, 0xFF, 0, 0, 0, 8, 0x90, 0xC0}, mulawBytes}),
       "pcm_mulaw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(testing::detectG711(Write("rec.mp4", c.data)), c.want);
  }
}

}  // namespace
}  // namespace converter::testing
