#include "filter/scan/line_scan.h"

#include <algorithm>

#if TARNSIFT_HAVE_AVX2
#include <immintrin.h>
#endif
#if defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace tarnsift::scan {

namespace {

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
  // A log seldom holds a NUL: the lowest byte of the 64 tells whether one
  // is there, before their mask is built.
  const __m128i least =
      _mm_min_epu8(_mm_min_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16))),
                   _mm_min_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)),
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48))));
  const bool any_nul = _mm_movemask_epi8(_mm_cmpeq_epi8(least, _mm_setzero_si128())) != 0;
  nul = any_nul ? ByteMask64(p, _mm_setzero_si128()) : 0;
#else
  cr = lf = nul = 0;
  for (int i = 0; i < 64; ++i) {
    cr |= std::uint64_t{p[i] == '\r'} << i;
    lf |= std::uint64_t{p[i] == '\n'} << i;
    nul |= std::uint64_t{p[i] == '\0'} << i;
  }
#endif
}

// One 64-byte block of a plain-line scan, given its CR, LF and NUL masks:
// moves `line_start` past the plain lines that end in it; true when the run
// of plain lines ends here.
inline bool PlainBlock(const char* base, const char* end, std::size_t max_line, std::uint64_t cr,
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

// The whole blocks from `base` on that `bad_block(block, lfs)` finds plain
// throughout, which gives their LF mask: moves `base` past them and
// `line_start` past the lines that end in them. False when a line grows
// past `max_line` there.
template <typename BadBlockTest>
inline bool PlainBlocks(const char*& base, const char* end, std::size_t max_line,
                        const char*& line_start, BadBlockTest bad_block) {
  std::uint64_t lfs = 0;
  for (; end - base >= 64 && !bad_block(base, lfs); base += 64) {
    if (lfs != 0 && static_cast<std::size_t>(base + 64 - line_start) <= max_line + 2) {
      line_start = base + 64 - __builtin_clzll(lfs);
      continue;
    }
    if (lfs != 0) {
      const char* first_lf = base + __builtin_ctzll(lfs);
      if (static_cast<std::size_t>(first_lf + 1 - line_start) > max_line + 2) return false;
      line_start = base + 64 - __builtin_clzll(lfs);
    }
    if (static_cast<std::size_t>(base + 64 - line_start) > max_line + 2) return false;
  }
  return true;
}

#if defined(__SSE2__)
// Whether the whole block of 64 at `base`, not the first of a scan, holds a
// NUL, an LF after a byte other than CR or a CR before a byte other than LF;
// `lf` is its LFs' mask. Tested in registers, each byte's CR from the byte
// before it, so that the masks of CR and NUL need not be built.
inline bool BadBlock(const char* base, std::uint64_t& lf) {
  const __m128i cr_byte = _mm_set1_epi8('\r');
  const __m128i lf_byte = _mm_set1_epi8('\n');
  __m128i bad = _mm_setzero_si128();
  __m128i least = _mm_set1_epi8(-1);
  lf = 0;
  for (std::ptrdiff_t quarter = 0; quarter < 4; ++quarter) {
    const char* const at = base + 16 * quarter;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at - 1));
    const __m128i lfs = _mm_cmpeq_epi8(v, lf_byte);
    bad = _mm_or_si128(bad, _mm_xor_si128(lfs, _mm_cmpeq_epi8(before, cr_byte)));
    least = _mm_min_epu8(least, v);
    lf |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(lfs))} << (16 * quarter);
  }
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(least, _mm_setzero_si128()));
  return _mm_movemask_epi8(bad) != 0;
}
#endif

const char* FindPlainLinesEndPortable(const char* p, const char* end, std::size_t max_line) {
  const char* line_start = p;
  std::uint64_t carry = 0;  // a CR in the last byte of the block before
  for (const char* base = p; base < end; base += 64) {
#if defined(__SSE2__)
    if (base != p) {
      // Most blocks are plain throughout: then only their LFs matter, and
      // only where a line may have grown too long.
      if (!PlainBlocks(base, end, max_line, line_start,
                       [](const char* at, std::uint64_t& lfs) { return BadBlock(at, lfs); })) {
        return line_start;
      }
      if (base == end) break;
      carry = base[-1] == '\r' ? 1 : 0;
    }
#endif
    std::uint64_t cr = 0;
    std::uint64_t lf = 0;
    std::uint64_t nul = 0;
    LineByteMasks(base, cr, lf, nul);
    if (PlainBlock(base, end, max_line, cr, lf, nul, carry, line_start)) break;
  }
  return line_start;
}

