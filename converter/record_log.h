// A log of small records of integers, held compactly for the day-long
// recordings whose every frame and audio chunk the engine keeps one record
// for. Package-private.
#pragma once

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/error.h"

namespace converter::internal {

// Records of N integers, appended at the end and read back from the start.
// A record takes a byte that says which of its numbers are not zero and
// whether it repeats, then those numbers as zigzag LEB128 varints, then the
// count of its repeats; a record equal to the one before it is only counted
// again. Callers store differences from what they expect (the step a stream
// had, the size a chunk had), so that a steady stream costs a few bytes a
// run and a jittering one a few bytes a record. The bytes lie in blocks of
// a fixed size: the log never copies itself as it grows, and a consuming
// reader gives each block back once it has left it. A block is mapped from
// the system on its own; when that fails the process ends (status 2).
//
// Misuse ends the process with a message rather than reading freed memory
// later: moving or destroying a log while a reader of it has more to read,
// and reading, adding to or consuming a log while a consuming reader of it
// lives.
template <size_t N>
class RecordLog {
  static_assert(N >= 1 && N <= 7);

 public:
  using Record = std::array<int64_t, N>;

  RecordLog() = default;
  RecordLog(RecordLog&& o) noexcept { take(o); }
  RecordLog& operator=(RecordLog&& o) noexcept {
    if (this != &o) {
      readersGone("moved over");
      take(o);
    }
    return *this;
  }
  ~RecordLog() { readersGone("destroyed"); }

  void Add(const Record& r) {
    if (consumed_) misused("added to");
    if (repeats_ > 0 && r == pending_) {
      repeats_++;
    } else {
      flush();
      pending_ = r;
      repeats_ = 1;
    }
    count_++;
  }

  // The records added, each repeat counted.
  int64_t count() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The memory the blocks take.
  size_t bytes() const { return live_ * kBlockBytes; }
  void clear() { *this = RecordLog(); }

  // Reads the records in the order they were added. Valid while the log
  // lives, stays where it is and is not added to. A consuming reader is the
  // log's only user until it goes: it gives each block back once it has
  // left it, and the log is empty once Next has said there is no more, or
  // once the reader (its last copy) is dropped part way. Only one copy of a
  // consuming reader may be read from: the one that reads on from where the
  // last read left the log (every read checks).
  class Reader {
   public:
    Reader() = default;
    Reader(const Reader& o) { *this = o; }
    Reader& operator=(const Reader& o) {
      if (this != &o) {
        if (o.log_ != nullptr) o.log_->readers_.fetch_add(1, std::memory_order_relaxed);
        detach();
        log_ = o.log_;
        owner_ = o.owner_;
        block_ = o.block_;
        pos_ = o.pos_;
        runs_ = o.runs_;
        pendingDone_ = o.pendingDone_;
        taken_ = o.taken_;
        current_ = o.current_;
        left_ = o.left_;
      }
      return *this;
    }
    ~Reader() { detach(); }

    // The next record; false after the last.
    bool Next(Record& r) {
      if (owner_ != nullptr) {
        // A copy that another has read on from holds a place in blocks that
        // may be given back already.
        if (taken_ != owner_->taken_) {
          base::Fatal("RecordLog: a copy of a consuming reader is read from after another read on");
        }
        taken_++;
        owner_->taken_++;
      }
      if (left_ == 0 && !nextRun()) {
        detach();
        return false;
      }
      left_--;
      r = current_;
      return true;
    }

   private:
    friend class RecordLog;
    Reader(const RecordLog* log, RecordLog* owner) : log_(log), owner_(owner) {
      log_->readers_.fetch_add(1, std::memory_order_relaxed);
    }

    // Leaves the log; the last copy of a consuming reader empties it.
    void detach() {
      if (log_ == nullptr) return;
      const bool last = log_->readers_.fetch_sub(1, std::memory_order_relaxed) == 1;
      if (owner_ != nullptr && last) owner_->clear();
      log_ = nullptr;
      owner_ = nullptr;
    }

    bool nextRun() {
      if (log_ == nullptr) return false;
      if (runs_ < log_->runs_) {
        if (pos_ + kMaxRecordBytes > kBlockBytes) {
          if (owner_ != nullptr) {
            if (owner_->readers_.load(std::memory_order_relaxed) != 1) {
              base::Fatal("RecordLog: a copy of a consuming reader is read from beside another");
            }
            owner_->blocks_[block_].reset();
            owner_->live_--;
          }
          block_++;
          pos_ = 0;
        }
        const uint8_t* start = log_->blocks_[block_].get();
        const uint8_t* p = start + pos_;
        const uint8_t head = *p++;
        for (size_t i = 0; i < N; i++) current_[i] = (head >> i & 1) != 0 ? signedVarint(p) : 0;
        left_ = (head & 0x80) != 0 ? static_cast<int64_t>(varint(p)) + 2 : 1;
        pos_ = static_cast<size_t>(p - start);
        runs_++;
        return true;
      }
      if (pendingDone_ || log_->repeats_ == 0) return false;
      pendingDone_ = true;
      current_ = log_->pending_;
      left_ = log_->repeats_;
      // Everything encoded has been read.
      if (owner_ != nullptr) {
        owner_->blocks_.clear();
        owner_->live_ = 0;
      }
      return true;
    }

