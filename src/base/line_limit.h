// The longest line of a text file the program reads, the input or the
// configuration, and the detail of the failure a longer line raises in
// either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnsift {

// The longest text line; a longer one fails with "Illegal function call".
constexpr std::size_t kMaxLineLength = 32767;

// Where a too-long line is, for its failure: "lf.log line 1 is longer than
// 32,767 characters", and, when `holds_lf`, that only CR ends a log's line.
std::string TooLongLineText(const std::string& path, std::int64_t line_number,
                            bool holds_lf = false);

}  // namespace tarnsift
