// The bucket search's scans: the AVX2, AVX-512 VBMI and NEON loops over the
// tables that the bucket choice (bucket_search.cc) filled, and the
// verification of the places that pass them.
#include <algorithm>
#include <cstring>

#include "filter/scan/cpu.h"
#include "filter/scan/same_bytes.h"
#include "filter/search/bucket_search.h"

#if TARNSIFT_HAVE_AVX2
#include <immintrin.h>
#endif
#if TARNSIFT_HAVE_NEON
#include <arm_neon.h>
#endif

namespace tarnsift::filter {

namespace {

[[maybe_unused]] constexpr std::size_t kWidth = BucketSearch::kWidth;
// The AVX-512 loop also tests the byte after each window.
[[maybe_unused]] constexpr std::size_t kVbmiTested = kWidth + 1;

}  // namespace

// What the scan reads, gathered for the vectorised functions outside the class.
namespace {

// The start of a whole pattern at `at`, among those of the group of 8
// entries from `group` whose tested bytes are there (bit i of `same` for
// entry i), or npos.
template <typename Tables>
__attribute__((always_inline)) inline std::size_t FoundInGroup(const Tables& t, const char* text,
                                                               std::size_t size, std::size_t at,
                                                               std::uint32_t group, unsigned same) {
  for (; same != 0; same &= same - 1) {
    const auto& entry = t.entries[group + static_cast<std::uint32_t>(__builtin_ctz(same))];
    if (entry.offset > at) continue;
    const std::size_t start = at - entry.offset;
    if (entry.length <= size - start &&
        scan::SameBytes(text + start, t.bytes.data() + entry.start, entry.length)) {
      return start;
    }
  }
  return std::string_view::npos;
}

// What FindLines' loops keep from step to step, and how a hit and a step's
// line feeds move it on, for steps of kPlaces places whose masks have kBits
// bits a place, the lowest of them the place's.
template <typename Mask, std::size_t kPlaces, int kBits>
class LineSteps {
 public:
  using Bits = Mask;
  static constexpr std::size_t kStep = kPlaces;

  // The mask bits of the places before place `places` (kPlaces at most).
  [[gnu::always_inline]] static Mask Before(std::size_t places) {
    return places >= kPlaces ? ~Mask{0} : (Mask{1} << (kBits * places)) - 1;
  }

  // `places` less those of the lines already reported.
  [[gnu::always_inline]] Mask Unreported(std::size_t at, Mask places) const {
    return skip_ > at ? places & ~Before(skip_ - at) : places;
  }

  // Where the lines stand at the start of a step: the start of the line it
  // begins in, and the LFs before it.
  struct Position {
    std::size_t line_start;
    std::size_t lines;
  };
  Position position() const { return {line_start_, lines_}; }

  // Reports the line of a pattern found at place `j` of the step at `at`,
  // whose LFs are `lfs`, and takes its places out of `places`; `end_after(at)`
  // finds the line's end when no LF of the step follows `j`. True when the
  // search is over: `capacity` lines are reported, or the text's last.
  template <typename EndAfter>
  [[gnu::always_inline]] bool Report(std::size_t at, std::size_t j, Mask lfs, Mask& places,
                                     std::size_t size, LineHit* hits, std::size_t capacity,
                                     EndAfter end_after) {
    return ReportFrom(position(), at, j, lfs, places, size, hits, capacity, end_after);
  }

  // Report, for a step whose lines stood at `from`.
  template <typename EndAfter>
  [[gnu::always_inline]] bool ReportFrom(Position from, std::size_t at, std::size_t j, Mask lfs,
                                         Mask& places, std::size_t size, LineHit* hits,
                                         std::size_t capacity, EndAfter end_after) {
    const Mask before = lfs & Below(j);
    const Mask from_here = lfs & ~Below(j);
    const std::size_t start = before != 0 ? at + Place(Highest(before)) + 1 : from.line_start;
    const std::size_t end = from_here != 0 ? at + Place(Lowest(from_here)) : end_after(at);
    hits[count_++] = {start, end, from.lines + Count(before)};
    if (count_ == capacity || end == size) return true;
    skip_ = end + 1;
    places &= skip_ - at >= kPlaces ? 0 : ~Below(skip_ - at);
    return false;
  }

  // Moves past the step at `at` whose LFs are `lfs`, without a branch:
  // whether a step holds an LF is what no predictor learns.
  [[gnu::always_inline]] void Step(std::size_t at, Mask lfs) {
    const std::size_t after_last = at + Place(Highest(lfs | 1)) + 1;
    line_start_ = lfs != 0 ? after_last : line_start_;
    lines_ += Count(lfs);
  }