#if TARNSIFT_HAVE_AVX2
// The same with two 32-byte loads a block.
__attribute__((target("avx2"))) const char* FindPlainLinesEndAvx2(const char* p, const char* end,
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
    if (PlainBlock(base, end, max_line, mask(low, high, cr_byte), mask(low, high, lf_byte),
                   mask(low, high, zero), carry, line_start)) {
      break;
    }
  }
  return line_start;
}

// The same with whole-register byte compares into masks, where AVX-512 has them.
__attribute__((target("avx512f,avx512bw"))) const char* FindPlainLinesEndAvx512(
    const char* p, const char* end, std::size_t max_line) {
  const __m512i cr_byte = _mm512_set1_epi8('\r');
  const __m512i lf_byte = _mm512_set1_epi8('\n');
  const char* line_start = p;
  std::uint64_t carry = 0;
  const char* base = p;
  // Four blocks a round while they hold no byte out of place and no line
  // can reach the limit in them: the lines' ends then matter only for where
  // the last one starts. Any other round is done again block by block.
  for (; max_line + 2 >= 256 && end - base >= 256; base += 256) {
    std::uint64_t lf[4];
    std::uint64_t bad = 0;
    std::uint64_t next_carry = carry;
    for (std::size_t i = 0; i < 4; ++i) {
      const __m512i bytes = _mm512_loadu_si512(base + 64 * i);
      const std::uint64_t cr = _mm512_cmpeq_epi8_mask(bytes, cr_byte);
      lf[i] = _mm512_cmpeq_epi8_mask(bytes, lf_byte);
      bad |= _mm512_testn_epi8_mask(bytes, bytes) | (lf[i] ^ ((cr << 1) | next_carry));
      next_carry = cr >> 63;
    }
    if (bad != 0 || static_cast<std::size_t>(base + 256 - line_start) > max_line + 2) break;
    carry = next_carry;
    // After the last LF, by masks: whether a block holds one is what no
    // predictor learns.
    auto start = static_cast<std::size_t>(line_start - p);
    for (std::size_t i = 0; i < 4; ++i) {
      const std::size_t after = static_cast<std::size_t>(base - p) + 64 * (i + 1) -
                                static_cast<std::size_t>(__builtin_clzll(lf[i] | 1));
      const std::size_t moves = std::size_t{0} - std::size_t{lf[i] != 0};
      start = (after & moves) | (start & ~moves);
    }
    line_start = p + start;
  }
  for (; base < end; base += 64) {
    const __m512i bytes = _mm512_loadu_si512(base);
    if (PlainBlock(base, end, max_line, _mm512_cmpeq_epi8_mask(bytes, cr_byte),
                   _mm512_cmpeq_epi8_mask(bytes, lf_byte), _mm512_testn_epi8_mask(bytes, bytes),
                   carry, line_start)) {
      break;
    }
  }
  return line_start;
}
#endif

#if TARNSIFT_HAVE_AVX2
// The count of LFs with whole-register compares into masks, where AVX-512 has them.
__attribute__((target("avx512f,avx512bw,popcnt"))) std::size_t CountLineFeedsAvx512(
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

// CountLineFeeds in SSE2, or a byte at a time without it.
std::size_t CountLineFeedsPortable(const char* p, std::size_t size) {
  std::size_t count = 0;
  std::size_t at = 0;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  auto line_feeds = [&](std::size_t from) {
    return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from)), lf);
  };
  auto add = [&](__m128i counters) {
    const __m128i sums = _mm_sad_epu8(counters, _mm_setzero_si128());
    count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  };
  // 64 bytes a round into two sets of byte counters, summed into 64-bit
  // lanes before they can wrap (127 rounds add at most 254 to each).
  while (at + 64 <= size) {
    __m128i front = _mm_setzero_si128();
    __m128i back = _mm_setzero_si128();
    for (int round = 0; round < 127 && at + 64 <= size; ++round, at += 64) {
      front = _mm_sub_epi8(front, _mm_add_epi8(line_feeds(at), line_feeds(at + 16)));
      back = _mm_sub_epi8(back, _mm_add_epi8(line_feeds(at + 32), line_feeds(at + 48)));
    }
    add(front);
    add(back);
  }
  // The rest in blocks of 16, the last one cut at `size`: within the slack.
  if (at < size) {
    // Read from 16 - n on, its first n bytes are set.
    alignas(16) static constexpr unsigned char kFirstBytes[32] = {
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    __m128i counters = _mm_setzero_si128();
    for (; at + 16 < size; at += 16) counters = _mm_sub_epi8(counters, line_feeds(at));
    const __m128i in_size =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kFirstBytes + 16 - (size - at)));
    add(_mm_sub_epi8(counters, _mm_and_si128(line_feeds(at), in_size)));
  }
  return count;
