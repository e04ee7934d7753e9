// The bucket choice: each pattern's rarest bytes, the bucket each joins so
// that the sample's places pass as few verifications as they can, and the
// tables the scans (bucket_scan.cc) read.
#include "filter/search/bucket_search.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "filter/scan/cpu.h"
#include "filter/search/byte_commonness.h"

namespace tarnsift::filter {

namespace {

constexpr std::size_t kWidth = BucketSearch::kWidth;
constexpr std::size_t kBuckets = 16;
constexpr int kCountBits = 16;
constexpr std::size_t kGramsTried = 12288;  // sample places the bucket choice is tried on
constexpr std::size_t kWords = kGramsTried / 64;
// The cost of a place that reaches verification, in patterns compared there.
constexpr std::size_t kPlaceCost = 4;

std::uint32_t CountSlot(std::uint32_t gram) {
  return static_cast<std::uint32_t>((gram * 0x9E3779B97F4A7C15ull) >> (64 - kCountBits));
}

std::uint32_t LoadGram(const char* at, std::size_t length) {
  std::uint32_t gram = 0;
  std::memcpy(&gram, at, std::min(length, kWidth));
  return gram;
}

// The bytes of a pattern that are tested: `tested` (fewer than kWidth only
// for a short pattern, whose missing bytes let anything pass) from `offset`.
struct Window {
  std::uint32_t pattern;
  std::uint32_t offset;
  std::uint32_t tested;
  std::uint32_t gram;
};

// Each pattern's rarest kWidth bytes in the sample, or without one those of
// the least common bytes.
std::vector<Window> ChooseWindows(const std::vector<std::string>& patterns,
                                  std::string_view sample) {
  std::vector<std::uint16_t> seen;
  if (sample.size() >= kWidth) {
    seen.assign(std::size_t{1} << kCountBits, 0);
    for (std::size_t at = 0; at + kWidth <= sample.size(); ++at) {
      std::uint16_t& count = seen[CountSlot(LoadGram(sample.data() + at, kWidth))];
      if (count < 0xFFFF) ++count;
    }
  }
  auto commonness = [&](const char* grams) {
    if (!seen.empty()) return static_cast<int>(seen[CountSlot(LoadGram(grams, kWidth))]);
    int sum = 0;
    for (std::size_t k = 0; k < kWidth; ++k) {
      sum += ByteCommonness(static_cast<unsigned char>(grams[k]));
    }
    return sum;
  };
  std::vector<Window> windows;
  for (std::uint32_t i = 0; i < patterns.size(); ++i) {
    const std::string& pattern = patterns[i];
    std::size_t best = 0;
    for (std::size_t offset = 1; offset + kWidth <= pattern.size(); ++offset) {
      if (commonness(pattern.data() + offset) < commonness(pattern.data() + best)) best = offset;
    }
    const std::size_t tested = std::min(kWidth, pattern.size());
    windows.push_back({i, static_cast<std::uint32_t>(best), static_cast<std::uint32_t>(tested),
                       LoadGram(pattern.data() + best, tested)});
  }
  return windows;
}

// The bytes that pass a bucket at one tested place: those whose low nibble
// is in `low` and whose high nibble is in `high`, one bit per nibble value.
struct NibbleSets {
  std::uint16_t low = 0;
  std::uint16_t high = 0;
};

NibbleSets WindowSets(const Window& window, std::size_t k) {
  if (k >= window.tested) return {0xFFFF, 0xFFFF};
  const unsigned c = window.gram >> (8 * k) & 0xFF;
  return {static_cast<std::uint16_t>(1u << (c & 15)), static_cast<std::uint16_t>(1u << (c >> 4))};
}

#if TARNSIFT_HAVE_AVX2
__attribute__((target("popcnt"))) std::size_t CountBitsPopcnt(
    const std::uint64_t (&words)[kWords]) {
  std::size_t count = 0;
  for (const std::uint64_t word : words)
    count += static_cast<std::size_t>(__builtin_popcountll(word));
  return count;
}
#endif

// The bits set in `words`; the bucket choice counts hundreds of thousands of
// words, so the processor's population count is used where it has one.
std::size_t CountBits(const std::uint64_t (&words)[kWords]) {
#if TARNSIFT_HAVE_AVX2
  static const bool kHavePopcnt = __builtin_cpu_supports("popcnt");
  if (kHavePopcnt) return CountBitsPopcnt(words);
#endif
  std::size_t count = 0;
  for (const std::uint64_t word : words)
    count += static_cast<std::size_t>(__builtin_popcountll(word));
  return count;
}

// Which of kGramsTried places spread over the sample pass, as bit sets: per
// tested place, nibble half and nibble value, the places whose byte has it.
class TrialPlaces {
 public:
  explicit TrialPlaces(std::string_view sample) : bits_(kWidth * 2 * 16 * kWords, 0) {
    const std::size_t places = sample.size() - kWidth + 1;
    for (std::size_t i = 0; i < kGramsTried; ++i) {
      const char* gram = sample.data() + i * places / kGramsTried;
      for (std::size_t k = 0; k < kWidth; ++k) {
        const auto c = static_cast<unsigned char>(gram[k]);
        Row(k, 0, c & 15)[i / 64] |= std::uint64_t{1} << (i % 64);
        Row(k, 1, c >> 4)[i / 64] |= std::uint64_t{1} << (i % 64);
      }
    }
  }

