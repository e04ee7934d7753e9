// Answers whether a line holds any of a list of byte-string patterns
// (case-sensitive substring search), all patterns in one scan of the line.
// Knows nothing of files or of where lines come from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnsift::filter {

class PatternSet {
 public:
  explicit PatternSet(const std::vector<std::string>& patterns);

  // True when `line` holds at least one pattern. An empty line holds none,
  // not even an empty pattern; an empty pattern is found in any other line.
  bool FoundIn(std::string_view line) const;
  // The same for a line followed by at least kSearchSlack readable bytes,
  // which the search may read.
  bool FoundInPadded(const char* line, std::size_t size) const;

 private:
  enum class Mode { kNever, kAnyNonEmpty, kSingle, kMany };
  // A pattern filed under the hash of its first gram.
  struct Entry {
    std::uint32_t hash;
    std::uint32_t pattern;
  };

  bool SingleFoundIn(const char* line, std::size_t size) const;
  bool ManyFoundIn(const char* line, std::size_t size) const;
  bool Verify(const char* line, std::size_t size, std::size_t at, std::uint32_t hash) const;
  std::uint32_t Gram(const char* at) const;

  Mode mode_ = Mode::kNever;
  std::vector<std::string> patterns_;  // distinct, non-empty
  std::size_t gram_length_ = 0;        // 1 to 4: the shortest pattern's length, at most 4
  std::uint32_t gram_mask_ = 0;
  std::vector<std::uint64_t> filter_;  // one bit per gram hash
  std::vector<Entry> entries_;         // sorted by hash
};

}  // namespace tarnsift::filter
