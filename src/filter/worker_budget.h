// How many decide workers a run gets, and whether the main thread decides
// beside them: decided once, from the processors this process may use, the
// room an address-space limit leaves and what the patterns make a chunk's
// decision cost, so that more processors never make a run slower.
#pragma once

#include <cstddef>
#include <string_view>

#include "filter/search/pattern_set.h"

namespace tarnsift::filter {

struct PipelineSettings;

// The most decide workers, whatever the processors.
constexpr int kMaxWorkers = 8;

// What deciding a chunk costs beside copying it.
enum class DecisionCost {
  kScanOnly,  // next to nothing: the patterns are in next to no line
  kLight,     // less than the copy: one dump pattern, or none
  kMiddle,    // about the copy: a few patterns, or one searched portably
  kHeavy,     // more: many patterns, or a few searched portably
};

// The share of the lines of `sample` (followed by kSearchSlack readable
// bytes) that hold one of `dump`'s patterns.
double ShareOfLinesHolding(const PatternSet& dump, std::string_view sample);

// The cost of `dump_patterns` patterns found in `lines_matched` of the
// lines (a share, as ShareOfLinesHolding gives); `portable`: searched
// without the vector loops.
DecisionCost CostOfDeciding(std::size_t dump_patterns, bool portable, double lines_matched);

struct WorkerBudget {
  int workers = 0;  // for a file on disk; 0: the main thread does all
  // While the workers run, the main thread reads and decides too whenever
  // the next chunk to write is not yet decided.
  bool main_thread_helps = false;
  // The two-processor shape, where the main thread decides about half the
  // chunks: only there do the worker's output rooms get written over and
  // the output go out in larger pieces.
  bool OneWorkerAndTheMainThread() const { return workers == 1 && main_thread_helps; }
  bool operator==(const WorkerBudget&) const = default;
};

// The workers of a run on `processors` processors whose decisions cost
// `cost`, of which `fitting` fit in memory (see WorkersThatFit).
WorkerBudget WorkerBudgetFor(int processors, int fitting, DecisionCost cost);

// Under an address-space limit (ulimit -v), as many of `wanted` workers as
// fit with their stacks, scratch and chunks beside room for the rest of the
// run, so that a run that fits on one thread never fails for memory.
int WorkersThatFit(int wanted, std::size_t chunk_size);

// What RunFilter runs with: the processors this process may use, and the
// chunks for them.
PipelineSettings SettingsForThisMachine();

}  // namespace tarnsift::filter
