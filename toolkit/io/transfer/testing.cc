/*
 * Wraps an in-memory byte stream so tests can count closes and make every read fail.
 */
#include "toolkit/io/transfer/testing.h"

#include <utility>

namespace toolkit::io::transfer::testing {

TrackedStream::TrackedStream(std::string data, bool fail)
    : bytes_(NewBytesStream(std::move(data))), fail_(fail) {}

base::Result<std::size_t> TrackedStream::Read(std::span<std::byte> buf) {
  // The failure is checked before delegating, so a failing stream consumes no bytes.
  if (fail_) return base::Error("read failed");
  return bytes_->Read(buf);
}

base::Error TrackedStream::Close() {
  // Counted before delegating, so each repeated Close adds one.
  closed++;
  return bytes_->Close();
}

}  // namespace toolkit::io::transfer::testing
