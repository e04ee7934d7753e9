// The dump/keep filter with a chosen read block size, so tests can split
// lines across reads. Internal to the filter.
#pragma once

#include <cstddef>

#include "filter/line_filter.h"

namespace tarnsift::filter {

// The most read from the input at once.
constexpr std::size_t kFilterBlockSize = 1 << 18;

// RunFilter, reading the input in blocks of at most `block_size` bytes.
FilterResult RunFilterInBlocks(const FilterJob& job, const FilterHooks& hooks,
                               std::size_t block_size);

}  // namespace tarnsift::filter
