/*
 * Checks how many worker threads a filter run gets, from the pure arithmetic up to a real run. The
 * first tests feed fixed tables to the functions that price a set of patterns, measure how many
 * sampled lines hold one, and turn processors, memory room and price into a budget. The last test
 * follows the same chain from outside: it filters a generated log and counts the threads started.
 * The tables spell out their inputs, so just that last test depends on the machine, through the
 * vector search it may lack.
 */
#include "filter/worker_budget.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "filter/filter.h"
#include "filter/pipeline.h"
#include "filter/scan/slack.h"
#include "filter/search/bucket_search.h"
#include "filter/search/pattern_set.h"
#include "support/scratch_folder.h"

namespace tarnsift::filter {
namespace {

using test_support::ScratchFolder;
using Search = PatternSet::Search;

constexpr DecisionCost kScanOnly = DecisionCost::kScanOnly;
constexpr DecisionCost kLight = DecisionCost::kLight;
constexpr DecisionCost kMiddle = DecisionCost::kMiddle;
constexpr DecisionCost kHeavy = DecisionCost::kHeavy;

// The expected count is the smallest of three limits: processors less one, the workers that fit in
// memory, and a cap set by the cost. With 15 processors, room for 1 and middling work, that is
// min(14, 1, 4) = 1. The flag is false where no worker starts and where the main thread is left to
// write.
TEST(WorkerBudget, WorkersForTheProcessorsTheMemoryAndTheWork) {
  const struct {
    const char* name;
    int processors;
    int fitting;
    DecisionCost cost;
    WorkerBudget budget;
  } cases[] = {
      {"one processor: the main thread alone", 1, kMaxWorkers, kHeavy, {0, false}},
      {"two: one worker, the main thread beside it", 2, kMaxWorkers, kHeavy, {1, true}},
      {"a worker for every processor but the main thread's", 4, kMaxWorkers, kHeavy, {3, true}},
      {"the most workers, the main thread writing", 15, kMaxWorkers, kHeavy, {8, false}},
      {"light work on many processors", 15, kMaxWorkers, kLight, {3, true}},
      {"middling work on many processors", 15, kMaxWorkers, kMiddle, {4, true}},
      {"light work on two", 2, kMaxWorkers, kLight, {1, true}},
      {"patterns in next to no line", 15, kMaxWorkers, kScanOnly, {1, true}},
      {"a memory limit leaves fewer", 15, 3, kHeavy, {3, true}},
      {"a memory limit leaves none", 4, 0, kHeavy, {0, false}},
      {"a memory limit below the work's", 15, 1, kMiddle, {1, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WorkerBudgetFor(c.processors, c.fitting, c.cost), c.budget);
  }
}

// More processors never take a worker away, whatever the work and the room.
TEST(WorkerBudget, MoreProcessorsNeverFewerWorkers) {
  for (const DecisionCost cost : {kScanOnly, kLight, kMiddle, kHeavy}) {
    for (int fitting = 0; fitting <= kMaxWorkers; ++fitting) {
      // Starts again for each pair of cost and room, as counts are comparable only while those two
      // stay fixed. With room for 0, the two checks together pin the count to 0.
      int before = 0;
      for (int processors = 1; processors <= 64; ++processors) {
        const WorkerBudget budget = WorkerBudgetFor(processors, fitting, cost);
        EXPECT_GE(budget.workers, before) << processors << " processors, " << fitting << " fit";
        EXPECT_LE(budget.workers, fitting);
        before = budget.workers;
      }
    }
  }
}

// Rows come in near pairs that differ around a boundary: 16 patterns are middling and 17 heavy at
// the same share of 0.1. Portable search raises the cost, and a share of 0 does not make it cheap:
// 100 patterns go from scan-only to heavy.
TEST(WorkerBudget, CostOfThePatterns) {
  const struct {
    std::size_t patterns;
    bool portable;
    double lines_matched;
    DecisionCost cost;
  } cases[] = {
      {1, false, 0.06, kLight}, {2, false, 0.1, kMiddle},   {16, false, 0.1, kMiddle},
      {17, false, 0.1, kHeavy}, {100, false, 0.2, kHeavy},  {1, true, 0.06, kMiddle},
      {10, true, 0.1, kHeavy},  {100, false, 0, kScanOnly}, {1, false, 0.005, kScanOnly},
      {100, true, 0, kHeavy},   {0, false, 0, kScanOnly},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CostOfDeciding(c.patterns, c.portable, c.lines_matched), c.cost)
        << c.patterns << " patterns in " << c.lines_matched << " of the lines"
        << (c.portable ? ", portable" : "");
  }
}

// The share counts lines, not matches, so "XX X" is one line of one. An unended last line counts
// too: the first sample has four lines, two with X, giving 0.5. Empty text must give 0, not a
// division by zero.
TEST(WorkerBudget, ShareOfTheLinesThatHoldAPattern) {
  const struct {
    std::string sample;
    double share;
  } cases[] = {
      {"a X\r\nb\r\nX c\r\nd", 0.5},   {"XX X\r\n", 1}, {"a\r\nb\r\n", 0},
      {"a line without its end X", 1}, {"", 0},
  };
  const PatternSet dump({"X"});
  for (const auto& c : cases) {
    // The view stops at the sample's own size, so the slack behind it is readable memory but no
    // part of the text.
    const std::string padded = c.sample + std::string(scan::kSearchSlack, '\0');
    EXPECT_DOUBLE_EQ(ShareOfLinesHolding(dump, std::string_view(padded.data(), c.sample.size())),
                     c.share)
        << c.sample;
  }
}

// A run asks the budget once its patterns are known: it starts the workers
// the processors and the patterns call for, more where the patterns are
// searched portably (pinned, or on a processor without the vector loops).
TEST(WorkerBudget, ARunStartsTheWorkersItsPatternsCallFor) {
  const ScratchFolder dir;
  std::string log;
  for (int i = 0; i < 2000; ++i) log += "a caller line " + std::to_string(i) + "\r\n";
  std::vector<std::string> many;
  many.reserve(100);
  for (int i = 0; i < 100; ++i) many.push_back("line " + std::to_string(i));
  const struct {
    const char* name;
    int processors;
    std::vector<std::string> dump;
    Search search;
    int started;
    int started_portably;
  } cases[] = {
      {"one pattern", 15, {"line 7"}, Search::kFastest, 3, 4},
      {"a pattern in no line", 15, {"line 7x"}, Search::kFastest, 1, 4},
      {"a pattern in no line, searched portably", 15, {"line 7x"}, Search::kPortable, 4, 4},
      {"many patterns", 15, many, Search::kFastest, kMaxWorkers, kMaxWorkers},
      {"many patterns on three processors", 3, many, Search::kFastest, 2, 2},
      {"one processor", 1, many, Search::kFastest, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FilterJob job = {dir.Write("in.log", log), dir.Path("out.log"), c.dump, {}};
    PipelineSettings settings;
    settings.processors = c.processors;
    settings.search = c.search;
    settings.end_wait = {};
    int started = 0;
    // Counts in the thread that starts the worker, then hands back a real thread, so the run
    // completes as usual.
    settings.start_worker = [&](std::function<void()> body) {
      ++started;
      return std::thread(std::move(body));
    };
    RunFilterWith(job, {}, settings);
    // Asking for the fastest search is not enough: without vector loops the portable count
    // applies.
    const bool vector_loops = c.search == Search::kFastest && BucketSearch::Available();
    EXPECT_EQ(started, vector_loops ? c.started : c.started_portably);
  }
}

}  // namespace
}  // namespace tarnsift::filter