  // Per tested place and nibble half, the places whose byte has a nibble
  // of a bucket's sets, as the rows of those nibbles or'ed together.
  using BucketRows = std::uint64_t[kWidth][2][kWords];

  // How many places pass bucket `rows` once `window` is added to it.
  std::size_t Passing(const BucketRows& rows, const Window& window) const {
    const std::uint64_t* added[kWidth][2];
    for (std::size_t k = 0; k < kWidth; ++k) {
      const NibbleSets sets = WindowSets(window, k);
      const bool any = k >= window.tested;
      added[k][0] = any ? everything_.data() : Row(k, 0, Lowest(sets.low));
      added[k][1] = any ? everything_.data() : Row(k, 1, Lowest(sets.high));
    }
    std::uint64_t pass[kWords];
    for (std::size_t w = 0; w < kWords; ++w) {
      pass[w] = ~std::uint64_t{0};
      for (std::size_t k = 0; k < kWidth; ++k) {
        pass[w] &= (rows[k][0][w] | added[k][0][w]) & (rows[k][1][w] | added[k][1][w]);
      }
    }
    return CountBits(pass);
  }

  // Adds `window` to bucket `rows`.
  void Widen(BucketRows& rows, const Window& window) const {
    for (std::size_t k = 0; k < kWidth; ++k) {
      const NibbleSets sets = WindowSets(window, k);
      const bool any = k >= window.tested;
      const std::uint64_t* low = any ? everything_.data() : Row(k, 0, Lowest(sets.low));
      const std::uint64_t* high = any ? everything_.data() : Row(k, 1, Lowest(sets.high));
      for (std::size_t w = 0; w < kWords; ++w) {
        rows[k][0][w] |= low[w];
        rows[k][1][w] |= high[w];
      }
    }
  }

 private:
  const std::uint64_t* Row(std::size_t k, std::size_t half, unsigned v) const {
    return bits_.data() + ((k * 2 + half) * 16 + v) * kWords;
  }
  std::uint64_t* Row(std::size_t k, std::size_t half, unsigned v) {
    return bits_.data() + ((k * 2 + half) * 16 + v) * kWords;
  }
  static unsigned Lowest(std::uint16_t set) { return static_cast<unsigned>(__builtin_ctz(set)); }

  std::vector<std::uint64_t> bits_;
  std::vector<std::uint64_t> everything_ = std::vector<std::uint64_t>(kWords, ~std::uint64_t{0});
};

// Puts each window, the most common first, into the bucket where it adds
// least to the work of verification on the sample's places: the places that
// pass a bucket times the patterns compared there. Without a sample, windows
// of like bytes share a bucket.
std::vector<std::uint32_t> ChooseBuckets(const std::vector<Window>& windows,
                                         std::string_view sample) {
  std::vector<std::uint32_t> bucket_of(windows.size());
  std::vector<std::uint32_t> order(windows.size());
  std::iota(order.begin(), order.end(), 0u);
  if (sample.size() < kWidth) {
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return windows[a].gram < windows[b].gram; });
    for (std::size_t i = 0; i < order.size(); ++i) {
      bucket_of[order[i]] = static_cast<std::uint32_t>(i * kBuckets / order.size());
    }
    return bucket_of;
  }
  const TrialPlaces trial(sample);
  std::vector<TrialPlaces::BucketRows> rows(kBuckets);
  for (TrialPlaces::BucketRows& bucket : rows) std::memset(&bucket, 0, sizeof bucket);
  std::vector<std::size_t> alone(windows.size());
  for (std::size_t w = 0; w < windows.size(); ++w) alone[w] = trial.Passing(rows[0], windows[w]);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return alone[a] > alone[b]; });
  std::size_t passing[kBuckets] = {};
  std::size_t members[kBuckets] = {};
  for (std::uint32_t w : order) {
    std::size_t best = 0;
    std::size_t best_passing = 0;
    std::size_t best_growth = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      const std::size_t now = members[b] == 0 ? alone[w] : trial.Passing(rows[b], windows[w]);
      const std::size_t growth =
          now * (kPlaceCost + members[b] + 1) - passing[b] * (kPlaceCost + members[b]);
      if (b == 0 || growth < best_growth) {
        best = b;
        best_passing = now;
        best_growth = growth;
      }
    }
    trial.Widen(rows[best], windows[w]);
    passing[best] = best_passing;
    ++members[best];
    bucket_of[w] = static_cast<std::uint32_t>(best);
  }
  return bucket_of;
}

}  // namespace

