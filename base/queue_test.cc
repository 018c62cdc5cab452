/*
 * Checks the bounded queue in one thread and across two: refusal when full, draining after Close,
 * and handing values over in order through a single slot.
 */
#include "base/queue.h"

#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Queue, BoundedNonBlockingOperations) {
  Queue<int> q(2);
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_TRUE(q.TrySend(2));
  EXPECT_FALSE(q.TrySend(3));  // full
  EXPECT_EQ(q.TryReceive(), 1);
  EXPECT_EQ(q.TryReceive(), 2);
  EXPECT_EQ(q.TryReceive(), std::nullopt);
}

TEST(Queue, CloseDrainsThenEnds) {
  Queue<int> q(4);
  ASSERT_TRUE(q.Send(5));
  q.Close();
  EXPECT_FALSE(q.Send(6));
  EXPECT_FALSE(q.Done());
  EXPECT_EQ(q.Receive(), 5);
  EXPECT_EQ(q.Receive(), std::nullopt);
  EXPECT_TRUE(q.Done());
}

TEST(Queue, SenderBlocksUntilReceiverTakes) {
  Queue<int> q(1);
  std::thread producer([&] {
    for (int i = 0; i < 100; i++) ASSERT_TRUE(q.Send(i));
    q.Close();
  });
  // With capacity 1, each Send waits for a Receive, so values arrive one by one in order. Receive
  // gives nullopt only after Close and the drain, and that ends the loop.
  int expect = 0;
  while (auto v = q.Receive()) EXPECT_EQ(*v, expect++);
  producer.join();
  EXPECT_EQ(expect, 100);
}

}  // namespace
}  // namespace base
