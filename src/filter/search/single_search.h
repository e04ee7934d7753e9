// The search for a single pattern: its two rarest bytes are compared at 16
// places a step (32 with AVX2 or NEON; with neither SSE2 nor NEON memchr
// finds the rarest) and only the places where both agree are verified. Of lines it knows only the
// LF byte, by which FindLines and FoundInEach divide the text; nothing of
// other patterns or of the other searches.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "filter/scan/line_scan.h"
#include "filter/search/line_hit.h"

namespace tarnsift::filter {

class SingleSearch : public LinesOneAtATime<SingleSearch> {
 public:
  // The loop that runs: the widest this processor has, or the one a
  // processor without AVX2 runs (SSE2 on x86, NEON on ARM), or the one a
  // processor without either runs (memchr); the answers are the same.
  enum class Loop { kWidest, kWithoutAvx2, kWithoutSse2 };

  // `pattern`: non-empty. `sample` tunes the search to the bytes that are
  // rare in it.
  SingleSearch(std::string pattern, std::string_view sample, Loop loop = Loop::kWidest);

  // As PatternSet::FindFirst.
  std::size_t FindFirst(const char* text, std::size_t size) const;

 private:
  std::string pattern_;           // then 8 zero bytes, which the compares may read
  std::size_t length_;            // of the pattern
  std::size_t rare_[2] = {0, 0};  // places of the pattern's two rarest bytes
  Loop loop_;                     // kWidest only where this processor has AVX2
};

}  // namespace tarnsift::filter