    const RecordLog* log_ = nullptr;
    RecordLog* owner_ = nullptr;  // the log, when consumed
    size_t block_ = 0;
    size_t pos_ = 0;
    size_t runs_ = 0;  // encoded runs read
    bool pendingDone_ = false;
    int64_t taken_ = 0;  // the log's consuming reads this copy has seen
    Record current_{};
    int64_t left_ = 0;  // repeats of current_ still to hand out
  };

  Reader Read() const {
    if (consumed_) misused("read");
    return Reader(this, nullptr);
  }
  Reader Consume() {
    if (consumed_) misused("consumed");
    if (readers_.load(std::memory_order_relaxed) != 0) {
      base::Fatal("RecordLog: consumed while another reader of it has more to read");
    }
    consumed_ = true;
    return Reader(this, this);
  }

 private:
  static constexpr size_t kBlockBytes = 64 << 10;
  static constexpr size_t kMaxRecordBytes = 1 + (N + 1) * 10;

  [[noreturn]] static void misused(const char* what) {
    base::Fatalf("RecordLog: %s while a consuming reader of it lives", what);
  }
  void readersGone(const char* what) const {
    if (readers_.load(std::memory_order_relaxed) != 0) {
      base::Fatalf("RecordLog: %s while a reader of it has more to read", what);
    }
  }
  // Takes o's records, leaving o empty; o has no readers.
  void take(RecordLog& o) {
    o.readersGone("moved");
    blocks_ = std::move(o.blocks_);
    o.blocks_.clear();
    live_ = std::exchange(o.live_, 0);
    used_ = std::exchange(o.used_, 0);
    runs_ = std::exchange(o.runs_, 0);
    pending_ = std::exchange(o.pending_, Record{});
    repeats_ = std::exchange(o.repeats_, 0);
    count_ = std::exchange(o.count_, 0);
    consumed_ = std::exchange(o.consumed_, false);
    taken_ = std::exchange(o.taken_, 0);
  }

  static uint64_t varint(const uint8_t*& p) {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const uint8_t b = *p++;
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return v;
    }
  }
  static int64_t signedVarint(const uint8_t*& p) {
    const uint64_t z = varint(p);
    return static_cast<int64_t>(z >> 1) ^ -static_cast<int64_t>(z & 1);
  }
  void put(uint64_t v) {
    uint8_t* p = blocks_.back().get() + used_;
    while (v >= 0x80) {
      *p++ = static_cast<uint8_t>(v | 0x80);
      v >>= 7;
    }
    *p++ = static_cast<uint8_t>(v);
    used_ = static_cast<size_t>(p - blocks_.back().get());
  }

  // Encodes the pending record and its repeats.
  void flush() {
    if (repeats_ == 0) return;
    if (blocks_.empty() || used_ + kMaxRecordBytes > kBlockBytes) {
      blocks_.push_back(newBlock());
      live_++;
      used_ = 0;
    }
    uint8_t head = repeats_ > 1 ? 0x80 : 0;
    for (size_t i = 0; i < N; i++) head |= static_cast<uint8_t>(pending_[i] != 0) << i;
    blocks_.back()[used_++] = head;
    for (size_t i = 0; i < N; i++) {
      if (pending_[i] == 0) continue;
      const auto v = static_cast<uint64_t>(pending_[i]);
      put(v << 1 ^ static_cast<uint64_t>(pending_[i] >> 63));
    }
    if (repeats_ > 1) put(static_cast<uint64_t>(repeats_ - 2));
    runs_++;
    repeats_ = 0;
  }

  // Blocks of their own pages, so that a block given back leaves the
  // process at once and the memory the process holds is what the logs
  // hold.
  struct Unmap {
    void operator()(uint8_t* p) const { munmap(p, kBlockBytes); }
  };
  using Block = std::unique_ptr<uint8_t[], Unmap>;
  static Block newBlock() {
    void* p =
        mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) base::Fatalf("RecordLog: no memory for a block of %zu bytes", kBlockBytes);
    return Block(static_cast<uint8_t*>(p));
  }

  std::vector<Block> blocks_;
  size_t live_ = 0;   // blocks not given back
  size_t used_ = 0;   // bytes of the last block
  size_t runs_ = 0;   // records encoded, each with its repeats
  Record pending_{};  // the last record, not encoded yet
  int64_t repeats_ = 0;
  int64_t count_ = 0;
  bool consumed_ = false;                     // a consuming reader lives
  int64_t taken_ = 0;                         // reads of the consuming reader
  mutable std::atomic<uint32_t> readers_{0};  // readers with more to read
};

}  // namespace converter::internal
