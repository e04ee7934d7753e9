#include "filter/search/pattern_set.h"

#include <algorithm>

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
    search_.emplace<SingleSearch>(distinct.front(), sample, !portable);
  } else if (!portable && BucketSearch::Available() &&
             distinct.size() <= BucketSearch::kMaxBucketedPatterns) {
    search_.emplace<BucketSearch>(distinct, sample);
  } else {
    search_.emplace<GramSearch>(distinct, sample);
  }
}

}  // namespace tarnsift::filter
