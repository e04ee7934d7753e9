// The portable search for many patterns: the hash of the gram at every few
// places is tested against a byte table, and only the patterns filed under a
// hash that is set are verified. Of lines it knows only the LF byte, by
// which FindLines and FoundInEach divide the text; nothing of the other
// searches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "filter/scan/cpu.h"
#include "filter/scan/line_scan.h"
#include "filter/search/line_hit.h"

namespace tarnsift::filter {

class GramSearch : public LinesOneAtATime<GramSearch> {
 public:
  // `patterns`: distinct and non-empty, at least one. `sample` tunes the
  // search to the grams that are rare in it. `level`: that of the line scans
  // of FindLines.
  GramSearch(const std::vector<std::string>& patterns, std::string_view sample,
             scan::Level level = scan::Level::kWidest);

  // As PatternSet::FindFirst.
  std::size_t FindFirst(const char* text, std::size_t size) const;
  // As PatternSet::FoundInEach.
  void FoundInEach(const char* text, const LineHit* lines, std::size_t count, bool* holds) const;

 private:
  // A pattern filed under the hash of one of its grams, found `offset` bytes in.
  struct Entry {
    std::uint32_t hash;
    std::uint32_t gram;
    std::uint32_t offset;
    std::uint32_t start;  // of the pattern in bytes_
    std::uint32_t length;
    std::uint32_t tail_at;  // where its last 8 bytes start in it (0 when it is shorter)
    std::uint64_t tail;     // those bytes, and which of them are the pattern's
    std::uint64_t tail_mask;
  };

  std::size_t Find(const char* text, std::size_t size) const;
  std::size_t Verify(const char* text, std::size_t size, std::size_t at, std::uint32_t hash) const;
  // The gram_length_ bytes at `at`, as a number.
  std::uint32_t Gram(const char* at) const;
  // The same in text followed by the slack: one 4-byte load, masked.
  std::uint32_t GramAt(const char* at) const {
    std::uint32_t word;
    std::memcpy(&word, at, 4);
    return word & gram_mask_;
  }

  std::string bytes_;            // the patterns end to end, then 8 zero bytes
  std::size_t gram_length_ = 0;  // 1 to 4: the shortest pattern's length, at most 4
  std::uint32_t gram_mask_ = 0;
  // Of the gram hashes: the hash of the gram at the start of a 4-byte word
  // is the top 16 bits of its product with this.
  std::uint64_t multiplier_ = 0;
  std::size_t step_ = 1;  // places apart that grams are tested
  // Per gram hash: 0 where no pattern's gram has it, else where its first
  // entry is plus one, or kFarMark for an entry further on, which is found
  // through the slots.
  std::vector<std::uint8_t> filter_;
  std::vector<Entry> entries_;              // sorted by hash, then one of no hash
  std::vector<std::uint32_t> slot_starts_;  // where each slot's entries start
};

}  // namespace tarnsift::filter
