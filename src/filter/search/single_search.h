// The search for a single pattern: its two rarest bytes are compared at 16
// places a step (32 with AVX2) and only the places where both agree are
// verified. Knows nothing of lines, of other patterns or of the other searches.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnsift::filter {

class SingleSearch {
 public:
  // `pattern`: non-empty. `sample` tunes the search to the bytes that are
  // rare in it. `wide`: the AVX2 loop, where this processor has AVX2.
  SingleSearch(std::string pattern, std::string_view sample, bool wide);

  // As PatternSet::FindFirst.
  std::size_t FindFirst(const char* text, std::size_t size) const;

 private:
  std::string pattern_;
  std::size_t rare_[2] = {0, 0};  // places of the pattern's two rarest bytes
  // Read only where the AVX2 loop is built.
  [[maybe_unused]] bool wide_ = false;
};

}  // namespace tarnsift::filter
