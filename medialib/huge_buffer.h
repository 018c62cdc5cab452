// Memory for the library's large buffers, in transparent huge pages where
// the kernel offers them for the asking (the "madvise" setting, common on
// desktops and servers). On a virtual machine a fresh 4 KiB page costs a
// fault of 10-20 us: filling a new 4 MiB buffer took 16 ms there, against
// 0.4 ms in huge pages. Elsewhere it is plain anonymous memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace medialib {

class HugeBuffer {
 public:
  // The size of a huge page on x86-64, which sizes are rounded up to.
  static constexpr size_t kHugePage = 2 << 20;

  HugeBuffer() = default;
  // At least size bytes, not cleared (the kernel's fresh pages are zeros,
  // but nothing may rely on it). Stops the process when out of memory, as
  // the library does for every allocation.
  explicit HugeBuffer(size_t size);
  HugeBuffer(HugeBuffer&& other) noexcept;
  HugeBuffer& operator=(HugeBuffer&& other) noexcept;
  HugeBuffer(const HugeBuffer&) = delete;
  HugeBuffer& operator=(const HugeBuffer&) = delete;
  ~HugeBuffer();

  uint8_t* data() const { return data_; }
  // The size asked for, rounded up to whole huge pages; 0 when empty.
  size_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace medialib
