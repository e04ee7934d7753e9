#include "filter/pattern_set.h"

namespace tarnsift::filter {

PatternSet::PatternSet(const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    if (pattern.empty()) {
      has_empty_ = true;
    } else {
      patterns_.push_back(pattern);
    }
  }
}

bool PatternSet::FoundIn(std::string_view line) const {
  if (line.empty()) return false;
  if (has_empty_) return true;
  for (const std::string& pattern : patterns_) {
    if (line.find(pattern) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace tarnsift::filter