  // Step, as a choice of values that the compiler keeps free of branches:
  // the start after the last LF is later than any before it.
  [[gnu::always_inline]] void StepWithoutBranch(std::size_t at, Mask lfs) {
    const std::size_t after_last = at + Place(Highest(lfs | 1)) + 1;
    line_start_ = std::max(line_start_, after_last & (std::size_t{0} - (lfs != 0)));
    lines_ += Count(lfs);
  }

  std::size_t count() const { return count_; }

  // The place of mask bit `bit`, and the lowest bit set in `m`.
  static std::size_t Place(int bit) { return static_cast<std::size_t>(bit / kBits); }
  static int Lowest(Mask m) { return kWide ? __builtin_ctzll(m) : __builtin_ctz(m); }

 private:
  static constexpr bool kWide = sizeof(Mask) == 8;
  // Before, for fewer than kPlaces places.
  [[gnu::always_inline]] static Mask Below(std::size_t places) {
    return (Mask{1} << (kBits * places)) - 1;
  }
  static int Highest(Mask m) {
    return kWide ? 63 - __builtin_clzll(m) : 31 - __builtin_clz(static_cast<unsigned>(m));
  }
  static std::size_t Count(Mask m) {
    return static_cast<std::size_t>(kWide ? __builtin_popcountll(m) : __builtin_popcount(m));
  }

  std::size_t line_start_ = 0;
  std::size_t skip_ = 0;   // the places before it are in a reported line
  std::size_t lines_ = 0;  // the LFs before the step
  std::size_t count_ = 0;
};

// FoundInEach of any of the loops: whether `scan`, one line's search with
// the tables loaded once for all, finds a pattern in each line.
template <typename Scan>
__attribute__((always_inline)) inline void EachLine(const char* text, const LineHit* lines,
                                                    std::size_t count, bool* holds, Scan scan) {
  for (std::size_t i = 0; i < count; ++i) {
    holds[i] = scan(text + lines[i].start, lines[i].end - lines[i].start) != std::string_view::npos;
  }
}

// The loop of every vector scan, Steps::kStep places a step; what the
// instruction sets differ in comes as its pieces: `test(at, lfs)`, the
// step's passing places (with kLines its LFs too, in `lfs`); `keep(kept)`,
// the store of what `verify` reads of the step, once a place of it passes;
// `verify(kept, at, j)`, the start of a whole pattern passing at place j, or
// npos; and `end_after(at)`, the end of a line that goes on past the step.
template <bool kLines, typename Steps, typename Kept, typename Test, typename Keep,
          typename VerifyAt, typename EndAfter>
__attribute__((always_inline)) inline std::size_t EachStep(std::size_t size, LineHit* hits,
                                                           std::size_t capacity, Test test,
                                                           Keep keep, VerifyAt verify,
                                                           EndAfter end_after) {
  [[maybe_unused]] Steps steps;
  Kept kept;
  for (std::size_t at = 0; at < size; at += Steps::kStep) {
    typename Steps::Bits lfs = 0;
    typename Steps::Bits places = test(at, lfs);
    if constexpr (kLines) places = steps.Unreported(at, places);
    if (places == 0) {
      if constexpr (kLines) steps.Step(at, lfs);
      continue;
    }
    keep(kept);
    while (places != 0) {
      const std::size_t j = Steps::Place(Steps::Lowest(places));
      places &= places - 1;
      const std::size_t found = verify(kept, at, j);
      if (found == std::string_view::npos) continue;
      if constexpr (!kLines) {
        return found;
      } else if (steps.Report(at, j, lfs, places, size, hits, capacity, end_after)) {
        return steps.count();
      }
    }
    if constexpr (kLines) steps.Step(at, lfs);
  }
  if constexpr (kLines) return steps.count();
  return std::string_view::npos;
}

// The steps FindLines tests before it verifies the places of any: where
// one step in four holds a passing place, a branch on each step's is one no
// predictor learns, and a block of steps tested first takes its place with
// one loop over those that hold one.
constexpr std::size_t kBlockSteps = 16;

// EachStep's FindLines, in blocks of kBlockSteps steps: each step is tested
// and kept, with no branch on whether a place passes; then the steps of the
// block with a passing place are verified in order. Each step is kept in a
// slot of its own: stores whose place waited on the steps before would hold
// back the loads of the next.
template <typename Steps, typename Kept, typename Test, typename Keep, typename VerifyAt,
          typename EndAfter>
__attribute__((always_inline)) inline std::size_t EachBlock(std::size_t size, LineHit* hits,
                                                            std::size_t capacity, Test test,
                                                            Keep keep, VerifyAt verify,
                                                            EndAfter end_after) {
  static_assert(kBlockSteps <= 32);
  using Bits = typename Steps::Bits;
  struct Tested {
    Kept kept;
    Bits places;
    Bits lfs;
    typename Steps::Position from;
  };
  Steps steps;
  Tested tested[kBlockSteps];
  for (std::size_t block = 0; block < size; block += kBlockSteps * Steps::kStep) {
    std::uint32_t busy = 0;  // bit i: step i of the block has a passing place
    for (std::size_t i = 0; i < kBlockSteps; ++i) {
      const std::size_t at = block + i * Steps::kStep;
      if (at >= size) break;
      Tested& step = tested[i];
      step.lfs = 0;
      step.places = test(at, step.lfs);
      keep(step.kept);
      step.from = steps.position();
      busy |= std::uint32_t{step.places != 0} << i;
      steps.StepWithoutBranch(at, step.lfs);
    }
    for (; busy != 0; busy &= busy - 1) {
      const auto i = static_cast<std::size_t>(__builtin_ctz(busy));
      const Tested& step = tested[i];
      const std::size_t at = block + i * Steps::kStep;
      Bits places = steps.Unreported(at, step.places);
      while (places != 0) {
        const std::size_t j = Steps::Place(Steps::Lowest(places));
        places &= places - 1;
        if (verify(step.kept, at, j) == std::string_view::npos) continue;
        if (steps.ReportFrom(step.from, at, j, step.lfs, places, size, hits, capacity, end_after)) {
          return steps.count();
        }
      }
    }
  }
  return steps.count();
}

// FindFirst by EachStep, FindLines by EachBlock.
template <bool kLines, typename Steps, typename Kept, typename... Pieces>
__attribute__((always_inline)) inline std::size_t EachStepOrBlock(std::size_t size, LineHit* hits,
                                                                  std::size_t capacity,
                                                                  Pieces... pieces) {
  if constexpr (kLines) {
    return EachBlock<Steps, Kept>(size, hits, capacity, pieces...);
  } else {
    return EachStep<false, Steps, Kept>(size, hits, capacity, pieces...);
  }
}

}  // namespace

#if TARNSIFT_HAVE_AVX2
namespace {

// The low and high nibbles of the 16 bytes at `at`, in both lanes.
struct Nibbles {
  __m256i low;
  __m256i high;
};

__attribute__((target("avx2"))) inline Nibbles Split(const char* at) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i v =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
  return {_mm256_and_si256(v, nibble), _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble)};
}

