// Test support for the packages that pass streams around (target
// km::toolkit_io_transfer_testing).
#pragma once

#include <string>

#include "toolkit/io/transfer/transfer.h"

namespace toolkit::io::transfer::testing {

// A stream over bytes in memory that counts how often it was closed, or,
// made failing, whose every read fails.
class TrackedStream : public ReadCloser {
 public:
  explicit TrackedStream(std::string data, bool fail = false);
  base::Result<std::size_t> Read(std::span<std::byte> buf) override;
  base::Error Close() override;

  int closed = 0;

 private:
  Stream bytes_;
  bool fail_;
};

}  // namespace toolkit::io::transfer::testing
