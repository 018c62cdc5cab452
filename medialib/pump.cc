/*
 * Moves packets from the source, run on the pump's own thread, to the caller of Next in batches.
 * pump fills a batch until it holds batch_ packets or batchBytes_ bytes and sends it through the
 * bounded queue, and Next hands its packets out one at a time. Closing the queue ends both sides,
 * and error_ reaches the reader once the queue reports its end.
 */
#include "medialib/pump.h"

#include <algorithm>
#include <new>
#include <optional>
#include <utility>

namespace medialib {

// batch_ is declared before queue_, so it is set first. With capacity 32 and batch 8 the queue
// holds 4 batches, and a capacity below batch still allows one.
PacketPump::PacketPump(Source next, size_t capacity, size_t batch, size_t batchBytes)
    : next_(std::move(next)),
      batch_(std::max<size_t>(1, batch)),
      batchBytes_(batchBytes),
      queue_(std::max<size_t>(1, capacity / batch_)),
      thread_([this] { run(); }) {}

PacketPump::~PacketPump() {
  queue_.Close();
  thread_.join();
}

void PacketPump::run() {
  // Nothing thrown may leave the thread: memory running out fails the
  // stream instead.
  try {
    pump();
  } catch (const std::bad_alloc&) {
    error_ = base::OutOfMemoryError();
    queue_.Close();
  }
}

void PacketPump::pump() {
  std::vector<Packet> batch;
  size_t bytes = 0;
  for (;;) {
    Packet pkt = NewPacket();
    bool got = false;
    error_ = next_(pkt.get(), &got);
    if (error_ || !got) break;
    // A negative size counts as zero bytes.
    bytes += static_cast<size_t>(std::max(pkt->size, 0));
    batch.push_back(std::move(pkt));
    if (batch.size() >= batch_ || bytes >= batchBytes_) {
      // Send fails once the destructor has closed the queue, and the thread then stops without
      // reading further.
      if (!queue_.Send(std::move(batch))) return;
      batch = std::vector<Packet>();
      batch.reserve(batch_);
      bytes = 0;
    }
  }
  // What was read before the end or the error comes out first.
  if (!batch.empty()) queue_.Send(std::move(batch));
  queue_.Close();
}

base::Error PacketPump::Next(AVPacket* pkt, bool* got) {
  // Waits for the next batch only when the one held is used up; a closed, drained queue ends the
  // stream with the pump's error.
  while (read_ >= current_.size()) {
    std::optional<std::vector<Packet>> next = queue_.Receive();
    if (!next) {
      *got = false;
      return error_;
    }
    current_ = std::move(*next);
    read_ = 0;
  }
  av_packet_unref(pkt);
  av_packet_move_ref(pkt, current_[read_].get());
  // Releases the emptied packet now rather than when the whole batch is replaced.
  current_[read_++].reset();
  *got = true;
  return base::Error();
}

}  // namespace medialib
