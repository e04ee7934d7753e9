// The slack rule: how far past the end of a searched range the searches and
// scans may read. Whoever hands them a buffer makes it this much longer.
#pragma once

#include <cstddef>

namespace tarnsift::scan {

// Bytes that may be read past the end of a searched range; every buffer
// handed to a search or a line scan carries this much readable slack.
constexpr std::size_t kSearchSlack = 64;

}  // namespace tarnsift::scan
