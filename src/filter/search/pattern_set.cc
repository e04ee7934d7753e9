/*
 * Chooses, once at construction, the search that later calls on the set go to, by whether a
 * pattern is empty, how many distinct ones there are and what the processor can run.
 */
#include "filter/search/pattern_set.h"

#include <algorithm>

#include "filter/scan/cpu.h"

namespace tarnsift::filter {

PatternSet::PatternSet(const std::vector<std::string>& patterns, std::string_view sample,
                       Search search) {
  // Comes first because BucketSearch and GramSearch take only non-empty patterns, and an empty one
  // alone decides the answer.
  if (std::find(patterns.begin(), patterns.end(), std::string()) != patterns.end()) {
    search_.emplace<EmptyPattern>();
    return;
  }
  // Two equal patterns count as one here, and so go to SingleSearch.
  std::vector<std::string> distinct;
  for (const std::string& pattern : patterns) {
    if (std::find(distinct.begin(), distinct.end(), pattern) == distinct.end()) {
      distinct.push_back(pattern);
    }
  }
  const bool portable = search == Search::kPortable;
  const scan::Level level = portable ? scan::Level::kPortable : scan::Level::kWidest;
  // GramSearch reads patterns.front(), so an empty list must not reach it.
  if (distinct.empty()) {
    search_.emplace<NoPattern>();
  } else if (distinct.size() == 1) {
    search_.emplace<SingleSearch>(
        distinct.front(), sample,
        portable ? SingleSearch::Loop::kWithoutAvx2 : SingleSearch::Loop::kWidest);
  } else if (!portable && BucketSearch::Available() &&
             distinct.size() <= BucketSearch::kMaxBucketedPatterns) {
    // 128 distinct patterns still come here; 129 go to GramSearch.
    search_.emplace<BucketSearch>(distinct, sample, level);
  } else {
    search_.emplace<GramSearch>(distinct, sample, level);
  }
}

}  // namespace tarnsift::filter
