#include "base/startcode.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace base {

#ifdef __SSE2__
namespace {

// Bit i: p[i], p[i + 1], p[i + 2] are 00 00 01, for the sixteen positions
// from p (18 bytes are read).
unsigned startCodesAt(const uint8_t* p) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
  __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(
      _mm_and_si128(_mm_cmpeq_epi8(a, zero), _mm_cmpeq_epi8(b, zero)), _mm_cmpeq_epi8(c, one))));
}

// True when the 64 bytes from p hold a zero byte.
bool holdsZero(const uint8_t* p) {
  const __m128i zero = _mm_setzero_si128();
  auto at = [&](int k) {
    return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k)), zero);
  };
  return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(at(0), at(1)), _mm_or_si128(at(2), at(3)))) !=
         0;
}

}  // namespace
#endif

// Sixteen positions at a time are tested for the three bytes, so that long
// runs of zeros (padding, or damage) pass as fast as picture data; and
// coded picture data, whose zero bytes are few, passes 64 bytes at a time
// where they hold none (a code begins with one).
const uint8_t* FindStartCode(const uint8_t* p, const uint8_t* end) {
#ifdef __SSE2__
  while (end - p >= 66) {
    if (!holdsZero(p)) {
      p += 64;
      continue;
    }
    for (int k = 0; k < 4; k++, p += 16) {
      if (unsigned hits = startCodesAt(p)) return p + __builtin_ctz(hits);
    }
  }
  while (end - p >= 18) {
    if (unsigned hits = startCodesAt(p)) return p + __builtin_ctz(hits);
    p += 16;
  }
#endif
  for (; end - p >= 3; p++) {
    if (p[0] == 0 && p[1] == 0 && p[2] == 1) return p;
  }
  return end;
}

const uint8_t* FindLongStartCode(const uint8_t* p, const uint8_t* end) {
  if (end - p < 4) return end;
  // A long code is a short one after a zero.
  for (const uint8_t* q = p + 1; (q = FindStartCode(q, end)) != end; q++) {
    if (q[-1] == 0) return q - 1;
  }
  return end;
}

}  // namespace base
