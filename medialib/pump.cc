#include "medialib/pump.h"

#include <optional>
#include <utility>

namespace medialib {

PacketPump::PacketPump(Source next, size_t capacity)
    : next_(std::move(next)), queue_(capacity), thread_([this] { Run(); }) {}

PacketPump::~PacketPump() {
  queue_.Close();
  thread_.join();
}

void PacketPump::Run() {
  for (;;) {
    Packet pkt = NewPacket();
    bool got = false;
    error_ = next_(pkt.get(), &got);
    if (error_ || !got || !queue_.Send(std::move(pkt))) break;
  }
  queue_.Close();
}

base::Error PacketPump::Next(AVPacket* pkt, bool* got) {
  std::optional<Packet> next = queue_.Receive();
  *got = next.has_value();
  if (!next) return error_;
  av_packet_unref(pkt);
  av_packet_move_ref(pkt, next->get());
  return base::Error();
}

}  // namespace medialib
