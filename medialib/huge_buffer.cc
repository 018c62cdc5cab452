#include "medialib/huge_buffer.h"

#include <sys/mman.h>

#include <utility>

#include "base/error.h"

namespace medialib {

HugeBuffer::HugeBuffer(size_t size) {
  if (size == 0) return;
  size_ = (size + kHugePage - 1) / kHugePage * kHugePage;
  // A huge page needs an aligned address: map one page more than needed and
  // give back the ends around the aligned part. They were never touched, so
  // this costs two calls and no faults.
  const size_t mapped = size_ + kHugePage;
  void* raw = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) base::Fatal("medialib: out of memory");
  auto* begin = static_cast<uint8_t*>(raw);
  auto address = reinterpret_cast<uintptr_t>(begin);
  auto* aligned = reinterpret_cast<uint8_t*>((address + kHugePage - 1) & ~(kHugePage - 1));
  if (aligned > begin) munmap(begin, static_cast<size_t>(aligned - begin));
  uint8_t* end = aligned + size_;
  if (begin + mapped > end) munmap(end, static_cast<size_t>(begin + mapped - end));
  data_ = aligned;
  // Only advice: without huge pages the buffer works the same.
  madvise(data_, size_, MADV_HUGEPAGE);
}

HugeBuffer::HugeBuffer(HugeBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

HugeBuffer& HugeBuffer::operator=(HugeBuffer&& other) noexcept {
  if (this != &other) {
    if (data_) munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

HugeBuffer::~HugeBuffer() {
  if (data_) munmap(data_, size_);
}

}  // namespace medialib
