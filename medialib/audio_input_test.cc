#include "medialib/audio_input.h"

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/testing.h"
#include "medialib/speech_filter.h"

namespace medialib {
namespace {

// G.711 A-law of a 16-bit sample.
uint8_t ALaw(int pcm) {
  static const int kSegmentEnd[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
  pcm >>= 3;
  int mask = 0xD5;
  if (pcm < 0) {
    mask = 0x55;
    pcm = -pcm - 1;
  }
  int seg = 0;
  while (seg < 8 && pcm > kSegmentEnd[seg]) seg++;
  if (seg >= 8) return static_cast<uint8_t>(0x7F ^ mask);
  int value = seg << 4 | ((seg < 2 ? pcm >> 1 : pcm >> seg) & 0x0F);
  return static_cast<uint8_t>(value ^ mask);
}

// Speech-like test audio at 8000 Hz: voiced syllables (harmonics of a
// gliding pitch under a 4 Hz envelope) and noise bursts with sharp onsets,
// which make the encoder switch to short windows.
std::vector<float> Speech(int samples) {
  std::vector<float> s(samples);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-1, 1);
  double phase = 0;
  for (int i = 0; i < samples; i++) {
    double t = i / 8000.0;
    double f0 = 140 + 60 * std::sin(2 * M_PI * 0.7 * t);
    phase += 2 * M_PI * f0 / 8000;
    double voiced = 0;
    for (int h = 1; h <= 12; h++) voiced += std::sin(h * phase) / h;
    double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t);
    double x = 0.25 * envelope * voiced;
    // A 60 ms burst every 0.45 s.
    if (std::fmod(t, 0.45) < 0.06) x += 0.3 * noise(rng);
    s[i] = static_cast<float>(x);
  }
  return s;
}

struct Encoded {
  std::vector<int64_t> pts;
  std::vector<float> samples;  // decoded, the priming samples dropped
};

// Encodes the A-law file with segments of segmentFrames frames and decodes
// the packets with FFmpeg's AAC decoder.
Encoded EncodeAndDecode(const std::string& path, int segmentFrames) {
  Encoded out;
  auto in =
      AudioInput::Open(path.c_str(), KM_FFMPEG_AUDIO_ALAW, 8000, 1, false, true, 0, segmentFrames);
  EXPECT_TRUE(in.ok() && *in) << (in.ok() ? "no audio" : in.error().Message());
  if (!in.ok() || !*in) return out;
  const AVCodec* aac = avcodec_find_decoder(AV_CODEC_ID_AAC);
  CodecContext decoder(avcodec_alloc_context3(aac));
  EXPECT_GE(avcodec_parameters_to_context(decoder.get(), (*in)->Parameters()), 0);
  EXPECT_GE(avcodec_open2(decoder.get(), aac, nullptr), 0);
  Packet pkt = NewPacket();
  Frame frame = NewFrame();
  std::vector<float> all;
  for (;;) {
    bool got = false;
    base::Error err = (*in)->Next(pkt.get(), &got);
    EXPECT_TRUE(err.ok()) << err.Message();
    if (!got || err) break;
    out.pts.push_back(pkt->pts);
    EXPECT_GE(avcodec_send_packet(decoder.get(), pkt.get()), 0);
    while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
      auto* data = reinterpret_cast<const float*>(frame->extended_data[0]);
      all.insert(all.end(), data, data + frame->nb_samples);
      av_frame_unref(frame.get());
    }
  }
  if (all.size() > 1024) out.samples.assign(all.begin() + 1024, all.end());
  return out;
}

double Rms(const std::vector<float>& a, const std::vector<float>& b, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to; i++) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(sum / static_cast<double>(to - from));
}

double Peak(const std::vector<float>& a, const std::vector<float>& b, size_t from, size_t to) {
  double peak = 0;
  for (size_t i = from; i < to; i++) peak = std::max(peak, std::fabs(double{a[i]} - b[i]));
  return peak;
}

