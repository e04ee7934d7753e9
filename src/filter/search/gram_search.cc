#include "filter/search/gram_search.h"

#include <algorithm>
#include <cstring>

#include "filter/scan/same_bytes.h"
#include "filter/search/byte_commonness.h"

namespace tarnsift::filter {

namespace {

constexpr int kHashBits = 16;
constexpr int kSlotBits = 12;  // entries are found through 4096 slots by the hash's top bits
constexpr std::uint8_t kFarMark = 255;
constexpr std::uint32_t kNoHash = ~std::uint32_t{0};  // no gram hashes to it: ends the entries

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;

std::uint32_t HashWord(std::uint32_t word, std::uint64_t multiplier) {
  return static_cast<std::uint32_t>((word * multiplier) >> (64 - kHashBits));
}

std::uint32_t LoadWord(const char* at) {
  std::uint32_t word;
  std::memcpy(&word, at, 4);
  return word;
}

// The first round from `at` on, of the places `at` and `at + step`, in which
// either place's hash is set. Two places a round, one branch for both, and
// no call, so that all the loop needs stays in registers.
std::size_t SkipToCandidates(const char* text, std::size_t at, std::size_t last_start,
                             std::size_t step, const std::uint8_t* filter,
                             std::uint64_t multiplier) {
  for (; at + step <= last_start; at += 2 * step) {
    const std::uint32_t first = HashWord(LoadWord(text + at), multiplier);
    const std::uint32_t second = HashWord(LoadWord(text + at + step), multiplier);
#if defined(__aarch64__)
    // The sum, not the OR: gcc tests an OR of two bytes with one more
    // instruction there (14 a step, not 15).
    if (filter[first] + filter[second] != 0) return at;
#else
    if ((filter[first] | filter[second]) != 0) return at;
#endif
  }
  return at;
}

}  // namespace

// Files each pattern under `step_` of its grams, one at each offset modulo
// step_, so that testing every step_-th place finds every occurrence; the
// grams chosen are the rarest in the sample (or, with no sample, made of the
// least common bytes), so common words such as a pattern's first word do not
// send every line to verification.
GramSearch::GramSearch(const std::vector<std::string>& patterns, std::string_view sample,
                       scan::Level level)
    : LinesOneAtATime(scan::LineScansFor(level)) {
  std::size_t shortest = patterns.front().size();
  for (const std::string& pattern : patterns) shortest = std::min(shortest, pattern.size());
  gram_length_ = shortest >= 5 ? 4 : shortest == 4 ? 3 : shortest;
  step_ = std::min<std::size_t>(shortest - gram_length_ + 1, 4);
  gram_mask_ = gram_length_ == 4 ? 0xFFFFFFFFu : (1u << (8 * gram_length_)) - 1;
  // Shifted up by the bytes a shorter gram lacks, the multiplier leaves the
  // bytes after the gram out of the product's top bits, so that the loop
  // hashes a 4-byte load without masking it.
  multiplier_ = gram_length_ == 4 ? kGolden : kGolden << (8 * (4 - gram_length_) + 32);
  std::vector<std::uint16_t> seen;
  if (sample.size() >= gram_length_) {
    seen.assign(std::size_t{1} << kHashBits, 0);
    for (std::size_t at = 0; at + gram_length_ <= sample.size(); ++at) {
      std::uint16_t& count = seen[HashWord(Gram(sample.data() + at), multiplier_)];
      if (count < 0xFFFF) ++count;
    }
  }
  auto score = [&](const char* gram) {
    if (!seen.empty()) return static_cast<int>(seen[HashWord(Gram(gram), multiplier_)]);
    int sum = 0;
    for (std::size_t i = 0; i < gram_length_; ++i) {
      sum += ByteCommonness(static_cast<unsigned char>(gram[i]));
    }
    return sum;
  };
  filter_.assign(std::size_t{1} << kHashBits, 0);
  for (const std::string& pattern : patterns) {
    for (std::size_t residue = 0; residue < step_; ++residue) {
      std::size_t best = residue;
      for (std::size_t offset = residue + step_; offset + gram_length_ <= pattern.size();
           offset += step_) {
        if (score(pattern.data() + offset) < score(pattern.data() + best)) best = offset;
      }
      const std::uint32_t gram = Gram(pattern.data() + best);
      const std::uint32_t hash = HashWord(gram, multiplier_);
      Entry entry{hash,
                  gram,
                  static_cast<std::uint32_t>(best),
                  static_cast<std::uint32_t>(bytes_.size()),
                  static_cast<std::uint32_t>(pattern.size()),
                  0,
                  0,
                  ~std::uint64_t{0}};
      if (pattern.size() >= 8) {
        entry.tail_at = static_cast<std::uint32_t>(pattern.size() - 8);
      } else {
        entry.tail_mask = (std::uint64_t{1} << (8 * pattern.size())) - 1;
      }
      std::memcpy(&entry.tail, pattern.data() + entry.tail_at,
                  std::min<std::size_t>(pattern.size(), 8));
      entries_.push_back(entry);
    }
    bytes_ += pattern;
  }
  bytes_.append(8, '\0');
  std::sort(entries_.begin(), entries_.end(),
            [](const Entry& a, const Entry& b) { return a.hash < b.hash; });
  for (std::size_t i = entries_.size(); i-- > 0;) {
    filter_[entries_[i].hash] = static_cast<std::uint8_t>(std::min<std::size_t>(i + 1, kFarMark));
  }
  slot_starts_.assign((std::size_t{1} << kSlotBits) + 1, 0);
  for (const Entry& entry : entries_) ++slot_starts_[(entry.hash >> (kHashBits - kSlotBits)) + 1];
  for (std::size_t slot = 1; slot < slot_starts_.size(); ++slot) {
    slot_starts_[slot] += slot_starts_[slot - 1];
  }
  entries_.push_back({kNoHash, 0, 0, 0, 0, 0, 0, 0});
}

std::uint32_t GramSearch::Gram(const char* at) const {
  std::uint32_t gram = 0;
  std::memcpy(&gram, at, gram_length_);
  return gram;
}

// Tests the hash of the gram at every step_-th place against a byte table
// (cheaper per place than bits) and verifies the patterns filed under that
// hash only where the table is set.
inline __attribute__((always_inline)) std::size_t GramSearch::Find(const char* text,
                                                                   std::size_t size) const {
  if (size < gram_length_) return std::string_view::npos;
  const std::size_t last_start = size - gram_length_;
  const std::size_t step = step_;
  std::size_t at = 0;
  for (;;) {
    at = SkipToCandidates(text, at, last_start, step, filter_.data(), multiplier_);
    // Hidden from the compiler, so that it does not carry the loop's last
    // table bytes out of it, which took the loop an instruction a step.
    asm("" : "+r"(at));
    if (at + step > last_start) break;
    for (const std::size_t place : {at, at + step}) {
      const std::uint32_t hash = HashWord(LoadWord(text + place), multiplier_);
      if (filter_[hash] == 0) continue;
      const std::size_t start = Verify(text, size, place, hash);
      if (start != std::string_view::npos) return start;
    }
    at += 2 * step;
  }
  if (at <= last_start) {
    const std::uint32_t hash = HashWord(LoadWord(text + at), multiplier_);
    if (filter_[hash] != 0) return Verify(text, size, at, hash);
  }
  return std::string_view::npos;
}

std::size_t GramSearch::FindFirst(const char* text, std::size_t size) const {
  return Find(text, size);
}

// The lines in one call, FindFirst's loop inlined into it, so that what the
// loop needs is loaded once for them all, not once a line.
void GramSearch::FoundInEach(const char* text, const LineHit* lines, std::size_t count,
                             bool* holds) const {
  for (std::size_t i = 0; i < count; ++i) {
    holds[i] = Find(text + lines[i].start, lines[i].end - lines[i].start) != std::string_view::npos;
  }
}

// The start of a pattern filed under `hash` whose gram is at `at`, or npos.
std::size_t GramSearch::Verify(const char* text, std::size_t size, std::size_t at,
                               std::uint32_t hash) const {
  const std::uint32_t gram = GramAt(text + at);
  const std::uint8_t mark = filter_[hash];
  const Entry* entry = entries_.data() + (mark - 1);
  if (mark == kFarMark) {
    entry = entries_.data() + slot_starts_[hash >> (kHashBits - kSlotBits)];
    while (entry->hash != hash) ++entry;
  }
  for (; entry->hash == hash; ++entry) {
    if (entry->gram != gram || entry->offset > at) continue;
    const std::size_t start = at - entry->offset;
    if (entry->length > size - start) continue;
    // The pattern's end first: where all its grams are common, most lines
    // that hold one hold much of the pattern before it.
    std::uint64_t tail;
    std::memcpy(&tail, text + start + entry->tail_at, 8);
    if ((tail & entry->tail_mask) != entry->tail) continue;
    if (entry->length <= 8 ||
        scan::SameBytes(text + start, bytes_.data() + entry->start, entry->length - 8)) {
      return start;
    }
  }
  return std::string_view::npos;
}

}  // namespace tarnsift::filter
