// Runs a packet source on a thread of its own, so that reading the video,
// encoding the audio and writing the MP4 overlap. Packets come out in order
// through a short queue, which bounds the memory held between the stages.
#pragma once

#include <functional>
#include <thread>

#include "base/error.h"
#include "base/queue.h"
#include "medialib/av.h"

namespace medialib {

class PacketPump {
 public:
  // next has the contract of VideoInput::Next and AudioInput::Next: it fills
  // a packet and sets *got, false at the end. It is called on the pump's
  // thread only, until it reports the end or an error, or the pump is
  // destroyed; whatever it uses must not be touched by others meanwhile.
  using Source = std::function<base::Error(AVPacket*, bool*)>;
  PacketPump(Source next, size_t capacity);
  // Stops the thread (it ends at its next packet) and waits for it.
  ~PacketPump();
  PacketPump(const PacketPump&) = delete;
  PacketPump& operator=(const PacketPump&) = delete;

  // The next packet from the source, in order, with the same contract.
  base::Error Next(AVPacket* pkt, bool* got);

 private:
  void Run();

  Source next_;
  base::Queue<Packet> queue_;
  // Written by the thread before it closes the queue; read only after the
  // queue reported its end, which orders the two.
  base::Error error_;
  std::thread thread_;  // last: starts once everything above is set up
};

}  // namespace medialib