// Audio encoded in segments of up to 8 frames (joins after frames 1, 3, 7,
// 15, 23, ...) against the same audio encoded in one pass: the same packets
// at the same times, and around every frame boundary the decoded audio is
// as close to the original as the one-pass encode is there (no click, no
// gap).
TEST(AudioInputTest, SegmentJoinsMatchOnePassEncode) {
  const int kSamples = 8000 * 12;
  std::vector<float> speech = Speech(kSamples);
  std::string alaw;
  for (float x : speech) alaw += static_cast<char>(ALaw(static_cast<int>(std::lround(x * 32767))));
  base::testing::TempDir dir("medialib-audio-", "/tmp");
  const std::string path = dir / "speech.alaw";
  base::Error err = base::WriteFile(path, alaw);
  ASSERT_TRUE(err.ok()) << err.Message();
  Encoded one = EncodeAndDecode(path, 1 << 20);
  Encoded parts = EncodeAndDecode(path, 8);

  EXPECT_EQ(parts.pts, one.pts);
  ASSERT_GE(one.samples.size(), static_cast<size_t>(kSamples));
  ASSERT_EQ(parts.samples.size(), one.samples.size());
  double overall = Rms(one.samples, speech, 0, kSamples);
  for (size_t join = 1024; join + 1024 < static_cast<size_t>(kSamples); join += 1024) {
    SCOPED_TRACE("frame boundary at sample " + std::to_string(join));
    size_t from = join - 1024;
    size_t to = join + 1024;
    double partsError = Rms(parts.samples, speech, from, to);
    double oneError = Rms(one.samples, speech, from, to);
    EXPECT_LT(partsError, 1.5 * oneError + 0.1 * overall);
    EXPECT_LT(Peak(parts.samples, speech, from, to),
              1.75 * Peak(one.samples, speech, from, to) + 0.1 * overall);
  }
}

// Audio shorter than the speech filter's levelling frame, at every rate the
// encoder takes and above: FFmpeg's levelling read past its buffer on it.
// It is padded for the filter and cut back after it, so that it comes out
// as long as it went in.
TEST(AudioInputTest, SpeechFilterTakesShortAudioAtEveryRate) {
  base::testing::TempDir dir("medialib-audio-", "/tmp");
  const AVCodec* aac = avcodec_find_decoder(AV_CODEC_ID_AAC);
  for (int rate : {8000, 16000, 44100, 48000, 96000, 192000}) {
    // The filter runs at the encoder's rate (at most 96 kHz).
    const int filterRate = std::min(rate, 96000);
    const int64_t frame = SpeechFilter::MinSamples(filterRate) * rate / filterRate;
    for (int channels : {1, 2}) {
      for (int64_t samples :
           {int64_t{100}, int64_t{rate / 10}, frame - 2, frame, int64_t{rate} * 3 / 10}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(channels) + " channels, " +
                     std::to_string(samples) + " samples");
        std::string alaw;
        for (int64_t i = 0; i < samples * channels; i++) {
          alaw += static_cast<char>(ALaw(static_cast<int>(
              8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i / channels) / rate))));
        }
        const std::string path = dir / "short.alaw";
        ASSERT_TRUE(base::WriteFile(path, alaw).ok());
        auto in =
            AudioInput::Open(path.c_str(), KM_FFMPEG_AUDIO_ALAW, rate, channels, true, true, 0);
        ASSERT_TRUE(in.ok() && *in) << (in.ok() ? "no audio" : in.error().Message());
        CodecContext decoder(avcodec_alloc_context3(aac));
        ASSERT_GE(avcodec_parameters_to_context(decoder.get(), (*in)->Parameters()), 0);
        ASSERT_GE(avcodec_open2(decoder.get(), aac, nullptr), 0);
        ASSERT_EQ(decoder->sample_rate, filterRate);
        Packet pkt = NewPacket();
        Frame decoded = NewFrame();
        int64_t end = 0;
        for (;;) {
          bool got = false;
          base::Error err = (*in)->Next(pkt.get(), &got);
          ASSERT_TRUE(err.ok()) << err.Message();
          if (!got) break;
          end = std::max(end, pkt->pts + pkt->duration);
          ASSERT_GE(avcodec_send_packet(decoder.get(), pkt.get()), 0);
          while (avcodec_receive_frame(decoder.get(), decoded.get()) == 0)
            av_frame_unref(decoded.get());
        }
        // The packets end with the input, in whole encoder frames.
        const int64_t want = samples * filterRate / rate;
        EXPECT_GE(end, want);
        EXPECT_LE(end, want + 1024 + 64);
      }
    }
  }
}

}  // namespace
}  // namespace medialib
