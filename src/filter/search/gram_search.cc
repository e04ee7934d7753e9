#include "filter/search/gram_search.h"

#include <algorithm>
#include <cstring>

#include "filter/scan/same_bytes.h"
#include "filter/search/byte_commonness.h"

namespace tarnsift::filter {

namespace {

constexpr int kHashBits = 16;
constexpr int kSlotBits = 12;  // entries are found through 4096 slots by the hash's top bits

std::uint32_t HashGram(std::uint32_t gram) {
  return static_cast<std::uint32_t>((gram * 0x9E3779B97F4A7C15ull) >> (64 - kHashBits));
}

}  // namespace

// Files each pattern under a few consecutive grams, `step_` of them, so that
// testing every step_-th place finds every occurrence; the grams chosen are
// the rarest in the sample (or, with no sample, made of the least common
// bytes), so common words such as a pattern's first word do not send every
// line to verification.
GramSearch::GramSearch(const std::vector<std::string>& patterns, std::string_view sample) {
  std::size_t shortest = patterns.front().size();
  for (const std::string& pattern : patterns) shortest = std::min(shortest, pattern.size());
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
  for (std::uint32_t i = 0; i < patterns.size(); ++i) {
    const std::string& pattern = patterns[i];
    std::size_t best = 0;
    for (std::size_t offset = 1; offset + gram_length_ + step_ - 1 <= pattern.size(); ++offset) {
      if (score(pattern.data() + offset) < score(pattern.data() + best)) best = offset;
    }
    for (std::size_t offset = best; offset < best + step_; ++offset) {
      const std::uint32_t gram = Gram(pattern.data() + offset);
      const std::uint32_t hash = HashGram(gram);
      filter_[hash] = 1;
      entries_.push_back({hash, gram, static_cast<std::uint32_t>(offset),
                          static_cast<std::uint32_t>(bytes_.size()),
                          static_cast<std::uint32_t>(pattern.size())});
    }
    bytes_ += pattern;
  }
  bytes_.append(8, '\0');
  std::sort(entries_.begin(), entries_.end(),
            [](const Entry& a, const Entry& b) { return a.hash < b.hash; });
  slot_starts_.assign((std::size_t{1} << kSlotBits) + 1, 0);
  for (const Entry& entry : entries_) ++slot_starts_[(entry.hash >> (kHashBits - kSlotBits)) + 1];
  for (std::size_t slot = 1; slot < slot_starts_.size(); ++slot) {
    slot_starts_[slot] += slot_starts_[slot - 1];
  }
}

std::uint32_t GramSearch::Gram(const char* at) const {
  std::uint32_t gram = 0;
  std::memcpy(&gram, at, gram_length_);
  return gram;
}

// Tests the hash of the gram at every step_-th place against a byte table
// (cheaper per place than bits) and verifies the patterns filed under that
// hash only where the table is set.
std::size_t GramSearch::FindFirst(const char* text, std::size_t size) const {
  if (size < gram_length_) return std::string_view::npos;
  const std::uint8_t* filter = filter_.data();
  const std::size_t last_start = size - gram_length_;
  const std::size_t step = step_;
  auto hash_at = [&](std::size_t at) { return HashGram(GramAt(text + at)); };
  std::size_t at = 0;
  // Two places a round, one branch for both while neither is set.
  for (; at + step <= last_start; at += 2 * step) {
    // The grams are loaded again to be verified, which leaves the loop
    // registers enough to keep all it needs in them.
    const std::uint32_t first = hash_at(at);
    const std::uint32_t second = hash_at(at + step);
    if ((filter[first] | filter[second]) == 0) continue;
    if (filter[first] != 0) {
      const std::size_t start = Verify(text, size, at, first);
      if (start != std::string_view::npos) return start;
    }
    if (filter[second] != 0) {
      const std::size_t start = Verify(text, size, at + step, second);
      if (start != std::string_view::npos) return start;
    }
  }
  if (at <= last_start) {
    const std::uint32_t hash = hash_at(at);
    if (filter[hash] != 0) return Verify(text, size, at, hash);
  }
  return std::string_view::npos;
}

// The start of a pattern filed under `hash` whose gram is at `at`, or npos.
std::size_t GramSearch::Verify(const char* text, std::size_t size, std::size_t at,
                               std::uint32_t hash) const {
  const std::uint32_t gram = GramAt(text + at);
  const std::uint32_t slot = hash >> (kHashBits - kSlotBits);
  const Entry* entry = entries_.data() + slot_starts_[slot];
  const Entry* const slot_end = entries_.data() + slot_starts_[slot + 1];
  for (; entry != slot_end; ++entry) {
    if (entry->gram != gram || entry->offset > at) continue;
    const std::size_t start = at - entry->offset;
    if (entry->length <= size - start &&
        scan::SameBytes(text + start, bytes_.data() + entry->start, entry->length)) {
      return start;
    }
  }
  return std::string_view::npos;
}

}  // namespace tarnsift::filter