// The buckets that pass tested byte `k` at each of the 16 places of `block`,
// whose next 16 bytes are `following`: the low lane holds buckets 0 to 7,
// the high lane 8 to 15.
template <int k>
__attribute__((target("avx2"))) inline __m256i PassingByte(const Nibbles& block,
                                                           const Nibbles& following,
                                                           const __m256i* low,
                                                           const __m256i* high) {
  return _mm256_and_si256(
      _mm256_shuffle_epi8(low[k], _mm256_alignr_epi8(following.low, block.low, k)),
      _mm256_shuffle_epi8(high[k], _mm256_alignr_epi8(following.high, block.high, k)));
}

// The buckets that pass all tested bytes at each of the 16 places of `block`.
__attribute__((target("avx2"))) inline __m256i Passing16(const Nibbles& block,
                                                         const Nibbles& following,
                                                         const __m256i* low, const __m256i* high) {
  return _mm256_and_si256(_mm256_and_si256(PassingByte<0>(block, following, low, high),
                                           PassingByte<1>(block, following, low, high)),
                          _mm256_and_si256(PassingByte<2>(block, following, low, high),
                                           PassingByte<3>(block, following, low, high)));
}

// One bit for each of the 16 places where a bucket passes.
__attribute__((target("avx2"))) inline std::uint32_t Places(__m256i pass) {
  const auto none = static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(pass, _mm256_setzero_si256())));
  return ~(none & none >> 16) & 0xFFFF;
}

// The start of a pattern of `buckets` whose tested bytes are at `at`, or
// npos, as `in_group(group, same)` finds it among a group of 8 entries whose
// tested bytes are there. The tested bytes are compared with 8 patterns' at
// once, so a place that only passed the nibble tables costs no branch per
// pattern.
template <typename Tables, typename InGroup>
__attribute__((target("avx2"), always_inline)) inline std::size_t VerifyByGroups(
    const Tables& t, const char* text, std::size_t at, std::uint32_t buckets, InGroup in_group) {
  std::uint32_t gram;
  std::memcpy(&gram, text + at, 4);  // within the slack
  const __m256i here = _mm256_set1_epi32(static_cast<int>(gram));
  for (; buckets != 0; buckets &= buckets - 1) {
    const auto b = static_cast<std::size_t>(__builtin_ctz(buckets));
    for (std::uint32_t group = t.bucket_starts[b]; group < t.bucket_starts[b + 1]; group += 8) {
      const __m256i masks =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.gram_masks.data() + group));
      const __m256i grams =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.grams.data() + group));
      auto same = static_cast<unsigned>(_mm256_movemask_ps(
          _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(here, masks), grams))));
      const std::size_t found = in_group(group, same);
      if (found != std::string_view::npos) return found;
    }
  }
  return std::string_view::npos;
}

