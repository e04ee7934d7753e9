/*
 * Finds the first occurrence of a pattern by comparing two of its bytes at many places at once and
 * verifying in full only where both agree. The constructor chooses the two bytes and settles which
 * loop runs; FindFirst works out the last place a match can start and hands it to that loop. The
 * loops try starts in ascending order, so the first one verified is the answer, and npos means
 * there is none. The vector loops load whole blocks, so some bytes past the text's end must be
 * readable.
 */
#include "filter/search/single_search.h"

#include <cstring>
#include <utility>

#include "filter/scan/cpu.h"
#include "filter/scan/same_bytes.h"
#include "filter/search/byte_commonness.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif
#if TARNSIFT_HAVE_AVX2
#include <immintrin.h>
#endif

namespace tarnsift::filter {

namespace {

#if TARNSIFT_HAVE_AVX2
// FindFirst's loop at 32 places a step.
__attribute__((target("avx2"))) std::size_t FindAvx2(const char* line, std::size_t last_start,
                                                     std::string_view pattern,
                                                     const std::size_t (&rare)[2]) {
  const __m256i first = _mm256_set1_epi8(pattern[rare[0]]);
  const __m256i last = _mm256_set1_epi8(pattern[rare[1]]);
  for (std::size_t at = 0; at <= last_start; at += 32) {
    // Both loads use the same `at`, so bit n of the mask stands for start at + n in each. They
    // begin inside the text but may run up to 31 bytes past its end.
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line + at + rare[0]));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line + at + rare[1]));
    auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last))));
    // Places after last_start must not count, since a match there would run past the text. With
    // last_start - at = 4 the mask is (2 << 4) - 1 = 31, which keeps places 0 to 4.
    if (last_start - at < 31) mask &= (std::uint32_t{2} << (last_start - at)) - 1;
    while (mask != 0) {
      const std::size_t start = at + static_cast<std::size_t>(__builtin_ctz(mask));
      if (scan::SameBytes(line + start, pattern.data(), pattern.size())) return start;
      mask &= mask - 1;
    }
  }
  return std::string_view::npos;
}
#endif

#if defined(__SSE2__)
// FindFirst's loop at 16 places a block, two blocks a step while both lie
// before the last start, with one branch for both.
std::size_t FindSse2(const char* text, std::size_t last_start, std::string_view pattern,
                     const std::size_t (&rare)[2]) {
  const __m128i first = _mm_set1_epi8(pattern[rare[0]]);
  const __m128i last = _mm_set1_epi8(pattern[rare[1]]);
  auto block = [&](std::size_t at) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at + rare[0]));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at + rare[1]));
    return _mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last));
  };
  auto first_in = [&](std::size_t at, std::uint32_t mask) {
    for (; mask != 0; mask &= mask - 1) {
      const std::size_t start = at + static_cast<std::size_t>(__builtin_ctz(mask));
      if (scan::SameBytes(text + start, pattern.data(), pattern.size())) return start;
    }
    return std::string_view::npos;
  };
  std::size_t at = 0;
  // While at + 31 is a valid start, all 32 places are, so nothing is masked off here. At most 31
  // starts are left for the loop below.
  for (; at + 31 <= last_start; at += 32) {
    const __m128i low = block(at);
    const __m128i high = block(at + 16);
    if (_mm_movemask_epi8(_mm_or_si128(low, high)) == 0) continue;
    // The high block takes bits 16 to 31, so the lowest set bit is still the earliest start: bit 3
    // of `high` becomes bit 19, start at + 19.
    const auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(low)) |
                      static_cast<std::uint32_t>(_mm_movemask_epi8(high)) << 16;
    const std::size_t start = first_in(at, mask);
    if (start != std::string_view::npos) return start;
  }
  for (; at <= last_start; at += 16) {
    auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(block(at)));
    if (last_start - at < 15) mask &= (2u << (last_start - at)) - 1;
    const std::size_t start = first_in(at, mask);
    if (start != std::string_view::npos) return start;
  }
  return std::string_view::npos;
}
#endif

#if defined(__ARM_NEON)
// FindFirst's loop in NEON at 32 places a step. A step tests the rarest byte
// alone and the second only where the rarest is there: as few instructions
// as the C library's memchr takes for 32 bytes, and no call for each place
// the rarest byte is found.
std::size_t FindNeon(const char* text, std::size_t last_start, std::string_view pattern,
                     const std::size_t (&rare)[2]) {
  const auto* const rarest = reinterpret_cast<const std::uint8_t*>(text + rare[0]);
  const auto* const second = reinterpret_cast<const std::uint8_t*>(text + rare[1]);
  const uint8x16_t rarest_byte = vdupq_n_u8(static_cast<std::uint8_t>(pattern[rare[0]]));
  const uint8x16_t second_byte = vdupq_n_u8(static_cast<std::uint8_t>(pattern[rare[1]]));
  // No byte mask of a compare: a shift by 4 narrowing each pair of bytes
  // gives 4 bits a place.
  auto places = [](uint8x16_t all_or_none) {
    // Place n fills bits 4n to 4n + 3, all set or all clear.
    return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(all_or_none), 4)), 0);
  };
  auto first_in = [&](std::size_t at, std::uint64_t mask) {
    // Keeps one bit of each four, so that clearing the lowest set bit drops a whole place. Bit 20
    // is place 20 / 4 = 5.
    for (mask &= 0x1111111111111111u; mask != 0; mask &= mask - 1) {
      const std::size_t start = at + static_cast<std::size_t>(__builtin_ctzll(mask)) / 4;
      if (scan::SameBytes(text + start, pattern.data(), pattern.size())) return start;
    }
    return std::string_view::npos;
  };
  auto both = [&](std::size_t at, uint8x16_t rarest_there) {
    return places(vandq_u8(rarest_there, vceqq_u8(vld1q_u8(second + at), second_byte)));
  };
  // A pointer, so that the two loads are one.
  const std::uint8_t* step = rarest;
  // The difference is signed: `step` can end one past `last_step`, which gives -1 and stops the
  // loop.
  for (const std::uint8_t* const last_step = rarest + last_start; last_step - step >= 31;
       step += 32) {
    const uint8x16_t low = vceqq_u8(vld1q_u8(step), rarest_byte);
    const uint8x16_t high = vceqq_u8(vld1q_u8(step + 16), rarest_byte);
    if (places(vorrq_u8(low, high)) == 0) continue;
    const auto at = static_cast<std::size_t>(step - rarest);
    std::size_t start = first_in(at, both(at, low));
    if (start == std::string_view::npos) start = first_in(at + 16, both(at + 16, high));
    if (start != std::string_view::npos) return start;
  }
  for (auto at = static_cast<std::size_t>(step - rarest); at <= last_start; at += 16) {
    std::uint64_t mask = both(at, vceqq_u8(vld1q_u8(rarest + at), rarest_byte));
    // Four bits a place: with last_start - at = 2, (16 << 8) - 1 = 4095 keeps twelve bits, places
    // 0 to 2.
    if (last_start - at < 15) mask &= (std::uint64_t{16} << (4 * (last_start - at))) - 1;
    const std::size_t start = first_in(at, mask);
    if (start != std::string_view::npos) return start;
  }
  return std::string_view::npos;
}
#endif

