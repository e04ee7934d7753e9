// Answers whether a line holds any of a list of byte-string patterns
// (case-sensitive substring search), all patterns in one scan of the line.
// Knows nothing of files or of where lines come from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "filter/search/bucket_search.h"

namespace tarnsift::filter {

class PatternSet {
 public:
  // How the text is searched; the answers are the same, and tests pin the
  // portable searches, which are what runs without AVX2.
  enum class Search { kFastest, kPortable };

  // `sample`, a stretch of the text to be searched, tunes the search to the
  // bytes that are rare in it; the answers never depend on it.
  explicit PatternSet(const std::vector<std::string>& patterns, std::string_view sample = {},
                      Search search = Search::kFastest);

  // True when `line` holds at least one pattern. An empty line holds none,
  // not even an empty pattern; an empty pattern is found in any other line.
  bool FoundIn(std::string_view line) const;
  // The same for a line followed by at least kSearchSlack readable bytes,
  // which the search may read.
  bool FoundInPadded(const char* line, std::size_t size) const;
  // Where an occurrence of a pattern in `text` (followed by kSearchSlack
  // readable bytes) starts, such that no other occurrence lies wholly before
  // it; npos when there is none. Not for a set with an empty pattern.
  std::size_t FindFirst(const char* text, std::size_t size) const;
  // True when the set holds an empty pattern.
  bool has_empty_pattern() const { return mode_ == Mode::kAnyNonEmpty; }

 private:
  // kMany searches by hashed grams, kBuckets by the vectorised BucketSearch.
  enum class Mode { kNever, kAnyNonEmpty, kSingle, kMany, kBuckets };
  // A pattern filed under the hash of its rarest gram, found `offset` bytes in.
  struct Entry {
    std::uint32_t hash;
    std::uint32_t gram;
    std::uint32_t pattern;
    std::uint32_t offset;
  };

  void ChooseRareBytes(const std::string& pattern, std::string_view sample);
  void FileGrams(std::string_view sample);
  std::size_t SingleFind(const char* line, std::size_t size) const;
  std::size_t ManyFind(const char* line, std::size_t size) const;
  std::size_t Verify(const char* text, std::size_t size, std::size_t at, std::uint32_t hash) const;
  std::uint32_t Gram(const char* at) const;

  Mode mode_ = Mode::kNever;
  std::vector<std::string> patterns_;  // distinct, non-empty
  std::size_t gram_length_ = 0;        // 1 to 4: the shortest pattern's length, at most 4
  std::uint32_t gram_mask_ = 0;
  std::size_t step_ = 1;                    // places apart that grams are tested
  std::vector<std::uint8_t> filter_;        // per gram hash: 1 when a pattern's gram has it
  std::vector<Entry> entries_;              // sorted by hash
  std::vector<std::uint32_t> slot_starts_;  // where each slot's entries start
  std::size_t rare_[2] = {0, 0};            // places of the single pattern's rarest bytes
  bool portable_ = false;
  BucketSearch buckets_;  // in kBuckets mode
};

}  // namespace tarnsift::filter
