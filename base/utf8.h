// The one UTF-8 codec of the codebase. Bad input has one meaning everywhere:
// each byte that does not begin a well-formed sequence (a stray continuation
// byte, a cut-off or overlong sequence, a surrogate, a value past U+10FFFF)
// decodes as one U+FFFD and the decoder moves on by that one byte. Rune counts
// and byte offsets of the text shaper and the text views rest on this.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace base {

inline constexpr char32_t kReplacementRune = 0xFFFD;
// The longest encoding of a rune.
inline constexpr size_t kMaxRuneBytes = 4;

struct DecodedRune {
  char32_t rune = 0;
  // Bytes consumed: 1 to 4; 0 only for empty input.
  int size = 0;
};

// The rune at the start of s; {0, 0} when s is empty.
DecodedRune DecodeRune(std::string_view s);

// Every rune of s in order.
std::vector<char32_t> DecodeUTF8(std::string_view s);

// The number of runes DecodeUTF8 would return, without the vector.
size_t CountRunes(std::string_view s);

// Writes the encoding of r into out and returns its length (1 to 4). A
// surrogate or a value past U+10FFFF is written as U+FFFD.
size_t EncodeRune(char32_t r, char out[kMaxRuneBytes]);

// Appends the encoding of r to out, as EncodeRune writes it.
void AppendRune(std::string& out, char32_t r);

}  // namespace base
