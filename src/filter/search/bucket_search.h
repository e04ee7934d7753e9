// The search for many patterns on processors with AVX2 or NEON: four bytes
// of each pattern are tested at 32 places a step (16 with NEON) against
// nibble tables of 16 buckets of patterns, and only the patterns of a bucket
// that passes are verified. Where AVX-512 has byte permutes (VBMI), the
// bytes are tested at 64 places a step against tables of whole bytes. Of
// lines it knows only the LF byte, by which FindLines and FoundInEach divide
// the text; nothing of the other searches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "filter/scan/cpu.h"
#include "filter/search/line_hit.h"

namespace tarnsift::filter {

class BucketSearch {
 public:
  // More patterns than this fill every bucket with too many to verify.
  static constexpr std::size_t kMaxBucketedPatterns = 128;
  // The bytes of each pattern that the tables test, at every place.
  static constexpr std::size_t kWidth = 4;
  // True when this processor can run the search: with AVX2, or any 64-bit ARM.
  static bool Available();

  // `patterns`: distinct and non-empty, at most kMaxBucketedPatterns.
  // `sample` tunes the search to the bytes that are rare in it. `level`:
  // kWidest runs the AVX-512 loop where this processor has it; below it the
  // AVX2 (or NEON) loop runs.
  BucketSearch(const std::vector<std::string>& patterns, std::string_view sample,
               scan::Level level = scan::Level::kWidest);

  // As PatternSet::FindFirst: an occurrence in `text` (followed by
  // kSearchSlack readable bytes) such that no other lies wholly before it.
  std::size_t FindFirst(const char* text, std::size_t size) const;
  // As PatternSet::FindLines, with the tables kept in registers from one
  // line to the next.
  std::size_t FindLines(const char* text, std::size_t size, LineHit* hits,
                        std::size_t capacity) const;
  // As PatternSet::FoundInEach.
  void FoundInEach(const char* text, const LineHit* lines, std::size_t count, bool* holds) const;

 private:
  struct Entry {
    std::uint32_t start;  // in bytes_
    std::uint32_t length;
    std::uint32_t offset;  // of the tested bytes
  };
  struct Tables;
  struct Loops;
  // What the scan reads, for the loops outside the class.
  Tables View() const;
  // The loops that run within `level`, for a search with its top bits on or off.
  static const Loops& LoopsFor(scan::Level level, bool top_bits);

  std::string bytes_;  // the patterns one after another
  // By bucket, each bucket's padded to a multiple of 8: the patterns, their
  // tested bytes, and which of those bytes they have (all but for a pattern
  // shorter than four; none for padding).
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> grams_;
  std::vector<std::uint32_t> gram_masks_;
  std::uint32_t bucket_starts_[17] = {};
  // Per tested byte (four), low then high nibble: 32 table bytes, the bits of
  // buckets 0 to 7 for each nibble value, then those of buckets 8 to 15.
  std::uint8_t masks_[kWidth][2][32] = {};
  // Per tested byte, for the AVX-512 loop, and last for the byte after the
  // window, which it tests too: by the byte's low seven bits (a byte and
  // the byte 80h above it share an entry), the bits of buckets 0 to 7, then
  // those of buckets 8 to 15.
  std::uint8_t byte_masks_[kWidth + 1][2][128] = {};
  // For the AVX-512 loop where a tested byte is 80h or above, or one byte
  // of the sample in 64 is (`top_bits_on_`): it then tells a byte from the
  // byte 80h above it by these. By the top bits of a place's four tested
  // bytes (bit k for byte k), the bits of the buckets 0 to 7, then 8 to 15,
  // that have a pattern whose tested bytes have those top bits.
  std::uint8_t top_bits_[2][64] = {};
  bool top_bits_on_ = false;
  const Loops* loops_ = nullptr;  // chosen once, at construction
};

}  // namespace tarnsift::filter