template <typename Tables>
__attribute__((target("avx2"))) inline std::size_t Verify(const Tables& t, const char* text,
                                                          std::size_t size, std::size_t at,
                                                          std::uint32_t buckets) {
  return VerifyByGroups(
      t, text, at,
      buckets, [&](std::uint32_t group, unsigned same) __attribute__((target("avx2"))) {
        return FoundInGroup(t, text, size, at, group, same);
      });
}

// The first LF in [from, size), or `size`; reads up to 31 bytes past `size`.
__attribute__((target("avx2"))) inline std::size_t NextLineFeedAvx2(const char* text,
                                                                    std::size_t from,
                                                                    std::size_t size) {
  const __m256i lf = _mm256_set1_epi8('\n');
  for (; from < size; from += 32) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + from));
    const auto lfs = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, lf)));
    if (lfs != 0) return std::min(size, from + static_cast<std::size_t>(__builtin_ctz(lfs)));
  }
  return size;
}

// Per tested byte, the low and high nibble tables.
struct Avx2Tables {
  __m256i low[kWidth];
  __m256i high[kWidth];
};

template <typename Tables>
__attribute__((target("avx2"))) inline Avx2Tables LoadAvx2(const Tables& t) {
  Avx2Tables tables;
  for (std::size_t k = 0; k < kWidth; ++k) {
    tables.low[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.masks[k][0]));
    tables.high[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.masks[k][1]));
  }
  return tables;
}

// With `kLines` false, FindFirst; with it true, FindLines: the places of a
// line already reported are masked out, so that the steps go on at a fixed
// stride and never wait for a verification.
template <bool kLines, typename Tables>
__attribute__((target("avx2,popcnt"), always_inline)) inline std::size_t ScanAvx2(
    const Tables& t, const Avx2Tables& loaded, const char* text, std::size_t size, LineHit* hits,
    std::size_t capacity) {
  const __m256i* const low = loaded.low;
  const __m256i* const high = loaded.high;
  [[maybe_unused]] const __m256i lf = _mm256_set1_epi8('\n');
  Nibbles here = Split(text);
  __m256i pass[2];
  const auto test = [&](std::size_t at, std::uint32_t & lfs) __attribute__((target("avx2"))) {
    const Nibbles next = Split(text + at + 16);
    const Nibbles after = Split(text + at + 32);
    pass[0] = Passing16(here, next, low, high);
    pass[1] = Passing16(next, after, low, high);
    here = after;
    const std::uint32_t in_size = size - at < 32 ? (1u << (size - at)) - 1 : ~0u;
    if constexpr (kLines) {
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + at));
      lfs =
          static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, lf))) & in_size;
    }
    return (Places(pass[0]) | Places(pass[1]) << 16) & in_size;
  };
  struct Kept {
    alignas(32) std::uint8_t buckets[64];
  };
  const auto keep = [&](Kept & kept) __attribute__((target("avx2"))) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(kept.buckets), pass[0]);
    _mm256_store_si256(reinterpret_cast<__m256i*>(kept.buckets + 32), pass[1]);
  };
  // Place j's bytes are in lane j % 16 of the half j / 16.
  const auto verify = [&](const Kept& kept, std::size_t at, std::size_t j)
      __attribute__((target("avx2"))) {
    const std::size_t lane = j / 16 * 32 + j % 16;
    return Verify(t, text, size, at + j,
                  std::uint32_t{kept.buckets[lane]} | std::uint32_t{kept.buckets[lane + 16]} << 8);
  };
  const auto end_after = [=](std::size_t at) __attribute__((target("avx2"))) {
    return NextLineFeedAvx2(text, at + 32, size);
  };
  return EachStepOrBlock<kLines, LineSteps<std::uint32_t, 32, 1>, Kept>(size, hits, capacity, test,
                                                                        keep, verify, end_after);
}

#define TARNSIFT_VBMI_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi,avx2,bmi,popcnt")))

// The first LF in [from, size), or `size`; reads up to 63 bytes past `size`.
TARNSIFT_VBMI_TARGET inline std::size_t NextLineFeedVbmi(const char* text, std::size_t from,
                                                         std::size_t size) {
  const __m512i lf = _mm512_set1_epi8('\n');
  for (; from < size; from += 64) {
    const std::uint64_t lfs = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(text + from), lf);
    if (lfs != 0) return std::min(size, from + static_cast<std::size_t>(__builtin_ctzll(lfs)));
  }
  return size;
}

