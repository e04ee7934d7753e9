// Answers whether a line holds any of a list of byte-string patterns
// (case-sensitive substring search), all patterns in one scan of the line,
// and which lines of a text hold one. Chooses the search for the set; knows
// nothing of files or of where lines come from.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "filter/search/bucket_search.h"
#include "filter/search/gram_search.h"
#include "filter/search/line_hit.h"
#include "filter/search/single_search.h"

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

  // Where an occurrence of a pattern in `text` (followed by kSearchSlack
  // readable bytes) starts, such that no other occurrence lies wholly before
  // it; npos when there is none. An empty pattern occurs at 0 of any text.
  std::size_t FindFirst(const char* text, std::size_t size) const {
    return std::visit([=](const auto& search) { return search.FindFirst(text, size); }, search_);
  }
  // True when the `size` bytes at `line`, followed by kSearchSlack readable
  // bytes, hold at least one pattern. An empty line holds none, not even an
  // empty pattern.
  bool FoundInPadded(const char* line, std::size_t size) const {
    return size != 0 && FindFirst(line, size) != std::string_view::npos;
  }
  // In `text` (followed by kSearchSlack readable bytes), lines each ended by
  // an LF but perhaps the last, where no pattern holds an LF: the lines that
  // hold a pattern, in order, at most `capacity` (1 or more) of them, into
  // `hits`. Returns how many; when that is `capacity`, the lines after the
  // last one's are not searched. Not for a set with an empty pattern.
  std::size_t FindLines(const char* text, std::size_t size, LineHit* hits,
                        std::size_t capacity) const {
    return std::visit(
        [=](const auto& search) { return search.FindLines(text, size, hits, capacity); }, search_);
  }
  // For each of the `count` lines of `text` from lines[i].start to
  // lines[i].end (each followed by kSearchSlack readable bytes), whether it
  // holds a pattern, as FoundInPadded; in one call, so that the search's
  // tables are loaded once.
  void FoundInEach(const char* text, const LineHit* lines, std::size_t count, bool* holds) const {
    std::visit([=](const auto& search) { search.FoundInEach(text, lines, count, holds); }, search_);
  }
  // True when the set holds an empty pattern, which every non-empty line holds.
  bool has_empty_pattern() const { return std::holds_alternative<EmptyPattern>(search_); }

 private:
  struct NoPattern {
    std::size_t FindFirst(const char* /*text*/, std::size_t /*size*/) const {
      return std::string_view::npos;
    }
    std::size_t FindLines(const char* /*text*/, std::size_t /*size*/, LineHit* /*hits*/,
                          std::size_t /*capacity*/) const {
      return 0;
    }
    void FoundInEach(const char* /*text*/, const LineHit* /*lines*/, std::size_t count,
                     bool* holds) const {
      std::fill(holds, holds + count, false);
    }
  };
  // Needs no search: found at the start of the text, so in every line but
  // an empty one.
  struct EmptyPattern : LinesOneAtATime<EmptyPattern> {
    EmptyPattern() : LinesOneAtATime(scan::LineScansFor(scan::Level::kPortable)) {}
    std::size_t FindFirst(const char* /*text*/, std::size_t /*size*/) const { return 0; }
    void FoundInEach(const char* /*text*/, const LineHit* lines, std::size_t count,
                     bool* holds) const {
      for (std::size_t i = 0; i < count; ++i) holds[i] = lines[i].end != lines[i].start;
    }
  };

  std::variant<NoPattern, EmptyPattern, SingleSearch, GramSearch, BucketSearch> search_;
};

}  // namespace tarnsift::filter
