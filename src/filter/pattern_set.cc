/*
 * Searches a line for a fixed list of byte strings. The constructor drops duplicates and picks a
 * mode from what remains; only for non-empty patterns does it also build the gram tables, which
 * the const searches then just read. One pattern is sought by its first and last bytes, several by
 * a hashed gram, a bit filter and a full comparison. Both searches may load bytes past the line's
 * end, so FoundIn first copies the line into a padded buffer.
 */
#include "filter/pattern_set.h"

#include <algorithm>
#include <cstring>

#include "filter/byte_search.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnsift::filter {

namespace {

constexpr int kHashBits = 16;

std::uint32_t HashGram(std::uint32_t gram) {
  // The top 16 bits of the 64-bit product, so a hash is 0 to 65535 and always has a bit in the
  // filter.
  return static_cast<std::uint32_t>((gram * 0x9E3779B97F4A7C15ull) >> (64 - kHashBits));
}

}  // namespace

PatternSet::PatternSet(const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    if (pattern.empty()) mode_ = Mode::kAnyNonEmpty;
    if (!pattern.empty() && std::find(patterns_.begin(), patterns_.end(), pattern) == patterns_.end()) {
      patterns_.push_back(pattern);
    }
  }
  // With an empty pattern any non-empty line matches, and with no patterns none does, so neither
  // needs tables.
  if (mode_ == Mode::kAnyNonEmpty || patterns_.empty()) return;
  mode_ = patterns_.size() == 1 ? Mode::kSingle : Mode::kMany;
  gram_length_ = 4;
  for (const std::string& pattern : patterns_) gram_length_ = std::min(gram_length_, pattern.size());
  // Length 4 is set apart because shifting a 32-bit value by 32 is undefined; length 2 gives
  // 0xFFFF.
  gram_mask_ = gram_length_ == 4 ? 0xFFFFFFFFu : (1u << (8 * gram_length_)) - 1;
  filter_.assign((std::size_t{1} << kHashBits) / 64, 0);
  for (std::uint32_t i = 0; i < patterns_.size(); ++i) {
    const std::uint32_t hash = HashGram(Gram(patterns_[i].data()) );
    filter_[hash / 64] |= std::uint64_t{1} << (hash % 64);
    entries_.push_back({hash, i});
  }
  // Verify's binary search relies on this order, which also puts patterns of equal hash side by
  // side.
  std::sort(entries_.begin(), entries_.end(),
            [](const Entry& a, const Entry& b) { return a.hash < b.hash; });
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
  // Must come before the switch, or kAnyNonEmpty would accept an empty line.
  if (size == 0) return false;
  switch (mode_) {
    case Mode::kNever:
      return false;
    case Mode::kAnyNonEmpty:
      return true;
    case Mode::kSingle:
      return SingleFoundIn(line, size);
    case Mode::kMany:
      return ManyFoundIn(line, size);
  }
  return false;
}

// Compares the first and last bytes of the pattern at 16 places at once and
// verifies only where both agree.
bool PatternSet::SingleFoundIn(const char* line, std::size_t size) const {
  const std::string& pattern = patterns_.front();
  const std::size_t length = pattern.size();
  // Also keeps the unsigned subtraction below from wrapping.
  if (length > size) return false;
  const std::size_t last_start = size - length;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(pattern.front());
  const __m128i last = _mm_set1_epi8(pattern.back());
  for (std::size_t at = 0; at <= last_start; at += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + at + length - 1));
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    // Drops starts where the pattern would run past the line: with 3 places left after `at`, the
    // mask is 15, keeping offsets 0 to 3.
    if (last_start - at < 15) mask &= (2u << (last_start - at)) - 1;
    while (mask != 0) {
      const std::size_t start = at + static_cast<std::size_t>(__builtin_ctz(mask));
      if (std::memcmp(line + start, pattern.data(), length) == 0) return true;
      mask &= mask - 1;
    }
  }
  return false;
#else
  for (std::size_t at = 0; at <= last_start; ++at) {
    if (std::memcmp(line + at, pattern.data(), length) == 0) return true;
  }
  return false;
#endif
}

// Tests the hash of the gram at every place against a bit filter, and
// verifies the patterns filed under that hash only where the bit is set.
bool PatternSet::ManyFoundIn(const char* line, std::size_t size) const {
  if (size < gram_length_) return false;
  const std::uint64_t* filter = filter_.data();
  const std::size_t last_start = size - gram_length_;
  for (std::size_t at = 0; at <= last_start; ++at) {
    std::uint32_t gram;
    std::memcpy(&gram, line + at, 4);  // within the slack
    const std::uint32_t hash = HashGram(gram & gram_mask_);
    // A set bit may come from another gram with the same hash, so it only permits a match; a clear
    // bit rules out every pattern here.
    if ((filter[hash / 64] >> (hash % 64) & 1) != 0 && Verify(line, size, at, hash)) return true;
  }
  return false;
}

bool PatternSet::Verify(const char* line, std::size_t size, std::size_t at,
                        std::uint32_t hash) const {
  auto entry = std::lower_bound(entries_.begin(), entries_.end(), hash,
                                [](const Entry& e, std::uint32_t h) { return e.hash < h; });
  for (; entry != entries_.end() && entry->hash == hash; ++entry) {
    const std::string& pattern = patterns_[entry->pattern];
    // The length test comes first, as a pattern longer than the gram may not fit in what is left
    // of the line.
    if (pattern.size() <= size - at && std::memcmp(line + at, pattern.data(), pattern.size()) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace tarnsift::filter
