// A line of a searched text that holds a pattern, as the searches that
// report every such line of a text in one call give it.
#pragma once

#include <cstddef>

namespace tarnsift::filter {

struct LineHit {
  std::size_t start;  // the line's first byte
  std::size_t end;    // its LF, or the text's size when it has none
  std::size_t line;   // the LFs before it in the text: its number from 0
};

}  // namespace tarnsift::filter