// Verify, with each pattern of up to 64 bytes compared in one masked compare:
// the loop of a compare a word at a time ends after a number of words that
// no predictor learns.
template <typename Tables>
TARNSIFT_VBMI_TARGET inline std::size_t VerifyVbmi(const Tables& t, const char* text,
                                                   std::size_t size, std::size_t at,
                                                   std::uint32_t buckets) {
  const auto in_group = [&](std::uint32_t group, unsigned same) TARNSIFT_VBMI_TARGET {
    for (; same != 0; same &= same - 1) {
      const auto& entry = t.entries[group + static_cast<std::uint32_t>(__builtin_ctz(same))];
      if (entry.offset > at) continue;
      const std::size_t start = at - entry.offset;
      if (entry.length > size - start) continue;
      const char* const pattern = t.bytes.data() + entry.start;
      if (entry.length >= 64) {
        if (scan::SameBytes(text + start, pattern, entry.length)) return start;
        continue;
      }
      // Masked loads read nothing past the length.
      const __mmask64 bytes = (std::uint64_t{1} << entry.length) - 1;
      if (_mm512_mask_cmpneq_epi8_mask(bytes, _mm512_maskz_loadu_epi8(bytes, text + start),
                                       _mm512_maskz_loadu_epi8(bytes, pattern)) == 0) {
        return start;
      }
    }
    return std::string_view::npos;
  };
  return VerifyByGroups(t, text, at, buckets, in_group);
}

// ScanAvx2 at 64 places a step, each tested byte looked up whole in a table
// of 128 entries (two registers, one permute per half of the buckets).
// Per tested byte and half of the buckets, the table in two registers.
struct VbmiTables {
  __m512i bytes[kVbmiTested][2][2];
  __m512i top_bits[2];
};

template <typename Tables>
TARNSIFT_VBMI_TARGET inline VbmiTables LoadVbmi(const Tables& t) {
  VbmiTables tables;
  for (std::size_t k = 0; k < kVbmiTested; ++k) {
    for (std::size_t half = 0; half < 2; ++half) {
      tables.bytes[k][half][0] = _mm512_loadu_si512(t.byte_masks[k][half]);
      tables.bytes[k][half][1] = _mm512_loadu_si512(t.byte_masks[k][half] + 64);
    }
  }
  for (std::size_t half = 0; half < 2; ++half) {
    tables.top_bits[half] = _mm512_loadu_si512(t.top_bits[half]);
  }
  return tables;
}

// The places of the step at `at` of the `size` bytes at `text` that pass a
// bucket, its buckets in `pass`, and with kLines its LFs in `lfs`. With
// `kTopBits`, a place passes a bucket only where the top bits of its tested
// bytes are those of one of the bucket's patterns.
template <bool kLines, bool kTopBits>
TARNSIFT_VBMI_TARGET __attribute__((always_inline)) inline std::uint64_t TestVbmi(
    const VbmiTables& loaded, const char* text, std::size_t size, std::size_t at, __m512i* pass,
    std::uint64_t& lfs) {
  const auto& tables = loaded.bytes;
  pass[0] = pass[1] = _mm512_set1_epi8(-1);
  __m512i tops = _mm512_setzero_si512();  // bit k: the top bit of tested byte k
  for (std::size_t k = 0; k < kVbmiTested; ++k) {
    const char* const from = text + at + k;
    // The slack ends 64 bytes past `size`; a load from further on, only in
    // a text's last step, is masked. Expected: laid out as the rare case.
    const __m512i bytes = __builtin_expect(static_cast<long>(at + k <= size), 1) != 0
                              ? _mm512_loadu_si512(from)
                              : _mm512_maskz_loadu_epi8(~std::uint64_t{0} >> (at + k - size), from);
    if (kLines && k == 0) lfs = _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('\n'));
    for (std::size_t half = 0; half < 2; ++half) {
      pass[half] = _mm512_and_si512(
          pass[half], _mm512_permutex2var_epi8(tables[k][half][0], bytes, tables[k][half][1]));
    }
    if (kTopBits && k < kWidth) {
      // A 16-bit shift moves each byte's top bit to bit k of the same
      // byte; what the other byte brings in lands above bit k, masked off.
      tops = _mm512_ternarylogic_epi32(tops, _mm512_srli_epi16(bytes, static_cast<unsigned>(7 - k)),
                                       _mm512_set1_epi8(static_cast<char>(1 << k)), 0xF8);
    }
  }
  for (std::size_t half = 0; kTopBits && half < 2; ++half) {
    const __m512i top_bits = loaded.top_bits[half];
    pass[half] = _mm512_and_si512(pass[half], _mm512_permutex2var_epi8(top_bits, tops, top_bits));
  }
  // No branch: with a line at a time, the last step is most steps.
  const std::uint64_t in_size = ~std::uint64_t{0} >> (64 - std::min<std::size_t>(size - at, 64));
  lfs &= in_size;
  const __m512i any = _mm512_or_si512(pass[0], pass[1]);
  return _mm512_test_epi8_mask(any, any) & in_size;
}

