#include "filter/search/pattern_set.h"

#include <algorithm>
#include <cstring>

#include "filter/byte_search.h"
#include "filter/search/bucket_search.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnsift::filter {

namespace {

constexpr int kHashBits = 16;
constexpr int kSlotBits = 12;  // entries are found through 4096 slots by the hash's top bits

std::uint32_t HashGram(std::uint32_t gram) {
  return static_cast<std::uint32_t>((gram * 0x9E3779B97F4A7C15ull) >> (64 - kHashBits));
}

}  // namespace

PatternSet::PatternSet(const std::vector<std::string>& patterns, std::string_view sample,
                       Search search)
    : portable_(search == Search::kPortable) {
  for (const std::string& pattern : patterns) {
    if (pattern.empty()) mode_ = Mode::kAnyNonEmpty;
    if (!pattern.empty() &&
        std::find(patterns_.begin(), patterns_.end(), pattern) == patterns_.end()) {
      patterns_.push_back(pattern);
    }
  }
  if (mode_ == Mode::kAnyNonEmpty || patterns_.empty()) return;
  mode_ = patterns_.size() == 1 ? Mode::kSingle : Mode::kMany;
  if (mode_ == Mode::kSingle) {
    ChooseRareBytes(patterns_.front(), sample);
  } else if (!portable_ && BucketSearch::Available() &&
             patterns_.size() <= BucketSearch::kMaxPatterns) {
    mode_ = Mode::kBuckets;
    buckets_ = BucketSearch(patterns_, sample);
  } else {
    FileGrams(sample);
  }
}

// Files each pattern under a few consecutive grams, `step_` of them, so that
// testing every step_-th place finds every occurrence; the grams chosen are
// the rarest in the sample (or, with no sample, made of the least common
// bytes), so common words such as a pattern's first word do not send every
// line to verification.
void PatternSet::FileGrams(std::string_view sample) {
  std::size_t shortest = patterns_.front().size();
  for (const std::string& pattern : patterns_) shortest = std::min(shortest, pattern.size());
  gram_length_ = shortest >= 5 ? 4 : shortest == 4 ? 3 : shortest;
  step_ = std::min<std::size_t>(shortest - gram_length_ + 1, 4);
  gram_mask_ = gram_length_ == 4 ? 0xFFFFFFFFu : (1u << (8 * gram_length_)) - 1;
  std::vector<std::uint16_t> seen;
  if (sample.size() >= gram_length_) {
    seen.assign(std::size_t{1} << kHashBits, 0);
    for (std::size_t at = 0; at + gram_length_ <= sample.size(); ++at) {
      std::uint16_t& count = seen[HashGram(Gram(sample.data() + at))];
      if (count < 0xFFFF) ++count;
    }
  }
  auto score = [&](const char* grams) {
    int sum = 0;
    for (std::size_t k = 0; k < step_; ++k) {
      if (!seen.empty()) {
        sum += seen[HashGram(Gram(grams + k))];
        continue;
      }
      for (std::size_t i = 0; i < gram_length_; ++i) {
        sum += ByteCommonness(static_cast<unsigned char>(grams[k + i]));
      }
    }
    return sum;
  };
  filter_.assign(std::size_t{1} << kHashBits, 0);
  for (std::uint32_t i = 0; i < patterns_.size(); ++i) {
    const std::string& pattern = patterns_[i];
    std::size_t best = 0;
    for (std::size_t offset = 1; offset + gram_length_ + step_ - 1 <= pattern.size(); ++offset) {
      if (score(pattern.data() + offset) < score(pattern.data() + best)) best = offset;
    }
    for (std::size_t offset = best; offset < best + step_; ++offset) {
      const std::uint32_t gram = Gram(pattern.data() + offset);
      const std::uint32_t hash = HashGram(gram);
      filter_[hash] = 1;
      entries_.push_back({hash, gram, i, static_cast<std::uint32_t>(offset)});
    }
  }
  std::sort(entries_.begin(), entries_.end(),
            [](const Entry& a, const Entry& b) { return a.hash < b.hash; });
  slot_starts_.assign((std::size_t{1} << kSlotBits) + 1, 0);
  for (const Entry& entry : entries_) ++slot_starts_[(entry.hash >> (kHashBits - kSlotBits)) + 1];
  for (std::size_t slot = 1; slot < slot_starts_.size(); ++slot) {
    slot_starts_[slot] += slot_starts_[slot - 1];
  }
}

// Reads four bytes; the patterns' grams are read from strings of at least
// gram_length_ bytes, so only the masked bytes matter there.
std::uint32_t PatternSet::Gram(const char* at) const {
  std::uint32_t gram = 0;
  std::memcpy(&gram, at, gram_length_ == 4 ? 4 : gram_length_);
  return gram & gram_mask_;
}

bool PatternSet::FoundIn(std::string_view line) const {
  std::vector<char> padded(line.size() + kSearchSlack);
  std::copy(line.begin(), line.end(), padded.begin());
  return FoundInPadded(padded.data(), line.size());
}

bool PatternSet::FoundInPadded(const char* line, std::size_t size) const {
  if (size == 0) return false;
  switch (mode_) {
    case Mode::kNever: return false;
    case Mode::kAnyNonEmpty: return true;
    case Mode::kSingle:
    case Mode::kMany:
    case Mode::kBuckets: return FindFirst(line, size) != std::string_view::npos;
  }
  return false;
}

