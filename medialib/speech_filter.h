// The "G711 filter": a speech clean-up through libavfilter. libavfilter is
// loaded when the first filter is made, not with the library: it pulls in
// a large tree of shared objects that every other conversion can do
// without.
#pragma once

#include <memory>

#include "base/error.h"
#include "medialib/av.h"

extern "C" {
#include <libavfilter/avfilter.h>
}

namespace medialib {

class SpeechFilter {
 public:
  // A filter for planar float audio at rate Hz in the given layout, whose
  // output has the same format, rate and layout.
  static base::Result<std::unique_ptr<SpeechFilter>> Create(int rate,
                                                            const AVChannelLayout& layout);
  ~SpeechFilter();
  SpeechFilter(const SpeechFilter&) = delete;
  SpeechFilter& operator=(const SpeechFilter&) = delete;

  // Takes the frame's samples (the frame is left empty); a null frame marks
  // the end of the input.
  base::Error Push(AVFrame* frame);
  // Fills frame with filtered samples; *got is false when the filter needs
  // more input, or after the end has been pushed and everything pulled.
  // As many samples come out as went in.
  base::Error Pull(AVFrame* frame, bool* got);

  // The shortest input the chain is run on as it stands, in samples at
  // rate Hz: shorter audio is padded with silence to this length at its end
  // and cut back to its own length after the filter.
  static int64_t MinSamples(int rate);

 private:
  SpeechFilter() = default;

  FilterGraph graph_;
  AVFilterContext* source_ = nullptr;  // owned by graph_
  AVFilterContext* sink_ = nullptr;    // owned by graph_
  int rate_ = 0;
  AVChannelLayout layout_{};
  int64_t pushed_ = 0;   // samples taken
  bool padded_ = false;  // silence was added at the end: the output is cut
  int64_t pulled_ = 0;   // samples handed out
};

}  // namespace medialib
