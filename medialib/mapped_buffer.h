// Memory for the library's large buffers: a mapping of its own, not cleared,
// given back to the system when the buffer goes.
//
// NOTE: no transparent huge pages. On the virtual machines this was measured
// on, a fresh huge page cost 15 to 30 ms whenever the host had taken back the
// guest's free memory (two seconds after it was freed), against about 1 ms
// for the same 2 MiB in 4 KiB pages; the conversions that used them spent a
// quarter of their CPU time in the kernel's clearing of those pages. The
// buffers are few and reused (see their pools), so the faults of small pages
// cost little.
#pragma once

#include <cstddef>
#include <cstdint>

namespace medialib {

class MappedBuffer {
 public:
  MappedBuffer() = default;
  // At least size bytes, not cleared (the kernel's fresh pages are zeros,
  // but nothing may rely on it). Throws std::bad_alloc when out of memory
  // (OutOfMemory).
  explicit MappedBuffer(size_t size);
  MappedBuffer(MappedBuffer&& other) noexcept;
  MappedBuffer& operator=(MappedBuffer&& other) noexcept;
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;
  ~MappedBuffer();

  uint8_t* data() const { return data_; }
  // The size asked for, rounded up to whole pages; 0 when empty.
  size_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace medialib