std::size_t PatternSet::FindFirst(const char* text, std::size_t size) const {
  if (mode_ == Mode::kSingle) return SingleFind(text, size);
  if (mode_ == Mode::kBuckets) return buckets_.FindFirst(text, size);
  if (mode_ == Mode::kMany) return ManyFind(text, size);
  return std::string_view::npos;
}

// The single pattern is prefiltered on its two rarest bytes, so a line of
// repeated common bytes does not verify at every place.
void PatternSet::ChooseRareBytes(const std::string& pattern, std::string_view sample) {
  std::size_t seen[256] = {};
  for (char c : sample) ++seen[static_cast<unsigned char>(c)];
  auto commonness = [&](std::size_t at) -> std::size_t {
    const auto c = static_cast<unsigned char>(pattern[at]);
    return sample.empty() ? static_cast<std::size_t>(ByteCommonness(c)) : seen[c];
  };
  auto rarer = [&](std::size_t a, std::size_t b) { return commonness(a) < commonness(b); };
  rare_[0] = 0;
  for (std::size_t i = 1; i < pattern.size(); ++i) {
    if (rarer(i, rare_[0])) rare_[0] = i;
  }
  rare_[1] = rare_[0] == 0 ? pattern.size() - 1 : 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (i != rare_[0] && rarer(i, rare_[1])) rare_[1] = i;
  }
}

#if TARNSIFT_HAVE_AVX2
namespace {

// SingleFind's loop at 32 places a step.
__attribute__((target("avx2"))) std::size_t SingleFindAvx2(const char* line, std::size_t last_start,
                                                           const std::string& pattern,
                                                           const std::size_t (&rare)[2]) {
  const __m256i first = _mm256_set1_epi8(pattern[rare[0]]);
  const __m256i last = _mm256_set1_epi8(pattern[rare[1]]);
  for (std::size_t at = 0; at <= last_start; at += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line + at + rare[0]));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line + at + rare[1]));
    auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last))));
    if (last_start - at < 31) mask &= (std::uint32_t{2} << (last_start - at)) - 1;
    while (mask != 0) {
      const std::size_t start = at + static_cast<std::size_t>(__builtin_ctz(mask));
      if (std::memcmp(line + start, pattern.data(), pattern.size()) == 0) return start;
      mask &= mask - 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace
#endif

// Compares the two rare bytes of the pattern at 16 (or 32) places at once and
// verifies only where both agree.
std::size_t PatternSet::SingleFind(const char* line, std::size_t size) const {
  const std::string& pattern = patterns_.front();
  const std::size_t length = pattern.size();
  constexpr std::size_t kNone = std::string_view::npos;
  if (length > size) return kNone;
  const std::size_t last_start = size - length;
#if TARNSIFT_HAVE_AVX2
  static const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
  if (kHaveAvx2 && !portable_) return SingleFindAvx2(line, last_start, pattern, rare_);
#endif
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(pattern[rare_[0]]);
  const __m128i last = _mm_set1_epi8(pattern[rare_[1]]);
  for (std::size_t at = 0; at <= last_start; at += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + at + rare_[0]));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + at + rare_[1]));
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    if (last_start - at < 15) mask &= (2u << (last_start - at)) - 1;
    while (mask != 0) {
      const std::size_t start = at + static_cast<std::size_t>(__builtin_ctz(mask));
      if (std::memcmp(line + start, pattern.data(), length) == 0) return start;
      mask &= mask - 1;
    }
  }
  return kNone;
#else
  for (std::size_t at = 0; at <= last_start; ++at) {
    if (std::memcmp(line + at, pattern.data(), length) == 0) return at;
  }
  return kNone;
#endif
}

// Tests the hash of the gram at every step_-th place against a byte table
// (cheaper per place than bits) and verifies the patterns filed under that
// hash only where the table is set.
std::size_t PatternSet::ManyFind(const char* line, std::size_t size) const {
  if (size < gram_length_) return std::string_view::npos;
  const std::uint8_t* filter = filter_.data();
  const std::size_t last_start = size - gram_length_;
  const std::size_t step = step_;
  for (std::size_t at = 0; at <= last_start; at += step) {
    std::uint32_t gram;
    std::memcpy(&gram, line + at, 4);  // within the slack
    const std::uint32_t hash = HashGram(gram & gram_mask_);
    if (filter[hash] != 0) {
      const std::size_t start = Verify(line, size, at, hash);
      if (start != std::string_view::npos) return start;
    }
  }
  return std::string_view::npos;
}

// The start of a pattern filed under `hash` whose gram is at `at`, or npos.
std::size_t PatternSet::Verify(const char* text, std::size_t size, std::size_t at,
                               std::uint32_t hash) const {
  const std::uint32_t gram = Gram(text + at);
  const std::uint32_t slot = hash >> (kHashBits - kSlotBits);
  const Entry* entry = entries_.data() + slot_starts_[slot];
  const Entry* const slot_end = entries_.data() + slot_starts_[slot + 1];
  for (; entry != slot_end; ++entry) {
    if (entry->gram != gram || entry->offset > at) continue;
    const std::size_t start = at - entry->offset;
    const std::string& pattern = patterns_[entry->pattern];
    if (pattern.size() <= size - start &&
        std::memcmp(text + start, pattern.data(), pattern.size()) == 0) {
      return start;
    }
  }
  return std::string_view::npos;
}

}  // namespace tarnsift::filter
