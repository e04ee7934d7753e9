// How many decide workers a run gets and the chunks they read: what the
// processors this process may use and its address-space limit leave room for.
#pragma once

#include <cstddef>

#include "filter/pipeline.h"

namespace tarnsift::filter {

// Under an address-space limit (ulimit -v), as many of `wanted` workers as
// fit with their stacks, scratch and chunks beside room for the rest of the
// run, so that a run that fits on one thread never fails for memory.
int WorkersThatFit(int wanted, std::size_t chunk_size);

// What RunFilter runs with: the workers and chunks for the processors this
// process may use.
PipelineSettings SettingsForThisMachine();

}  // namespace tarnsift::filter
