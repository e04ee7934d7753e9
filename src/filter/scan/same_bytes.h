// The verification the many-pattern searches share: a candidate compared
// with a pattern a word at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarnsift::scan {

// True when the `length` bytes at `text` are those at `pattern`; reads up to
// 7 bytes past both, which the caller must have readable (the text's slack,
// padding after the pattern).
inline bool SameBytes(const char* text, const char* pattern, std::size_t length) {
  for (std::size_t i = 0; i < length; i += 8) {
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, text + i, 8);
    std::memcpy(&b, pattern + i, 8);
    std::uint64_t differ = a ^ b;
    if (length - i < 8) differ &= (std::uint64_t{1} << (8 * (length - i))) - 1;
    if (differ != 0) return false;
  }
  return true;
}

}  // namespace tarnsift::scan
