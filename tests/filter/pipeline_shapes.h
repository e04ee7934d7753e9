// The shapes the pipeline can take (chunk size, decide workers, fastest or
// portable search), and one way to run a test case on each of them with the
// shape named in every failure.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "filter/pipeline.h"
#include "filter/search/bucket_search.h"
#include "filter/search/pattern_set.h"
#include "filter/worker_budget.h"

namespace tarnsift::filter {

using Search = PatternSet::Search;

// The portable scans and searches run on every processor without AVX2 (and
// on ARM); where this one has faster, both are tried.
inline std::vector<Search> Searches() {
  if (!BucketSearch::Available()) return {Search::kFastest};
  return {Search::kFastest, Search::kPortable};
}

inline PipelineSettings Shape(std::size_t chunk_size, int workers,
                              Search search = Search::kFastest) {
  PipelineSettings settings;
  settings.chunk_size = chunk_size;
  // As a run on a processor more, with costly patterns, has them.
  settings.budget = WorkerBudgetFor(workers + 1, workers, DecisionCost::kHeavy);
  settings.search = search;
  // A test's input is written before the run: nothing comes at its end.
  settings.end_wait = {};
  return settings;
}

// `shape` with workers that start but never take part, so that the main
// thread, which reads and decides beside them while it has nothing to
// write, does all the work.
inline PipelineSettings WithIdleWorkers(PipelineSettings shape) {
  shape.budget->main_thread_helps = true;
  shape.start_worker = [](const std::function<void()>&) { return std::thread([] {}); };
  return shape;
}

inline std::string Describe(const PipelineSettings& settings) {
  return "chunk " + std::to_string(settings.chunk_size) + ", workers " +
         std::to_string(settings.budget->workers) +
         (settings.budget->main_thread_helps ? " and main" : "") +
         (settings.search == Search::kPortable ? ", portable" : "");
}

// Every chunk size with every number of workers, with each search.
inline std::vector<PipelineSettings> Shapes(const std::vector<std::size_t>& chunk_sizes,
                                            const std::vector<int>& workers,
                                            const std::vector<Search>& searches = Searches()) {
  std::vector<PipelineSettings> shapes;
  for (const Search search : searches) {
    for (const std::size_t chunk_size : chunk_sizes) {
      for (const int count : workers) shapes.push_back(Shape(chunk_size, count, search));
    }
  }
  return shapes;
}

// What a case is run on unless it needs its own: chunks of one byte and of
// a few bytes, so that lines and look-aheads span chunks, and of the sizes
// a run reads, on the main thread and on workers, with each search.
inline std::vector<PipelineSettings> EveryPipelineShape() {
  std::vector<PipelineSettings> shapes;
  for (const Search search : Searches()) {
    for (const PipelineSettings& shape :
         {Shape(1, 0), Shape(3, 2), Shape(kLoneChunkSize, 0), Shape(kChunkSize, 3)}) {
      shapes.push_back(shape);
      shapes.back().search = search;
    }
  }
  return shapes;
}

// Runs `body` on each of `shapes`, each failure naming the shape.
inline void OnEveryShape(const std::function<void(const PipelineSettings&)>& body,
                         const std::vector<PipelineSettings>& shapes = EveryPipelineShape()) {
  for (const PipelineSettings& shape : shapes) {
    SCOPED_TRACE(Describe(shape));
    body(shape);
  }
}

}  // namespace tarnsift::filter
