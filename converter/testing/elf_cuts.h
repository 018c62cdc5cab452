// Test support: where a shared object can be cut short, read from its own
// program headers (System V ABI, "Program Header"), so that tests of the
// refusal of an unfinished copy do not depend on one build's layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace converter::testing {

// A size to cut an ELF file to that ends inside the file bytes of a segment,
// past the ELF and program headers, and the segment that the loader's check
// names for it: the first in header order whose bytes reach past the cut.
struct ElfCut {
  size_t Size = 0;
  size_t Segment = 0;  // its index among the program headers
  uint64_t Begin = 0;  // its file bytes, [Begin, End)
  uint64_t End = 0;
};

// One cut in the middle of every segment (of the native word size and byte
// order) that has file bytes past the headers, by size, without repeats;
// fails when the file is not such an ELF file or has no such segment.
base::Result<std::vector<ElfCut>> ElfCuts(const std::string& path);

// The text the media library's loader gives for a cut: "segment I (bytes B
// to E) beyond the end of the file (S bytes)".
std::string ElfCutReason(const ElfCut& cut);

}  // namespace converter::testing
