// Vectorised byte searches over the reader's blocks: the first byte that can
// end or change a text line. Internal to the filter; knows nothing of files.
#pragma once

#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnsift::filter {

// Bytes that may be read past the end of a searched range; every buffer
// handed to these searches carries this much readable slack.
constexpr std::size_t kSearchSlack = 64;

// True for the bytes that stop the fast line path: CR, LF and NUL.
inline bool IsLineByte(unsigned char c) { return c == '\r' || c == '\n' || c == '\0'; }

// First CR, LF or NUL in [p, end), or end. Reads up to 15 bytes past `end`.
inline const char* FindLineByte(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  while (p < end) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)),
                                     _mm_cmpeq_epi8(v, zero));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) {
      const char* found = p + __builtin_ctz(mask);
      return found < end ? found : end;
    }
    p += 16;
  }
  return end;
#else
  while (p < end && !IsLineByte(static_cast<unsigned char>(*p))) ++p;
  return p;
#endif
}

}  // namespace tarnsift::filter
