// The search for a single pattern: its two least common bytes are compared
// at 16 places a step (32 with AVX2) and only the places where both agree are
// verified. Knows nothing of lines, of other patterns or of the other searches.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnsift::filter {

class SingleSearch {
 public:
  SingleSearch() = default;
  // `pattern`: non-empty. `wide`: the AVX2 loop, where this processor has it.
  SingleSearch(std::string pattern, bool wide);

  // As PatternSet::FindFirst.
  std::size_t FindFirst(const char* text, std::size_t size) const;

 private:
  std::string pattern_;
  std::size_t rare_[2] = {0, 0};  // places of the pattern's two rarest bytes
  bool wide_ = false;
};

}  // namespace tarnsift::filter
