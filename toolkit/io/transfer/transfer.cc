/*
 * Provides an in-memory ReadCloser and a helper that drains any ReadCloser into a string.
 * BytesStream keeps a read position that each Read advances until the data runs out.
 */
#include "toolkit/io/transfer/transfer.h"

#include <cstring>

namespace toolkit::io::transfer {

namespace {

class BytesStream : public ReadCloser {
 public:
  explicit BytesStream(std::string data) : data_(std::move(data)) {}

  base::Result<std::size_t> Read(std::span<std::byte> buf) override {
    if (closed_) return base::Error("read of a closed stream");
    // Copies whatever fits of what is left; 10 bytes read through a 4-byte buffer give 4, 4, 2 and
    // then 0, the end.
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // Later reads fail; Close itself never reports an error.
  base::Error Close() override {
    closed_ = true;
    return {};
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

Stream NewBytesStream(std::string data) { return std::make_shared<BytesStream>(std::move(data)); }

base::Result<std::string> ReadAll(ReadCloser& s) {
  std::string out;
  // Reads in chunks of 4096 bytes.
  std::byte buf[4096];
  for (;;) {
    auto n = s.Read(buf);
    if (!n.ok()) return n.error();
    // A zero-length read ends the loop; on an error the bytes gathered so far are dropped.
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

}  // namespace toolkit::io::transfer
