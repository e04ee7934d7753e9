#include "filter/search/pattern_set.h"

#include <algorithm>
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

}  // namespace tarnsift::filter
