// The line feeds in a stretch of text, counted with the widest compares the
// processor has. Knows nothing of lines beyond the LF byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "filter/search/cpu.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if TARNSIFT_HAVE_AVX2
#include <immintrin.h>
#endif

namespace tarnsift::filter {

#if TARNSIFT_HAVE_AVX2
// CountLineFeeds with whole-register compares into masks, where AVX-512 has them.
__attribute__((target("avx512f,avx512bw,popcnt"))) inline std::size_t CountLineFeedsAvx512(
    const char* p, std::size_t size) {
  const __m512i lf = _mm512_set1_epi8('\n');
  std::size_t count = 0;
  std::size_t at = 0;
  for (; at + 64 <= size; at += 64) {
    count += static_cast<std::size_t>(
        __builtin_popcountll(_mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p + at), lf)));
  }
  if (at < size) {
    const std::uint64_t rest = (std::uint64_t{1} << (size - at)) - 1;
    const __m512i bytes = _mm512_maskz_loadu_epi8(rest, p + at);
    count += static_cast<std::size_t>(
        __builtin_popcountll(_mm512_mask_cmpeq_epi8_mask(rest, bytes, lf)));
  }
  return count;
}
#endif

// The number of LF bytes in [p, p + size). `portable` pins the
// count that runs without AVX2, for tests.
inline std::size_t CountLineFeeds(const char* p, std::size_t size, bool portable = false) {
#if TARNSIFT_HAVE_AVX2
  if (HasAvx512Bw() && !portable) return CountLineFeedsAvx512(p, size);
#endif
  (void)portable;
  std::size_t count = 0;
  std::size_t at = 0;
#if defined(__SSE2__)
  // Byte counters are summed into 64-bit lanes before they can wrap.
  const __m128i lf = _mm_set1_epi8('\n');
  while (at + 16 <= size) {
    __m128i counters = _mm_setzero_si128();
    for (int round = 0; round < 255 && at + 16 <= size; ++round, at += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(v, lf));
    }
    const __m128i sums = _mm_sad_epu8(counters, _mm_setzero_si128());
    count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
#endif
  for (; at < size; ++at) count += p[at] == '\n';
  return count;
}

// The offset of the first LF in the `size` bytes at `p`, or `size`; reads up
// to 15 bytes past them. Inline, for the short way to a line's end.
inline std::size_t NextLineFeed(const char* p, std::size_t size) {
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  for (std::size_t at = 0; at < size; at += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    const auto found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)));
    if (found != 0) {
      const std::size_t lf_at = at + static_cast<std::size_t>(__builtin_ctz(found));
      return lf_at < size ? lf_at : size;
    }
  }
  return size;
#else
  const void* const found = std::memchr(p, '\n', size);
  return found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - p) : size;
#endif
}

}  // namespace tarnsift::filter