#else
  for (; at < size; ++at) count += p[at] == '\n';
  return count;
#endif
}

#if defined(__ARM_NEON)
// NEON has no byte mask of a compare: each lane of a compare keeps its own
// bit of a mask byte (an AND with the weights 1 to 128), and pairwise adds
// gather eight lanes into that byte. These are the 64 lanes' bits summed
// in fours: one more pairwise add makes them a mask's 8 bytes.
inline uint8x16_t InFours(const uint8x16_t (&all_or_none)[4]) {
  static constexpr std::uint8_t kWeights[16] = {1, 2, 4, 8, 16, 32, 64, 128,
                                                1, 2, 4, 8, 16, 32, 64, 128};
  const uint8x16_t weights = vld1q_u8(kWeights);
  uint8x16_t bits[4];
  for (std::size_t k = 0; k < 4; ++k) bits[k] = vandq_u8(all_or_none[k], weights);
  return vpaddq_u8(vpaddq_u8(bits[0], bits[1]), vpaddq_u8(bits[2], bits[3]));
}

// BadBlock in NEON: whether the whole block of 64 at `base`, not the first
// of a scan, holds a NUL, an LF after a byte other than CR or a CR before a
// byte other than LF; `lf` is its LFs' mask.
inline bool BadBlockNeon(const char* base, std::uint64_t& lf) {
  const auto* const bytes = reinterpret_cast<const std::uint8_t*>(base);
  const auto* const before = bytes - 1;
  const uint8x16_t cr_byte = vdupq_n_u8('\r');
  const uint8x16_t lf_byte = vdupq_n_u8('\n');
  const uint8x16_t v[4] = {vld1q_u8(bytes), vld1q_u8(bytes + 16), vld1q_u8(bytes + 32),
                           vld1q_u8(bytes + 48)};
  const uint8x16_t crs_before[4] = {
      vceqq_u8(vld1q_u8(before), cr_byte), vceqq_u8(vld1q_u8(before + 16), cr_byte),
      vceqq_u8(vld1q_u8(before + 32), cr_byte), vceqq_u8(vld1q_u8(before + 48), cr_byte)};
  uint8x16_t lfs[4];
  for (std::size_t k = 0; k < 4; ++k) lfs[k] = vceqq_u8(v[k], lf_byte);
  const uint8x16_t least = vminq_u8(vminq_u8(v[0], v[1]), vminq_u8(v[2], v[3]));
  const uint8x16_t bad =
      vorrq_u8(vorrq_u8(veorq_u8(lfs[0], crs_before[0]), veorq_u8(lfs[1], crs_before[1])),
               vorrq_u8(vorrq_u8(veorq_u8(lfs[2], crs_before[2]), veorq_u8(lfs[3], crs_before[3])),
                        vceqzq_u8(least)));
  const uint8x16_t lf_fours = InFours(lfs);
  lf = vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(lf_fours, lf_fours)), 0);
  // 4 bits a byte, by a shift by 4 narrowing each pair of bytes.
  return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(bad), 4)), 0) != 0;
}

