#include "medialib/pump.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace medialib {
namespace {

// A source of count packets of size bytes each, their first byte their
// number; calls counts the packets made so far.
PacketPump::Source Packets(int count, int size, std::atomic<int>* calls) {
  return [=](AVPacket* pkt, bool* got) {
    *got = false;
    int n = calls->load();
    if (n == count) return base::Error();
    if (av_new_packet(pkt, size) < 0) return base::Error("out of memory");
    pkt->data[0] = static_cast<uint8_t>(n);
    calls->store(n + 1);
    *got = true;
    return base::Error();
  };
}

// The packets made while nobody reads, once the pump has stopped making more.
int MadeWhileUnread(const std::atomic<int>& calls) {
  using namespace std::chrono_literals;
  int seen = -1;
  for (int stable = 0; stable < 10; stable++) {
    std::this_thread::sleep_for(20ms);
    if (calls.load() != seen) stable = 0;
    seen = calls.load();
  }
  return seen;
}

// While the reader does not keep up, the pump holds at most the queue's
// batches and the one being filled: a batch ends at the packet count or at
// the byte bound, whichever comes first.
TEST(PacketPumpTest, HoldsBoundedBatchesAndKeepsTheOrder) {
  struct Case {
    const char* label;
    int size;
    size_t batchBytes;
    int mostHeld;
  };
  const Case cases[] = {
      // 32 / 8 = 4 batches queued, one more filled.
      {"small packets", 1000, 1 << 20, 5 * 8},
      // Two 600 KB packets pass 1 MB: batches of two.
      {"large packets", 600 << 10, 1 << 20, 5 * 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::atomic<int> calls{0};
    const int total = 100;
    PacketPump pump(Packets(total, c.size, &calls), 32, 8, c.batchBytes);
    EXPECT_LE(MadeWhileUnread(calls), c.mostHeld);
    Packet pkt = NewPacket();
    for (int i = 0; i < total; i++) {
      bool got = false;
      ASSERT_TRUE(pump.Next(pkt.get(), &got).ok());
      ASSERT_TRUE(got);
      EXPECT_EQ(pkt->data[0], static_cast<uint8_t>(i));
    }
    bool got = true;
    EXPECT_TRUE(pump.Next(pkt.get(), &got).ok());
    EXPECT_FALSE(got);
  }
}

}  // namespace
}  // namespace medialib
