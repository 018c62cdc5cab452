/*
 * Decodes UTF-8 one rune at a time; each byte that cannot begin a valid sequence gives U+FFFD of
 * size one. Encoding writes runes in one to four bytes, with surrogates and out-of-range values
 * replaced.
 */
#include "base/utf8.h"

namespace base {

DecodedRune DecodeRune(std::string_view text) {
  if (text.empty()) return {0, 0};
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char b0 = s[0];
  if (b0 < 0x80) return {b0, 1};
  int len;
  char32_t r;
  char32_t min;  // the smallest rune of this length: anything below is overlong
  // The lead byte's high bits give the length and its low bits the first payload bits: 0xE2 is
  // 1110 0010, so len is 3 and r is 2.
  if ((b0 & 0xe0) == 0xc0) {
    len = 2, r = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, r = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    // Continuation bytes 0x80–0xBF and the bytes 0xF8–0xFF cannot lead a sequence.
    return {kReplacementRune, 1};
  }
  // A cut-off sequence consumes only its lead byte, so the bytes after it are decoded again on
  // their own.
  if (text.size() < size_t(len)) return {kReplacementRune, 1};
  for (int i = 1; i < len; i++) {
    if ((s[i] & 0xc0) != 0x80) return {kReplacementRune, 1};
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, then 0x82, then 0x20AC.
    r = r << 6 | (s[i] & 0x3f);
  }
  // C0 80 decodes to 0, which is below 0x80, so it counts as overlong and fails with size 1, as
  // surrogates and values past 0x10FFFF do.
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return {kReplacementRune, 1};
  return {r, len};
}

std::vector<char32_t> DecodeUTF8(std::string_view s) {
  std::vector<char32_t> out;
  // There is at most one rune per byte, so this reserve is never outgrown.
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    out.push_back(d.rune);
    s.remove_prefix(size_t(d.size));
  }
  return out;
}

size_t CountRunes(std::string_view s) {
  size_t n = 0;
  for (; !s.empty(); n++) s.remove_prefix(size_t(DecodeRune(s).size));
  return n;
}

size_t EncodeRune(char32_t r, char out[kMaxRuneBytes]) {
  if ((r >= 0xd800 && r <= 0xdfff) || r > 0x10ffff) r = kReplacementRune;
  if (r < 0x80) {
    out[0] = char(r);
    return 1;
  }
  if (r < 0x800) {
    out[0] = char(0xc0 | r >> 6);
    out[1] = char(0x80 | (r & 0x3f));
    return 2;
  }
  if (r < 0x10000) {
    out[0] = char(0xe0 | r >> 12);
    out[1] = char(0x80 | (r >> 6 & 0x3f));
    out[2] = char(0x80 | (r & 0x3f));
    return 3;
  }
  out[0] = char(0xf0 | r >> 18);
  out[1] = char(0x80 | (r >> 12 & 0x3f));
  out[2] = char(0x80 | (r >> 6 & 0x3f));
  out[3] = char(0x80 | (r & 0x3f));
  return 4;
}

void AppendRune(std::string& out, char32_t r) {
  char buf[kMaxRuneBytes];
  out.append(buf, EncodeRune(r, buf));
}

}  // namespace base
