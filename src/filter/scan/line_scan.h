// The vector scans behind the text-line rules and the searches' line loops:
// the first byte that can end or change a line, the end of a run of plain
// lines, the next line feed and the line feeds in a stretch. They read past
// the end of what they scan, within kSearchSlack. Knows nothing of files or
// patterns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "filter/scan/cpu.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if TARNSIFT_HAVE_AVX2
#include <immintrin.h>
#endif

namespace tarnsift::scan {

// True for the bytes that stop the fast line path: CR, LF and NUL.
inline bool IsLineByte(unsigned char c) { return c == '\r' || c == '\n' || c == '\0'; }

// FindLineByte eight bytes a step in plain integers, for processors without
// SSE2; little-endian only. Reads up to 7 bytes past `end`.
inline const char* FindLineByteWords(const char* p, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  // The lowest byte flagged is exact; a borrow may flag bytes above it.
  auto zero_bytes = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  for (; p < end; p += 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    const std::uint64_t hit =
        zero_bytes(v ^ (kOnes * '\r')) | zero_bytes(v ^ (kOnes * '\n')) | zero_bytes(v);
    if (hit != 0) {
      const char* found = p + __builtin_ctzll(hit) / 8;
      return found < end ? found : end;
    }
  }
  return end;
}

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
#elif defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return FindLineByteWords(p, end);
#else
  while (p < end && !IsLineByte(static_cast<unsigned char>(*p))) ++p;
  return p;
#endif
}

#if defined(__SSE2__)
// One bit per byte of the 64 at `p` that equals `byte`.
inline std::uint64_t ByteMask64(const char* p, __m128i byte) {
  std::uint64_t mask = 0;
  for (std::ptrdiff_t quarter = 0; quarter < 4; ++quarter) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * quarter));
    const auto bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, byte)));
    mask |= std::uint64_t{bits} << (16 * quarter);
  }
  return mask;
}
#endif

// The CR, LF and NUL bytes among the 64 at `p`, one bit per byte.
inline void LineByteMasks(const char* p, std::uint64_t& cr, std::uint64_t& lf, std::uint64_t& nul) {
#if defined(__SSE2__)
  cr = ByteMask64(p, _mm_set1_epi8('\r'));
  lf = ByteMask64(p, _mm_set1_epi8('\n'));
  nul = ByteMask64(p, _mm_setzero_si128());
#else
  cr = lf = nul = 0;
  for (int i = 0; i < 64; ++i) {
    cr |= std::uint64_t{p[i] == '\r'} << i;
    lf |= std::uint64_t{p[i] == '\n'} << i;
    nul |= std::uint64_t{p[i] == '\0'} << i;
  }
#endif
}

// One 64-byte chunk of FindPlainLinesEnd, given its CR, LF and NUL masks:
// moves `line_start` past the plain lines that end in it; true when the run
// of plain lines ends here.
inline bool PlainChunk(const char* base, const char* end, std::size_t max_line, std::uint64_t cr,
                       std::uint64_t lf, std::uint64_t nul, std::uint64_t& carry,
                       const char*& line_start) {
  const auto valid = static_cast<std::size_t>(end - base);
  const std::uint64_t in_range = valid < 64 ? (std::uint64_t{1} << valid) - 1 : ~std::uint64_t{0};
  const std::uint64_t expected_lf = (cr << 1) | carry;
  carry = cr >> 63;
  // Every LF must follow a CR and every CR precede an LF.
  const std::uint64_t bad = (nul | (lf ^ expected_lf)) & in_range;
  const std::uint64_t good_lf = (bad != 0 ? lf & ((bad & (~bad + 1)) - 1) : lf) & in_range;
  if (good_lf != 0) {
    const char* first_lf = base + __builtin_ctzll(good_lf);
    if (static_cast<std::size_t>(first_lf + 1 - line_start) > max_line + 2) return true;
    line_start = base + 64 - __builtin_clzll(good_lf);
  }
  return bad != 0 || static_cast<std::size_t>(base + 64 - line_start) > max_line + 2;
}

inline const char* FindPlainLinesEndPortable(const char* p, const char* end, std::size_t max_line) {
  const char* line_start = p;
  std::uint64_t carry = 0;  // a CR in the last byte of the chunk before
  for (const char* base = p; base < end; base += 64) {
    std::uint64_t cr = 0;
    std::uint64_t lf = 0;
    std::uint64_t nul = 0;
    LineByteMasks(base, cr, lf, nul);
    if (PlainChunk(base, end, max_line, cr, lf, nul, carry, line_start)) break;
  }
  return line_start;
}

#if TARNSIFT_HAVE_AVX2
// The same with two 32-byte loads a chunk.
__attribute__((target("avx2"))) inline const char* FindPlainLinesEndAvx2(const char* p,
                                                                         const char* end,
                                                                         std::size_t max_line) {
  const __m256i cr_byte = _mm256_set1_epi8('\r');
  const __m256i lf_byte = _mm256_set1_epi8('\n');
  const __m256i zero = _mm256_setzero_si256();
  auto mask = [](__m256i low, __m256i high, __m256i byte) __attribute__((target("avx2"))) {
    const auto lo = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, byte)));
    const auto hi = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, byte)));
    return std::uint64_t{lo} | (std::uint64_t{hi} << 32);
  };
  const char* line_start = p;
  std::uint64_t carry = 0;
  for (const char* base = p; base < end; base += 64) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + 32));
    if (PlainChunk(base, end, max_line, mask(low, high, cr_byte), mask(low, high, lf_byte),
                   mask(low, high, zero), carry, line_start)) {
      break;
    }
  }
  return line_start;
}

// The same with whole-register byte compares into masks, where AVX-512 has them.
__attribute__((target("avx512f,avx512bw"))) inline const char* FindPlainLinesEndAvx512(
    const char* p, const char* end, std::size_t max_line) {
  const __m512i cr_byte = _mm512_set1_epi8('\r');
  const __m512i lf_byte = _mm512_set1_epi8('\n');
  const char* line_start = p;
  std::uint64_t carry = 0;
  for (const char* base = p; base < end; base += 64) {
    const __m512i bytes = _mm512_loadu_si512(base);
    if (PlainChunk(base, end, max_line, _mm512_cmpeq_epi8_mask(bytes, cr_byte),
                   _mm512_cmpeq_epi8_mask(bytes, lf_byte), _mm512_testn_epi8_mask(bytes, bytes),
                   carry, line_start)) {
      break;
    }
  }
  return line_start;
}
#endif

// From `p`, at the start of a line, the end of the longest run of whole lines
// that each end in CR LF, hold no CR, LF or NUL, and are at most `max_line`
// (64 or more) bytes long. Reads up to 63 bytes past `end`. `portable` pins
// the scan that runs without AVX2, for tests.
inline const char* FindPlainLinesEnd(const char* p, const char* end, std::size_t max_line,
                                     bool portable = false) {
#if TARNSIFT_HAVE_AVX2
  if (HasAvx512Bw() && !portable) return FindPlainLinesEndAvx512(p, end, max_line);
  if (HasAvx2() && !portable) return FindPlainLinesEndAvx2(p, end, max_line);
#endif
  (void)portable;
  return FindPlainLinesEndPortable(p, end, max_line);
}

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

}  // namespace tarnsift::scan
