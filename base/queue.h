// The one bounded queue type between tasks (threads). Sends block while the
// queue is full; receives block while it is empty and open. Closing wakes
// every waiter: later sends fail, receives drain what is left and then report
// the end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

template <class T>
class Queue {
 public:
  // capacity must be at least 1.
  explicit Queue(size_t capacity) : capacity_(capacity) {
    if (capacity_ == 0) Fatal("base::Queue: capacity must be at least 1");
  }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Blocks while the queue is full. False when the queue is closed (the value
  // is dropped).
  bool Send(T value) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(value));
    notEmpty_.notify_one();
    return true;
  }

  // Never blocks. False when the queue is full or closed.
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    notEmpty_.notify_one();
    return true;
  }

  // Blocks until a value is there; nullopt once the queue is closed and empty.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return PopLocked();
  }

  // Never blocks: nullopt when nothing is there.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  // Idempotent.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  // True once closed and drained: no value will ever come again.
  bool Done() const {
    std::lock_guard lock(mu_);
    return closed_ && items_.empty();
  }

  size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    notFull_.notify_one();
    return out;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace base