template <bool kLines, bool kTopBits, typename Tables>
TARNSIFT_VBMI_TARGET __attribute__((always_inline)) inline std::size_t ScanVbmi(
    const Tables& t, const VbmiTables& loaded, const char* text, std::size_t size, LineHit* hits,
    std::size_t capacity) {
  __m512i pass[2];
  const auto test = [&](std::size_t at, std::uint64_t& lfs) TARNSIFT_VBMI_TARGET {
    return TestVbmi<kLines, kTopBits>(loaded, text, size, at, pass, lfs);
  };
  const auto end_after = [=](std::size_t at)
                             TARNSIFT_VBMI_TARGET { return NextLineFeedVbmi(text, at + 64, size); };
  struct Kept {
    alignas(64) std::uint8_t halves[2][64];
  };
  const auto keep = [&](Kept& kept) TARNSIFT_VBMI_TARGET {
    for (std::size_t half = 0; half < 2; ++half) _mm512_store_si512(kept.halves[half], pass[half]);
  };
  const auto verify = [&](const Kept& kept, std::size_t at, std::size_t j) TARNSIFT_VBMI_TARGET {
    return VerifyVbmi(t, text, size, at + j,
                      kept.halves[0][j] | std::uint32_t{kept.halves[1][j]} << 8);
  };
  return EachStepOrBlock<kLines, LineSteps<std::uint64_t, 64, 1>, Kept>(size, hits, capacity, test,
                                                                        keep, verify, end_after);
}

// The searches' entry points, each loading its tables once.
template <bool kLines, bool kTopBits, typename Tables>
TARNSIFT_VBMI_TARGET std::size_t RunVbmi(const Tables& t, const char* text, std::size_t size,
                                         LineHit* hits, std::size_t capacity) {
  return ScanVbmi<kLines, kTopBits>(t, LoadVbmi(t), text, size, hits, capacity);
}

template <bool kLines, typename Tables>
__attribute__((target("avx2,popcnt"))) std::size_t RunAvx2(const Tables& t, const char* text,
                                                           std::size_t size, LineHit* hits,
                                                           std::size_t capacity) {
  return ScanAvx2<kLines>(t, LoadAvx2(t), text, size, hits, capacity);
}

// The lines whose first step FoundInEachVbmi tests before it searches any.
constexpr std::size_t kLinesTestedFirst = 64;

// Most lines it is asked of are shorter than a step and pass no place: their
// first steps are tested first, with no branch on either, and only the lines
// left are searched, as FindFirst. Whether a line of 20 to 90 bytes ends
// within its first step is a branch no predictor learns.
template <bool kTopBits, typename Tables>
TARNSIFT_VBMI_TARGET __attribute__((flatten)) void FoundInEachVbmi(const Tables& t,
                                                                   const char* text,
                                                                   const LineHit* lines,
                                                                   std::size_t count, bool* holds) {
  const VbmiTables loaded = LoadVbmi(t);
  for (std::size_t first = 0; first < count; first += kLinesTestedFirst) {
    const std::size_t batch = std::min(kLinesTestedFirst, count - first);
    std::uint64_t left = 0;  // bit i: line first + i is not decided by its first step
    for (std::size_t i = 0; i < batch; ++i) {
      const LineHit& line = lines[first + i];
      const std::size_t size = line.end - line.start;
      __m512i pass[2];
      std::uint64_t lfs = 0;
      // An empty line holds no pattern: its test is of one byte, and unused.
      const std::uint64_t places = TestVbmi<false, kTopBits>(
          loaded, text + line.start, std::max<std::size_t>(size, 1), 0, pass, lfs);
      left |= std::uint64_t{size != 0 && (places != 0 || size > 64)} << i;
      holds[first + i] = false;
    }
    for (; left != 0; left &= left - 1) {
      const auto i = first + static_cast<std::size_t>(__builtin_ctzll(left));
      holds[i] =
          ScanVbmi<false, kTopBits>(t, loaded, text + lines[i].start, lines[i].end - lines[i].start,
                                    nullptr, 0) != std::string_view::npos;
    }
  }
}

template <typename Tables>
__attribute__((target("avx2,popcnt"), flatten)) void FoundInEachAvx2(
    const Tables& t, const char* text, const LineHit* lines, std::size_t count, bool* holds) {
  const Avx2Tables loaded = LoadAvx2(t);
  EachLine(
      text, lines, count,
      holds, [&](const char* line, std::size_t size) __attribute__((target("avx2,popcnt"))) {
        return ScanAvx2<false>(t, loaded, line, size, nullptr, 0);
      });
}

}  // namespace
#endif