// FindFirst's loop without SSE2: memchr is vectorised in the C library where
// this loop is not.
std::size_t FindWithMemchr(const char* text, std::size_t last_start, std::string_view pattern,
                           const std::size_t (&rare)[2]) {
  const char rarest = pattern[rare[0]];
  const char second = pattern[rare[1]];
  for (std::size_t at = 0; at <= last_start;) {
    // The range covers the rarest byte of the starts from `at` to last_start and no more: with
    // last_start 6, rare[0] 2 and `at` 0, it is the 7 bytes from offset 2.
    const void* hit = std::memchr(text + at + rare[0], rarest, last_start - at + 1);
    if (hit == nullptr) return std::string_view::npos;
    const auto start = static_cast<std::size_t>(static_cast<const char*>(hit) - text) - rare[0];
    if (text[start + rare[1]] == second &&
        scan::SameBytes(text + start, pattern.data(), pattern.size())) {
      return start;
    }
    at = start + 1;
  }
  return std::string_view::npos;
}

}  // namespace

// The two rarest bytes, so that a line of repeated common bytes does not
// verify at every place.
SingleSearch::SingleSearch(std::string pattern, std::string_view sample, Loop loop)
    : LinesOneAtATime(scan::LineScansFor(loop == Loop::kWidest ? scan::Level::kWidest
                                                               : scan::Level::kPortable)),
      pattern_(std::move(pattern)),
      length_(pattern_.size()),
      loop_(loop == Loop::kWidest && !scan::HasAvx2() ? Loop::kWithoutAvx2 : loop) {
  std::size_t seen[256] = {};
  for (char c : sample) ++seen[static_cast<unsigned char>(c)];
  // With a sample, a byte that never occurs in it counts 0 and so is the rarest there can be.
  auto commonness = [&](std::size_t at) -> std::size_t {
    const auto c = static_cast<unsigned char>(pattern_[at]);
    return sample.empty() ? static_cast<std::size_t>(ByteCommonness(c)) : seen[c];
  };
  auto rarer = [&](std::size_t a, std::size_t b) { return commonness(a) < commonness(b); };
  rare_[0] = 0;
  for (std::size_t i = 1; i < pattern_.size(); ++i) {
    if (rarer(i, rare_[0])) rare_[0] = i;
  }
  // Begins at a place other than rare_[0], or the loop below could leave both the same. Only a
  // one-byte pattern gets 0 for both; an empty one would wrap here.
  rare_[1] = rare_[0] == 0 ? pattern_.size() - 1 : 0;
  // For "abca" with counts a 5, b 1, c 3, rare_[0] is 1 and rare_[1] goes from 0 to 2. The
  // comparison is strict, so a tie keeps the place already held.
  for (std::size_t i = 0; i < pattern_.size(); ++i) {
    if (i != rare_[0] && rarer(i, rare_[1])) rare_[1] = i;
  }
  // Comes after the loops above, which take pattern_.size() as the pattern's length; from here on
  // only length_ gives it.
  pattern_.append(8, '\0');
}

std::size_t SingleSearch::FindFirst(const char* text, std::size_t size) const {
  // Without this the unsigned subtraction below would wrap to a huge last_start.
  if (length_ > size) return std::string_view::npos;
  const std::size_t last_start = size - length_;
  const std::string_view pattern(pattern_.data(), length_);
#if TARNSIFT_HAVE_AVX2
  // The constructor turns kWidest into kWithoutAvx2 where the processor lacks AVX2, so no check is
  // needed for each call.
  if (loop_ == Loop::kWidest) return FindAvx2(text, last_start, pattern, rare_);
#endif
#if defined(__SSE2__)
  if (loop_ == Loop::kWithoutAvx2) return FindSse2(text, last_start, pattern, rare_);
#elif defined(__ARM_NEON)
  if (loop_ == Loop::kWithoutAvx2) return FindNeon(text, last_start, pattern, rare_);
#endif
  // Runs for kWithoutSse2, and for kWithoutAvx2 in a build with neither SSE2 nor NEON.
  return FindWithMemchr(text, last_start, pattern, rare_);
}

}  // namespace tarnsift::filter