bool BucketSearch::Available() { return scan::HasAvx2() || scan::HasNeon(); }

BucketSearch::BucketSearch(const std::vector<std::string>& patterns, std::string_view sample,
                           scan::Level level) {
  // A text with many bytes of 80h and above would pass where their low
  // seven bits are tested.
  const auto high = std::count_if(sample.begin(), sample.end(),
                                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  top_bits_on_ = static_cast<std::size_t>(high) * 64 >= sample.size() && high != 0;
  const std::vector<Window> windows = ChooseWindows(patterns, sample);
  const std::vector<std::uint32_t> bucket_of = ChooseBuckets(windows, sample);
  std::size_t members[kBuckets] = {};
  for (const Window& window : windows) {
    const std::size_t b = bucket_of[window.pattern];
    const std::size_t lane = 16 * (b / 8);
    const auto bit = static_cast<std::uint8_t>(1u << (b % 8));
    for (std::size_t k = 0; k < kWidth; ++k) {
      const NibbleSets sets = WindowSets(window, k);
      for (unsigned v = 0; v < 16; ++v) {
        if ((sets.low >> v & 1) != 0) masks_[k][0][lane + v] |= bit;
        if ((sets.high >> v & 1) != 0) masks_[k][1][lane + v] |= bit;
      }
      std::uint8_t* const bytes = byte_masks_[k][b / 8];
      if (k >= window.tested) {
        for (std::size_t c = 0; c < 128; ++c) bytes[c] |= bit;
      } else {
        bytes[window.gram >> (8 * k) & 0x7F] |= bit;
      }
    }
    {
      const std::string& pattern = patterns[window.pattern];
      std::uint8_t* const bytes = byte_masks_[kWidth][b / 8];
      if (window.tested == kWidth && window.offset + kWidth < pattern.size()) {
        bytes[static_cast<unsigned char>(pattern[window.offset + kWidth]) & 0x7F] |= bit;
      } else {
        for (std::size_t c = 0; c < 128; ++c) bytes[c] |= bit;
      }
    }
    for (unsigned tops = 0; tops < 16; ++tops) {
      bool same = true;
      for (std::size_t k = 0; k < window.tested; ++k) {
        same = same && (window.gram >> (8 * k + 7) & 1) == (tops >> k & 1);
      }
      if (same) top_bits_[b / 8][tops] |= bit;
    }
    top_bits_on_ = top_bits_on_ || (window.gram & 0x80808080u) != 0;  // untested bytes are 0
    ++members[b];
  }
  for (std::size_t b = 0; b < kBuckets; ++b) {
    bucket_starts_[b + 1] =
        bucket_starts_[b] + static_cast<std::uint32_t>((members[b] + 7) / 8 * 8);
  }
  std::uint32_t next[kBuckets];
  std::copy(bucket_starts_, bucket_starts_ + kBuckets, next);
  entries_.assign(bucket_starts_[kBuckets], {0, 0, 0});
  grams_.assign(bucket_starts_[kBuckets], 1);  // padding: no masked bytes equal 1
  gram_masks_.assign(bucket_starts_[kBuckets], 0);
  for (const Window& window : windows) {
    const std::string& pattern = patterns[window.pattern];
    const std::uint32_t at = next[bucket_of[window.pattern]]++;
    entries_[at] = {static_cast<std::uint32_t>(bytes_.size()),
                    static_cast<std::uint32_t>(pattern.size()), window.offset};
    grams_[at] = window.gram;
    gram_masks_[at] = window.tested == 4 ? 0xFFFFFFFFu : (1u << (8 * window.tested)) - 1;
    bytes_ += pattern;
  }
  bytes_.append(8, '\0');  // read past the last pattern by SameBytes
  loops_ = &LoopsFor(level, top_bits_on_);
}

}  // namespace tarnsift::filter