// The plain-line scan with NEON masks.
const char* FindPlainLinesEndNeon(const char* p, const char* end, std::size_t max_line) {
  const uint8x16_t cr_byte = vdupq_n_u8('\r');
  const uint8x16_t lf_byte = vdupq_n_u8('\n');
  auto equal = [](const uint8x16_t(&v)[4], uint8x16_t byte) {
    const uint8x16_t all_or_none[4] = {vceqq_u8(v[0], byte), vceqq_u8(v[1], byte),
                                       vceqq_u8(v[2], byte), vceqq_u8(v[3], byte)};
    return InFours(all_or_none);
  };
  const char* line_start = p;
  std::uint64_t carry = 0;  // a CR in the last byte of the block before
  for (const char* base = p; base < end; base += 64) {
    if (base != p) {
      // Most blocks are plain throughout: then only their LFs matter, and
      // only where a line may have grown too long.
      if (!PlainBlocks(base, end, max_line, line_start,
                       [](const char* at, std::uint64_t& lfs) { return BadBlockNeon(at, lfs); })) {
        return line_start;
      }
      if (base == end) break;
      carry = base[-1] == '\r' ? 1 : 0;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(base);
    const uint8x16_t v[4] = {vld1q_u8(bytes), vld1q_u8(bytes + 16), vld1q_u8(bytes + 32),
                             vld1q_u8(bytes + 48)};
    const uint64x2_t cr_lf = vreinterpretq_u64_u8(vpaddq_u8(equal(v, cr_byte), equal(v, lf_byte)));
    // A log seldom holds a NUL: the lowest byte of the 64 tells whether one
    // is there, before their mask is built.
    std::uint64_t nul = 0;
    if (vminvq_u8(vminq_u8(vminq_u8(v[0], v[1]), vminq_u8(v[2], v[3]))) == 0) {
      const uint8x16_t nuls = equal(v, vdupq_n_u8(0));
      nul = vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(nuls, nuls)), 0);
    }
    if (PlainBlock(base, end, max_line, vgetq_lane_u64(cr_lf, 0), vgetq_lane_u64(cr_lf, 1), nul,
                   carry, line_start)) {
      break;
    }
  }
  return line_start;
}

// CountLineFeeds in NEON: 64 bytes a round into byte counters, summed before
// they wrap. Reads nothing past the span.
std::size_t CountLineFeedsNeon(const char* p, std::size_t size) {
  const auto* const bytes = reinterpret_cast<const std::uint8_t*>(p);
  const uint8x16_t lf = vdupq_n_u8('\n');
  std::size_t count = 0;
  if (size < 16) {
    for (std::size_t at = 0; at < size; ++at) count += p[at] == '\n';
    return count;
  }
  std::size_t at = 0;
  while (size - at >= 64) {
    uint8x16_t counters[4] = {vdupq_n_u8(0), vdupq_n_u8(0), vdupq_n_u8(0), vdupq_n_u8(0)};
    const std::size_t rounds = std::min<std::size_t>(255, (size - at) / 64);
    for (std::size_t round = 0; round < rounds; ++round, at += 64) {
      for (std::size_t k = 0; k < 4; ++k) {
        counters[k] = vsubq_u8(counters[k], vceqq_u8(vld1q_u8(bytes + at + 16 * k), lf));
      }
    }
    for (const uint8x16_t counter : counters) count += vaddlvq_u8(counter);
  }
  uint8x16_t counter = vdupq_n_u8(0);
  for (; at + 16 <= size; at += 16) counter = vsubq_u8(counter, vceqq_u8(vld1q_u8(bytes + at), lf));
  if (at < size) {
    // The span's last 16 bytes, less those counted already.
    static constexpr std::uint8_t kLanes[16] = {0, 1, 2,  3,  4,  5,  6,  7,
                                                8, 9, 10, 11, 12, 13, 14, 15};
    const uint8x16_t counted =
        vcltq_u8(vld1q_u8(kLanes), vdupq_n_u8(static_cast<std::uint8_t>(16 - (size - at))));
    counter = vsubq_u8(counter, vbicq_u8(vceqq_u8(vld1q_u8(bytes + size - 16), lf), counted));
  }
  return count + vaddlvq_u8(counter);
}
#endif

LineScans Choose(Level level) {
  LineScans scans = {FindPlainLinesEndPortable, CountLineFeedsPortable};
#if defined(__ARM_NEON)
  // Every 64-bit ARM processor has NEON, as every x86-64 one has SSE2.
  scans = {FindPlainLinesEndNeon, CountLineFeedsNeon};
#endif
#if TARNSIFT_HAVE_AVX2
  if (level != Level::kPortable && HasAvx2()) scans.plain_lines_end = FindPlainLinesEndAvx2;
  if (level == Level::kWidest && HasAvx512Bw()) {
    scans = {FindPlainLinesEndAvx512, CountLineFeedsAvx512};
  }
#else
  (void)level;
#endif
  return scans;
}

}  // namespace

const LineScans& LineScansFor(Level level) {
  static const LineScans kChosen[] = {Choose(Level::kPortable), Choose(Level::kVector),
                                      Choose(Level::kWidest)};
  return kChosen[static_cast<int>(level)];
}

}  // namespace tarnsift::scan
