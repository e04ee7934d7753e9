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
#elif defined(__ARM_NEON)
#include <arm_neon.h>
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

#if defined(__ARM_NEON)
// FindLineByte 16 bytes a step in NEON. Reads up to 15 bytes past `end`.
inline const char* FindLineByteNeon(const char* p, const char* end) {
  // One table lookup marks all three: a byte of 16 or more indexes past the
  // table and gives 0.
  static constexpr std::uint8_t kLineBytes[16] = {
      0xFF, 0, 0,    0, 0, 0,    0, 0,  // NUL at 0
      0,    0, 0xFF, 0, 0, 0xFF, 0, 0,  // LF at 10, CR at 13
  };
  const uint8x16_t line_bytes = vld1q_u8(kLineBytes);
  for (; p < end; p += 16) {
    const uint8x16_t hit =
        vqtbl1q_u8(line_bytes, vld1q_u8(reinterpret_cast<const std::uint8_t*>(p)));
    // No byte mask of a compare: a shift by 4 narrowing each pair of bytes
    // gives 4 bits a byte.
    const std::uint64_t bits =
        vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(hit), 4)), 0);
    if (bits != 0) {
      const char* found = p + __builtin_ctzll(bits) / 4;
      return found < end ? found : end;
    }
  }
  return end;
}
#endif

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
#elif defined(__ARM_NEON)
  return FindLineByteNeon(p, end);
#elif defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return FindLineByteWords(p, end);
#else
  while (p < end && !IsLineByte(static_cast<unsigned char>(*p))) ++p;
  return p;
#endif
}

#if defined(__ARM_NEON)
// NextLineFeed 64 bytes a branch in NEON, as the SSE2 loop: inline, where
// memchr's call, its start and its end took more than the scan of a line.
inline std::size_t NextLineFeedNeon(const char* p, std::size_t size) {
  const auto* const bytes = reinterpret_cast<const std::uint8_t*>(p);
  const uint8x16_t lf = vdupq_n_u8('\n');
  // 4 bits a byte, by a shift by 4 narrowing each pair of bytes.
  auto nibbles = [](uint8x16_t all_or_none) {
    return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(all_or_none), 4)), 0);
  };
  for (std::size_t at = 0; at < size; at += 64) {
    uint8x16_t found[4];
    for (std::size_t k = 0; k < 4; ++k) found[k] = vceqq_u8(vld1q_u8(bytes + at + 16 * k), lf);
    if (nibbles(vorrq_u8(vorrq_u8(found[0], found[1]), vorrq_u8(found[2], found[3]))) == 0) {
      continue;
    }
    std::size_t lf_at = at;
    std::uint64_t bits = nibbles(found[0]);
    for (std::size_t k = 1; k < 4 && bits == 0; ++k, lf_at += 16) bits = nibbles(found[k]);
    lf_at += static_cast<std::size_t>(__builtin_ctzll(bits)) / 4;
    return lf_at < size ? lf_at : size;
  }
  return size;
}
#endif

// The offset of the first LF in the `size` bytes at `p`, or `size`; reads up
// to 63 bytes past them. Inline, for the short way to a line's end.
inline std::size_t NextLineFeed(const char* p, std::size_t size) {
#if defined(__SSE2__)
  // 64 bytes a branch: most lines end within the first 64, and after how
  // many blocks of 16 a line ends is what no predictor learns.
  const __m128i lf = _mm_set1_epi8('\n');
  auto line_feeds = [&](std::size_t at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    return static_cast<std::uint64_t>(
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf))));
  };
  for (std::size_t at = 0; at < size; at += 64) {
    const std::uint64_t found = line_feeds(at) | line_feeds(at + 16) << 16 |
                                line_feeds(at + 32) << 32 | line_feeds(at + 48) << 48;
    if (found != 0) {
      const std::size_t lf_at = at + static_cast<std::size_t>(__builtin_ctzll(found));
      return lf_at < size ? lf_at : size;
    }
  }
  return size;
#elif defined(__ARM_NEON)
  return NextLineFeedNeon(p, size);
#else
  const void* const found = std::memchr(p, '\n', size);
  return found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - p) : size;
#endif
}

// The scans that have a loop for each kind of processor, one table of them
// for each `Level`. Each call scans a whole run or stretch, so the call
// through the table costs nothing beside it.
struct LineScans {
  // From `p`, at the start of a line, the end of the longest run of whole
  // lines that each end in CR LF, hold no CR, LF or NUL, and are at most
  // `max_line` (64 or more) bytes long. Reads up to 63 bytes past `end`.
  const char* (*plain_lines_end)(const char* p, const char* end, std::size_t max_line);
  // The number of LF bytes in [p, p + size). Reads up to 15 bytes past them.
  std::size_t (*count_line_feeds)(const char* p, std::size_t size);
};

// The widest loops within `level` that this processor runs; chosen once for
// each level.
const LineScans& LineScansFor(Level level);

}  // namespace tarnsift::scan