#if TARNSIFT_HAVE_NEON
namespace {

// NEON has no byte mask of a compare; a shift by 4 narrowing each pair of
// bytes gives 4 bits a byte in 64 (bits 4j to 4j + 3 for byte j).
inline std::uint64_t NibbleBits(uint8x16_t all_or_none) {
  const uint8x8_t narrowed = vshrn_n_u16(vreinterpretq_u16_u8(all_or_none), 4);
  return vget_lane_u64(vreinterpret_u64_u8(narrowed), 0);
}

// Of those, the lowest bit of each byte's 4.
inline std::uint64_t PlaceBits(uint8x16_t all_or_none) {
  return NibbleBits(all_or_none) & 0x1111111111111111ull;
}

// As Verify, 4 tested grams of the group a compare.
template <typename Tables>
inline std::size_t VerifyNeon(const Tables& t, const char* text, std::size_t size, std::size_t at,
                              std::uint32_t buckets) {
  static constexpr std::uint8_t kEntryBits[8] = {1, 2, 4, 8, 16, 32, 64, 128};
  const uint8x8_t entry_bits = vld1_u8(kEntryBits);
  std::uint32_t gram;
  std::memcpy(&gram, text + at, 4);  // within the slack
  const uint32x4_t here = vdupq_n_u32(gram);
  for (; buckets != 0; buckets &= buckets - 1) {
    const auto b = static_cast<std::size_t>(__builtin_ctz(buckets));
    for (std::uint32_t group = t.bucket_starts[b]; group < t.bucket_starts[b + 1]; group += 8) {
      const uint32x4_t first = vceqq_u32(vandq_u32(here, vld1q_u32(t.gram_masks.data() + group)),
                                         vld1q_u32(t.grams.data() + group));
      const uint32x4_t second =
          vceqq_u32(vandq_u32(here, vld1q_u32(t.gram_masks.data() + group + 4)),
                    vld1q_u32(t.grams.data() + group + 4));
      const uint8x8_t each = vmovn_u16(vcombine_u16(vmovn_u32(first), vmovn_u32(second)));
      const unsigned same = vaddv_u8(vand_u8(each, entry_bits));
      const std::size_t found = FoundInGroup(t, text, size, at, group, same);
      if (found != std::string_view::npos) return found;
    }
  }
  return std::string_view::npos;
}

// The first LF in [from, size), or `size`; reads up to 15 bytes past `size`.
inline std::size_t NextLineFeedNeon(const char* text, std::size_t from, std::size_t size) {
  const uint8x16_t lf = vdupq_n_u8('\n');
  for (; from < size; from += 16) {
    const std::uint64_t lfs =
        PlaceBits(vceqq_u8(vld1q_u8(reinterpret_cast<const std::uint8_t*>(text + from)), lf));
    if (lfs != 0) return std::min(size, from + static_cast<std::size_t>(__builtin_ctzll(lfs)) / 4);
  }
  return size;
}

// Per tested byte and half of the buckets, the low and high nibble tables:
// the AVX2 loop's, one lane a register.
struct NeonTables {
  uint8x16_t low[kWidth][2];
  uint8x16_t high[kWidth][2];
};

template <typename Tables>
inline NeonTables LoadNeon(const Tables& t) {
  NeonTables tables;
  for (std::size_t k = 0; k < kWidth; ++k) {
    for (std::size_t half = 0; half < 2; ++half) {
      tables.low[k][half] = vld1q_u8(t.masks[k][0] + 16 * half);
      tables.high[k][half] = vld1q_u8(t.masks[k][1] + 16 * half);
    }
  }
  return tables;
}

// ScanAvx2 at 16 places a step: each tested byte loaded on its own (an
// unaligned load costs no more than joining two), its nibbles looked up
// with TBL.
template <bool kLines, typename Tables>
__attribute__((always_inline)) inline std::size_t ScanNeon(const Tables& t,
                                                           const NeonTables& loaded,
                                                           const char* text, std::size_t size,
                                                           LineHit* hits, std::size_t capacity) {
  const auto* const bytes = reinterpret_cast<const std::uint8_t*>(text);
  const uint8x16_t nibble = vdupq_n_u8(0x0F);
  [[maybe_unused]] const uint8x16_t lf = vdupq_n_u8('\n');
  // Bits 4j of the masks stand for place j.
  using Steps = LineSteps<std::uint64_t, 16, 4>;
  // The buckets of place j of a step with a place passing: bytes j and 16 + j.
  std::uint8_t buckets[32];
  const auto test = [&](std::size_t at, std::uint64_t& lfs) {
    uint8x16x2_t pass;
    uint8x16_t first = vdupq_n_u8(0);
    for (std::size_t k = 0; k < kWidth; ++k) {
      const uint8x16_t v = vld1q_u8(bytes + at + k);
      if (k == 0) first = v;
      const uint8x16_t low = vandq_u8(v, nibble);
      const uint8x16_t high = vshrq_n_u8(v, 4);
      for (std::size_t half = 0; half < 2; ++half) {
        const uint8x16_t both =
            vandq_u8(vqtbl1q_u8(loaded.low[k][half], low), vqtbl1q_u8(loaded.high[k][half], high));
        pass.val[half] = k == 0 ? both : vandq_u8(pass.val[half], both);
      }
    }
    const uint8x16_t any = vorrq_u8(pass.val[0], pass.val[1]);
    // The places past `size` are cleared only once a place passes.
    std::uint64_t places = NibbleBits(vtstq_u8(any, any));
    if constexpr (kLines) lfs = PlaceBits(vceqq_u8(first, lf)) & Steps::Before(size - at);
    if (places != 0) {
      places &= Steps::Before(size - at) & 0x1111111111111111ull;
      vst1q_u8_x2(buckets, pass);
    }
    return places;
  };
  // The test stores the buckets where a place passes, since the pass is in
  // its registers there.
  struct Kept {};
  const auto keep = [](Kept& /*kept*/) {};
  const auto verify = [&](const Kept& /*kept*/, std::size_t at, std::size_t j) {
    const std::uint32_t of_place = buckets[j] | std::uint32_t{buckets[16 + j]} << 8;
    return VerifyNeon(t, text, size, at + j, of_place);
  };
  const auto end_after = [=](std::size_t at) { return NextLineFeedNeon(text, at + 16, size); };
  return EachStep<kLines, Steps, Kept>(size, hits, capacity, test, keep, verify, end_after);
}

template <bool kLines, typename Tables>
std::size_t RunNeon(const Tables& t, const char* text, std::size_t size, LineHit* hits,
                    std::size_t capacity) {
  return ScanNeon<kLines>(t, LoadNeon(t), text, size, hits, capacity);
}

template <typename Tables>
void FoundInEachNeon(const Tables& t, const char* text, const LineHit* lines, std::size_t count,
                     bool* holds) {
  const NeonTables loaded = LoadNeon(t);
  EachLine(text, lines, count, holds, [&](const char* line, std::size_t size) {
    return ScanNeon<false>(t, loaded, line, size, nullptr, 0);
  });
}

}  // namespace
#endif

