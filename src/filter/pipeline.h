// The dump/keep filter's pipeline: the input read in chunks of whole lines,
// each chunk decided, the decisions written in input order, by one copy loop
// on the main thread, alone or beside decide workers (filter/chunk_workers.h)
// that read and decide ahead of it. Its settings
// let tests cut the input into chunks of any size, vary the workers and make
// them fail to start.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "filter/chunk_reader.h"
#include "filter/chunk_workers.h"
#include "filter/filter.h"
#include "filter/search/pattern_set.h"
#include "filter/worker_budget.h"

namespace tarnsift::filter {

// The most read from the input at once, with workers deciding the chunks.
constexpr std::size_t kChunkSize = 1 << 17;
// The same when the main thread does all the work: there, fewer and larger
// chunks are quicker, and no other chunks are in flight to take the memory.
constexpr std::size_t kLoneChunkSize = 1 << 19;
// How long the end of a file on disk waits for each line still being
// written there.
constexpr std::chrono::milliseconds kEndWait{200};

struct PipelineSettings {
  std::size_t chunk_size = kChunkSize;
  // The processors that the workers of a file on disk are budgeted for
  // (WorkerBudgetFor); with one, the main thread does all.
  int processors = 1;
  // When set, the workers a file on disk gets, whatever the processors and
  // the patterns: tests pin each shape of the pipeline with it.
  std::optional<WorkerBudget> budget;
  // Starts one worker in place of the usual thread start when set.
  WorkerStart start_worker;
  // Reads the input in place of read(2) when set.
  ChunkReader::ReadFunction read;
  // Tests of files that no one writes to need not wait at their end.
  std::chrono::milliseconds end_wait = kEndWait;
  // The portable scans and searches, what runs without AVX2, can be pinned.
  PatternSet::Search search = PatternSet::Search::kFastest;
};

// RunFilter with `settings`.
FilterResult RunFilterWith(const FilterJob& job, const FilterHooks& hooks,
                           const PipelineSettings& settings);

}  // namespace tarnsift::filter
