// Runs a packet source on a thread of its own, so that reading the video,
// encoding the audio and writing the MP4 overlap. Packets come out in order
// through a short queue, which bounds the memory held between the stages.
// They pass in batches: waking the other thread for every packet cost more
// than the packets' handling.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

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
  // At most capacity packets wait in the queue, in batches of batch
  // packets (the last one of the stream may be shorter); as many again may
  // be held on each side, one batch being filled and one being read. A
  // batch also ends once it holds batchBytes of packet data or more, so
  // that large packets (key frames of a large picture) are held fewer at a
  // time: the queue never holds more than capacity / batch batches.
  PacketPump(Source next, size_t capacity, size_t batch, size_t batchBytes = SIZE_MAX);
  // Stops the thread (it ends at its next packet) and waits for it.
  ~PacketPump();
  PacketPump(const PacketPump&) = delete;
  PacketPump& operator=(const PacketPump&) = delete;

  // The next packet from the source, in order, with the same contract.
  base::Error Next(AVPacket* pkt, bool* got);

 private:
  void run();
  void pump();

  Source next_;
  const size_t batch_;
  const size_t batchBytes_;
  base::Queue<std::vector<Packet>> queue_;
  // The batch being read (by Next's caller only).
  std::vector<Packet> current_;
  size_t read_ = 0;
  // Written by the thread before it closes the queue; read only after the
  // queue reported its end, which orders the two.
  base::Error error_;
  std::thread thread_;  // last: starts once everything above is set up
};

}  // namespace medialib
