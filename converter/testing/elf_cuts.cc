/*
 * Reads a native ELF file and, for each program segment lying past the headers, picks a truncation
 * length halfway through that segment. Each cut also records the first segment that the truncation
 * leaves incomplete. ElfCutReason turns a cut into message text.
 */
#include "converter/testing/elf_cuts.h"

#include <elf.h>
#include <link.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "converter/testing/recordings.h"

namespace converter::testing {

base::Result<std::vector<ElfCut>> ElfCuts(const std::string& path) {
  auto bytes = ReadFile(path);
  if (!bytes.ok()) return bytes.error();
  const Bytes& file = *bytes;
  ElfW(Ehdr) eh;
  if (file.size() < sizeof eh) return base::Error("too short for an ELF header");
  std::memcpy(&eh, file.data(), sizeof eh);
  // Only ELF files of the running process's word size, with matching program header entry sizes,
  // are accepted, so the raw Phdr copy below fits the struct layout.
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_phentsize != sizeof(ElfW(Phdr)) ||
      eh.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32)) {
    return base::Error("not a native ELF file");
  }
  // e_phnum is widened before the multiply so the product cannot wrap.
  const uint64_t headersEnd = eh.e_phoff + uint64_t{eh.e_phnum} * eh.e_phentsize;
  if (headersEnd > file.size()) return base::Error("program headers beyond the end of the file");
  std::vector<ElfW(Phdr)> ph(eh.e_phnum);
  std::memcpy(ph.data(), file.data() + eh.e_phoff, ph.size() * sizeof ph[0]);
  std::vector<ElfCut> cuts;
  for (const auto& p : ph) {
    // Cuts never fall inside the headers. For example, a segment at offset 0 with 4096 file bytes
    // and headers ending at 344 gives begin 344, end 4096, and size 344 + 3752/2 = 2220.
    const uint64_t begin =
        std::max<uint64_t>(p.p_offset, std::max<uint64_t>(headersEnd, sizeof eh));
    const uint64_t end = p.p_offset + p.p_filesz;
    // Segments ending past the file, or with under two bytes after begin, give no cut.
    if (end > file.size() || end <= begin + 1) continue;
    const auto size = static_cast<size_t>(begin + (end - begin) / 2);
    if (std::any_of(cuts.begin(), cuts.end(), [&](const ElfCut& c) { return c.Size == size; })) {
      continue;
    }
    // The reported segment is the first in header order that ends past the cut, which may not be
    // the segment the cut came from.
    for (size_t i = 0; i < ph.size(); i++) {
      if (ph[i].p_offset + ph[i].p_filesz > size) {
        cuts.push_back({size, i, ph[i].p_offset, ph[i].p_offset + ph[i].p_filesz});
        break;
      }
    }
  }
  if (cuts.empty()) return base::Error("no segment past the program headers");
  std::sort(cuts.begin(), cuts.end(),
            [](const ElfCut& a, const ElfCut& b) { return a.Size < b.Size; });
  return cuts;
}

std::string ElfCutReason(const ElfCut& cut) {
  char text[160];
  std::snprintf(text, sizeof text,
                "segment %zu (bytes %" PRIu64 " to %" PRIu64
                ") beyond the end of the file (%zu bytes)",
                cut.Segment, cut.Begin, cut.End, cut.Size);
  return text;
}

}  // namespace converter::testing
