// The built-in font family, embedded in the program: IBM Plex Sans (regular,
// italic, semibold, semibold italic), IBM Plex Sans Medium (medium, medium
// italic), IBM Plex Mono (regular, semibold, semibold italic, italic) and LM
// Roman Caps 10 (regular, oblique) for small capitals: four family names.
// Each face registers under the family, style and weight its file declares.
#pragma once

#include <vector>

#include "toolkit/font/font.h"

namespace toolkit::font::builtin {

// The twelve faces in their fixed order: regular, italic, bold, bold italic,
// medium, medium italic, mono regular, mono bold, mono bold italic, mono
// italic, small caps, small caps italic. The regular face is always first.
// The files are parsed once per process, on first use (safe for concurrent
// first callers); a file that does not parse stops the process. The result
// is a copy: appending to it never changes the shared list.
std::vector<font::FontFace> Collection();

// The regular face alone.
std::vector<font::FontFace> Regular();

}  // namespace toolkit::font::builtin