#if !TARNSIFT_HAVE_AVX2 && !TARNSIFT_HAVE_NEON
namespace {

// Never run: the search is not Available() in such a build.
template <typename Tables>
std::size_t RunNone(const Tables& /*t*/, const char* /*text*/, std::size_t /*size*/,
                    LineHit* /*hits*/, std::size_t /*capacity*/) {
  return 0;
}

template <typename Tables>
void FoundInEachNone(const Tables& /*t*/, const char* /*text*/, const LineHit* /*lines*/,
                     std::size_t count, bool* holds) {
  std::fill(holds, holds + count, false);
}

}  // namespace
#endif

// One loop for each of the search's answers, for one kind of processor.
struct BucketSearch::Loops {
  // FindFirst's, whose hits and capacity are unused, and FindLines'.
  std::size_t (*find_first)(const Tables&, const char*, std::size_t, LineHit*, std::size_t);
  std::size_t (*find_lines)(const Tables&, const char*, std::size_t, LineHit*, std::size_t);
  void (*found_in_each)(const Tables&, const char*, const LineHit*, std::size_t, bool*);
};

const BucketSearch::Loops& BucketSearch::LoopsFor(scan::Level level, bool top_bits) {
#if TARNSIFT_HAVE_AVX2
  static const Loops kVbmi[2] = {
      {RunVbmi<false, false, Tables>, RunVbmi<true, false, Tables>, FoundInEachVbmi<false, Tables>},
      {RunVbmi<false, true, Tables>, RunVbmi<true, true, Tables>, FoundInEachVbmi<true, Tables>}};
  static const Loops kAvx2 = {RunAvx2<false, Tables>, RunAvx2<true, Tables>,
                              FoundInEachAvx2<Tables>};
  if (level == scan::Level::kWidest && scan::HasAvx512Vbmi()) return kVbmi[top_bits ? 1 : 0];
  return kAvx2;
#elif TARNSIFT_HAVE_NEON
  (void)level;
  (void)top_bits;
  static const Loops kNeon = {RunNeon<false, Tables>, RunNeon<true, Tables>,
                              FoundInEachNeon<Tables>};
  return kNeon;
#else
  (void)level;
  (void)top_bits;
  static const Loops kNone = {RunNone<Tables>, RunNone<Tables>, FoundInEachNone<Tables>};
  return kNone;
#endif
}

std::size_t BucketSearch::FindFirst(const char* text, std::size_t size) const {
  return loops_->find_first(tables_, text, size, nullptr, 0);
}

std::size_t BucketSearch::FindLines(const char* text, std::size_t size, LineHit* hits,
                                    std::size_t capacity) const {
  return loops_->find_lines(tables_, text, size, hits, capacity);
}

void BucketSearch::FoundInEach(const char* text, const LineHit* lines, std::size_t count,
                               bool* holds) const {
  loops_->found_in_each(tables_, text, lines, count, holds);
}

}  // namespace tarnsift::filter
