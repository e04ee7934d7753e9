#include "filter/search/pattern_set.h"

#include <algorithm>
#include <cstring>

#include "filter/scan/line_scan.h"

namespace tarnsift::filter {

PatternSet::PatternSet(const std::vector<std::string>& patterns, std::string_view sample,
                       Search search) {
  if (std::find(patterns.begin(), patterns.end(), std::string()) != patterns.end()) {
    search_.emplace<EmptyPattern>();
    return;
  }
  std::vector<std::string> distinct;
  for (const std::string& pattern : patterns) {
    if (std::find(distinct.begin(), distinct.end(), pattern) == distinct.end()) {
      distinct.push_back(pattern);
    }
  }
  const bool portable = search == Search::kPortable;
  if (distinct.empty()) {
    search_.emplace<NoPattern>();
  } else if (distinct.size() == 1) {
    search_.emplace<SingleSearch>(
        distinct.front(), sample,
        portable ? SingleSearch::Loop::kWithoutAvx2 : SingleSearch::Loop::kWidest);
  } else if (!portable && BucketSearch::Available() &&
             distinct.size() <= BucketSearch::kMaxBucketedPatterns) {
    search_.emplace<BucketSearch>(distinct, sample);
  } else {
    search_.emplace<GramSearch>(distinct, sample);
  }
}

std::size_t PatternSet::FindLines(const char* text, std::size_t size, LineHit* hits,
                                  std::size_t capacity) const {
  if (const auto* buckets = std::get_if<BucketSearch>(&search_)) {
    return buckets->FindLines(text, size, hits, capacity);
  }
  std::size_t count = 0;
  std::size_t line = 0;  // of `at`
  for (std::size_t at = 0; at < size && count < capacity;) {
    const std::size_t found = FindFirst(text + at, size - at);
    if (found == std::string_view::npos) break;
    const void* const lf_before = ::memrchr(text + at, '\n', found);
    const std::size_t start =
        lf_before != nullptr
            ? static_cast<std::size_t>(static_cast<const char*>(lf_before) - text) + 1
            : at;
    const std::size_t end = at + found + scan::NextLineFeed(text + at + found, size - at - found);
    if (start != at) line += scan::CountLineFeeds(text + at, start - at);
    hits[count++] = {start, end, line};
    at = end + 1;
    ++line;
  }
  return count;
}

void PatternSet::FoundInEach(const char* text, const LineHit* lines, std::size_t count,
                             bool* holds) const {
  if (const auto* buckets = std::get_if<BucketSearch>(&search_)) {
    return buckets->FoundInEach(text, lines, count, holds);
  }
  for (std::size_t i = 0; i < count; ++i) {
    holds[i] = FoundInPadded(text + lines[i].start, lines[i].end - lines[i].start);
  }
}

}  // namespace tarnsift::filter
