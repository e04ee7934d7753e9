// A line of a searched text that holds a pattern, as the searches that
// report every such line of a text in one call give it, and those answers
// for a search that finds one occurrence at a time.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "filter/scan/line_scan.h"

namespace tarnsift::filter {

struct LineHit {
  std::size_t start;  // the line's first byte
  std::size_t end;    // its LF, or the text's size when it has none
  std::size_t line;   // the LFs before it in the text: its number from 0
};

// FindLines and FoundInEach, as PatternSet's, for a search `Search` that
// finds one occurrence at a time with its FindFirst: from each occurrence
// back to its line's start and on to its LF, where the search goes on; the
// lines between are counted by the line scans it was given.
template <typename Search>
class LinesOneAtATime {
 public:
  std::size_t FindLines(const char* text, std::size_t size, LineHit* hits,
                        std::size_t capacity) const {
    const Search& search = static_cast<const Search&>(*this);
    std::size_t count = 0;
    std::size_t line = 0;  // of `at`
    for (std::size_t at = 0; at < size && count < capacity;) {
      const std::size_t found = search.FindFirst(text + at, size - at);
      if (found == std::string_view::npos) break;
      const void* const lf_before = ::memrchr(text + at, '\n', found);
      const std::size_t start =
          lf_before != nullptr
              ? static_cast<std::size_t>(static_cast<const char*>(lf_before) - text) + 1
              : at;
      const std::size_t end = at + found + scan::NextLineFeed(text + at + found, size - at - found);
      if (start != at) line += scans_->count_line_feeds(text + at, start - at);
      hits[count++] = {start, end, line};
      at = end + 1;
      ++line;
    }
    return count;
  }

  void FoundInEach(const char* text, const LineHit* lines, std::size_t count, bool* holds) const {
    const Search& search = static_cast<const Search&>(*this);
    for (std::size_t i = 0; i < count; ++i) {
      holds[i] = search.FindFirst(text + lines[i].start, lines[i].end - lines[i].start) !=
                 std::string_view::npos;
    }
  }

 protected:
  explicit LinesOneAtATime(const scan::LineScans& scans) : scans_(&scans) {}

 private:
  const scan::LineScans* scans_;
};

}  // namespace tarnsift::filter
