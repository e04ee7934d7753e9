#include "filter/search/pattern_set.h"

#include <algorithm>
#include <cstring>

#include "filter/byte_search.h"
#include <utility>

namespace tarnsift::filter {

PatternSet::PatternSet(const std::vector<std::string>& patterns, std::string_view sample,
                       Search search) {
  std::vector<std::string> distinct;
  for (const std::string& pattern : patterns) {
    if (pattern.empty()) mode_ = Mode::kAnyNonEmpty;
    if (!pattern.empty() &&
        std::find(distinct.begin(), distinct.end(), pattern) == distinct.end()) {
      distinct.push_back(pattern);
    }
  }
  if (mode_ == Mode::kAnyNonEmpty || distinct.empty()) return;
  const bool portable = search == Search::kPortable;
  if (distinct.size() == 1) {
    mode_ = Mode::kSingle;
    single_ = SingleSearch(distinct.front(), sample, !portable);
  } else if (!portable && BucketSearch::Available() &&
             distinct.size() <= BucketSearch::kMaxPatterns) {
    mode_ = Mode::kBuckets;
    buckets_ = BucketSearch(distinct, sample);
  } else {
    mode_ = Mode::kGrams;
    grams_ = GramSearch(std::move(distinct), sample);
  }
}

bool PatternSet::FoundInPadded(const char* line, std::size_t size) const {
  if (size == 0) return false;
  switch (mode_) {
    case Mode::kNever: return false;
    case Mode::kAnyNonEmpty: return true;
    case Mode::kSingle:
    case Mode::kGrams:
    case Mode::kBuckets: return FindFirst(line, size) != std::string_view::npos;
  }
  return false;
}

std::size_t PatternSet::FindFirst(const char* text, std::size_t size) const {
  if (mode_ == Mode::kSingle) return single_.FindFirst(text, size);
  if (mode_ == Mode::kBuckets) return buckets_.FindFirst(text, size);
  if (mode_ == Mode::kGrams) return grams_.FindFirst(text, size);
  return std::string_view::npos;
}

std::size_t PatternSet::FindLines(const char* text, std::size_t size, LineHit* hits,
                                  std::size_t capacity) const {
  if (mode_ == Mode::kBuckets) return buckets_.FindLines(text, size, hits, capacity);
  std::size_t count = 0;
  std::size_t line = 0;  // of `at`
  for (std::size_t at = 0; at < size && count < capacity;) {
    const std::size_t found = FindFirst(text + at, size - at);
    if (found == std::string_view::npos) break;
    const void* const lf_before = ::memrchr(text + at, '\n', found);
    const void* const lf = std::memchr(text + at + found, '\n', size - at - found);
    const std::size_t start =
        lf_before != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf_before) - text) + 1
                             : at;
    const std::size_t end =
        lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - text) : size;
    line += CountLineFeeds(text + at, start - at);
    hits[count++] = {start, end, line};
    at = end + 1;
    ++line;
  }
  return count;
}

void PatternSet::FoundInEach(const char* text, const LineHit* lines, std::size_t count,
                             bool* holds) const {
  if (mode_ == Mode::kBuckets) return buckets_.FoundInEach(text, lines, count, holds);
  for (std::size_t i = 0; i < count; ++i) {
    holds[i] = FoundInPadded(text + lines[i].start, lines[i].end - lines[i].start);
  }
}

}  // namespace tarnsift::filter
