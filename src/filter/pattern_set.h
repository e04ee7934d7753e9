// Answers whether a line holds any of a list of byte-string patterns
// (case-sensitive substring search). Knows nothing of files or lines' origin.
#pragma once

#include <cstddef>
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

 private:
  std::vector<std::string> patterns_;
  bool has_empty_ = false;
};

}  // namespace tarnsift::filter
