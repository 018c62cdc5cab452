#include "converter/audio_placer.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace converter::internal {

AudioPlacer::AudioPlacer(int rate, int64_t sound)
    : slack_(ToSamples(kAudioSlackUs, rate)),
      wait_(ToSamples(kDiscontinuityUs, rate)),
      deadband_(ToSamples(kDriftUs, rate)),
      window_(std::max<int64_t>(1, ToSamples(kDriftWindowUs, rate))),
      silenceLeft_(sound <= INT64_MAX / (2 * kSilenceFactor)
                       ? kSilenceFactor * sound + ToSamples(kSilenceAllowanceUs, rate)
                       : INT64_MAX / 2) {}

AudioPiece AudioPlacer::Place(const Chunk& chunk) {
  AudioPiece piece;
  const int64_t samples = chunk.samples;
  const int64_t where = chunk.at - shift_;
  int64_t diff = where - cursor_;
  bool placeNow = false;  // the chunk goes where its time says
  if (!started_) {
    placeNow = where + samples > 0;
    if (!placeNow) {
      piece.skip = static_cast<int32_t>(samples);
      return piece;
    }
    started_ = true;
  } else if (resync_) {
    // A new stretch: placed where its time says, its drift measured anew.
    placeNow = diff != 0;
    restartDrift();
  } else if (chunk.measured) {
    // Once the drift's reference is known, the slack lies around it: the
    // timestamps' own offset is no departure.
    const int64_t from =
        settled_ >= wait_ ? diff - static_cast<int64_t>(std::llround(reference_)) : diff;
    if (std::llabs(diff) >= wait_) {
      placeNow = true;
    } else if (std::llabs(from) > slack_) {
      if (!departed_) departedAt_ = where;
      departed_ = true;
      placeNow = where - departedAt_ >= wait_;
    } else {
      departed_ = false;
    }
  }
  if (placeNow) {
    if (diff > 0) {
      const int64_t allowed = std::min(diff, silenceLeft_);
      silenceCut_ += diff - allowed;
      shift_ += diff - allowed;
      silenceLeft_ -= allowed;
      piece.silence = allowed;
      cursor_ += allowed;
    } else if (diff < 0) {
      piece.skip = static_cast<int32_t>(std::min(-diff, samples));
    }
    departed_ = false;
    restartDrift();
    // A chunk wholly where sound already is: the next one goes on
    // catching up.
    resync_ = -diff > samples;
    diff = 0;
  }
  if (!placeNow) resync_ = false;
  piece.take = static_cast<int32_t>(samples - piece.skip);
  // The drift measured while a departure lasts too (a drifting clock's
  // departure grows past the slack before the drift is corrected), and
  // corrected in every chunk, those that follow without a measurement of
  // their own too.
  const bool settled = settled_ >= wait_;
  if (chunk.measured && (std::llabs(diff) <= slack_ || (settled && std::llabs(diff) < wait_))) {
    measureDrift(diff, samples);
  }
  if (!lined_ && since_ < 2 * wait_) {
    // The departures over the stretch's first two seconds, within the
    // slack or beyond (as the clock made them, without the corrections
    // made meanwhile), and the drift taken from their line once it shows
    // clearly, from the end of the first second on: the departure so far
    // is the clock's, followed from here.
    if (chunk.measured && std::llabs(diff) < wait_) {
      line_.Add(static_cast<double>(since_), static_cast<double>(diff) + corrected_);
      if (since_ + samples >= wait_ && startOnLine(static_cast<double>(since_))) {
        settled_ = std::max(settled_, wait_);
        departed_ = false;
        lined_ = true;
      }
    }
    since_ += samples;
  }
  if (settled || lined_) correctDrift(piece);
  unmeasured_ = chunk.measured ? 0 : unmeasured_ + 1;
  unmeasuredSamples_ = chunk.measured ? 0 : unmeasuredSamples_ + samples;
  cursor_ += int64_t{piece.take} + piece.adjust;
  return piece;
}

void AudioPlacer::restartDrift() {
  drift_ = reference_ = 0;
  settling_ = settled_ = since_ = 0;
  line_ = {};
  lined_ = false;
  trend_ = corrected_ = 0;
}

void AudioPlacer::measureDrift(int64_t diff, int64_t samples) {
  if (settled_ < wait_) {
    reference_ += (static_cast<double>(diff) - reference_) / static_cast<double>(++settling_);
    drift_ = reference_;
    settled_ += unmeasuredSamples_ + samples;
    return;
  }
  // The departure the clock would have made without the corrections,
  // followed as a level and its trend (a clock off its rate departs
  // steadily), so that the drift is followed without lagging behind it:
  // the level by the time the measurement stands for (its samples and
  // those of the chunks that followed without one) over kDriftWindowUs,
  // the trend more slowly.
  const double span = static_cast<double>(unmeasuredSamples_ + samples);
  if (span <= 0) return;  // a measurement that stands for no sound
  const double a = std::min(1.0, span / static_cast<double>(window_));
  const double level = drift_ + corrected_ + trend_ * span;
  const double error = static_cast<double>(diff) + corrected_ - level;
  trend_ += a * a / 2 * error / span;
  drift_ = level + a * error - corrected_;
}

void AudioPlacer::Line::Add(double x, double y) {
  n++;
  sx += x;
  sy += y;
  sxx += x * x;
  sxy += x * y;
  syy += y * y;
}

bool AudioPlacer::startOnLine(double now) {
  // A clock off by more than one sample in kDriftRate departs beyond the
  // slack before the trend's own following has caught it, and after a
  // discontinuity again: its drift is followed from the line at once. Only
  // a line the departures lie on (scattered by half the slack or less, not
  // a step and back) and that stands out clearly from that scatter; a
  // gentler slope over the first seconds is as likely the pictures' times
  // settling as the clock, and is left to the trend.
  constexpr double kLeast = 1.0 / kDriftRate, kClear = 3;
  const Line& l = line_;
  if (l.n < 4) return false;
  const double xx = l.sxx - l.sx * l.sx / l.n, xy = l.sxy - l.sx * l.sy / l.n;
  const double yy = l.syy - l.sy * l.sy / l.n;
  if (!(xx > 0)) return false;
  const double slope = xy / xx;
  const double scatter = std::max(0.0, yy - slope * xy) / (l.n - 2);
  if (std::fabs(slope) < kLeast || slope * slope * xx <= kClear * kClear * scatter ||
      scatter > static_cast<double>(slack_ * slack_) / 4) {
    return false;
  }
  const double at = (l.sy - slope * l.sx) / l.n;  // the line where the sound starts
  reference_ = at;
  drift_ = at + slope * now - corrected_;
  trend_ = std::clamp(slope, -kMaxClockOff, kMaxClockOff);
  return true;
}

void AudioPlacer::correctDrift(AudioPiece& piece) {
  const double off = drift_ - reference_;
  if (std::fabs(off) > static_cast<double>(deadband_)) {
    const int64_t n = std::min(MostCorrected(piece.take, lined_ ? trend_ : 0),
                               static_cast<int64_t>(std::fabs(off)));
    piece.adjust = static_cast<int32_t>(off > 0 ? n : -n);
    drift_ -= static_cast<double>(piece.adjust);
    corrected_ += static_cast<double>(piece.adjust);
  }
}

}  // namespace converter::internal
