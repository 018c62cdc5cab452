/*
 * Gives page-rounded private anonymous mappings that are released with munmap. A move hands the
 * mapping over and leaves the source empty, so exactly one object unmaps it.
 */
#include "medialib/mapped_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <utility>

#include "medialib/av.h"

namespace medialib {

MappedBuffer::MappedBuffer(size_t size) {
  // A size of 0 maps nothing: data() stays null and size() stays 0.
  if (size == 0) return;
  static const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, 5000 rounds up to 8192. That length is kept so that munmap releases the
  // whole mapping.
  size_ = (size + kPage - 1) / kPage * kPage;
  void* raw = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) OutOfMemory();
  data_ = static_cast<uint8_t*>(raw);
}

MappedBuffer::MappedBuffer(MappedBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedBuffer& MappedBuffer::operator=(MappedBuffer&& other) noexcept {
  if (this != &other) {
    // The current mapping is released before the other's is taken, so it is not leaked.
    if (data_) munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedBuffer::~MappedBuffer() {
  if (data_) munmap(data_, size_);
}

}  // namespace medialib
