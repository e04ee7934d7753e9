// The filter against a plain rendering of the text-line and dump/keep rules,
// on seeded random inputs cut into chunks of many sizes and decided on the
// main thread or on up to eight workers, with the fastest scans and searches
// and with the portable ones.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/failure.h"
#include "filter/filter.h"
#include "filter/pipeline.h"
#include "filter/pipeline_shapes.h"
#include "filter/text_lines.h"
#include "support/reference_rules.h"
#include "support/scratch_folder.h"

namespace tarnsift::filter {
namespace {

using test_support::ReadFileBytes;
using test_support::ReferenceRun;
using test_support::RunReference;
using test_support::ScratchFolder;
using test_support::SplitReferenceLines;
using Patterns = std::vector<std::string>;

// What the rules make of `bytes`.
ReferenceRun Expected(const std::string& bytes, const Patterns& dump, const Patterns& keep) {
  return RunReference(SplitReferenceLines(bytes), dump, keep);
}

std::size_t Pick(std::mt19937& random, std::size_t below) { return random() % below; }

// Runs the filter and compares output, failure and counters with the rules.
void ExpectSameAsPlainRules(const FilterJob& job, const ReferenceRun& expected,
                            const PipelineSettings& settings) {
  std::optional<FailureKind> failure;
  FilterCounters counters;
  try {
    counters = RunFilterWith(job, {}, settings).counters;
  } catch (const Failure& raised) {
    failure = raised.kind();
  }
  std::optional<FailureKind> expected_failure;
  if (expected.fails) expected_failure = FailureKind::kLineTooLong;
  if (expected.refused) expected_failure = FailureKind::kLineFeedsOnly;
  ASSERT_EQ(failure, expected_failure);
  ASSERT_EQ(ReadFileBytes(job.output_path), expected.output);
  if (failure) return;
  ASSERT_EQ(counters.read_counter, static_cast<std::int64_t>(expected.decisions()) + 1);
  ASSERT_EQ(counters.write_counter, expected.after.back().write_counter);
}

std::string RandomBytes(std::mt19937& random) {
  // Bytes from 80h up are those of CR, LF and 1Ah with the high bit set, as a
  // signed char would compare them.
  static const char kBytes[] = "abcXK  \x8d\x8a\x9a\r\r\r\n\n\n\0\0\x1a";
  std::string bytes;
  const std::size_t pieces = Pick(random, 61);
  for (std::size_t i = 0; i < pieces; ++i) {
    const std::size_t pick = Pick(random, 100);
    if (pick < 50) {
      bytes += std::string(Pick(random, 12), "abcXK "[Pick(random, 6)]) + "\r\n";
    } else if (pick < 99) {
      // The byte 1Ah is made rare, so most inputs run past their first pieces.
      bytes += kBytes[Pick(random, sizeof kBytes - (Pick(random, 8) == 0 ? 1 : 2))];
    } else {
      bytes += std::string(kMaxLineLength - 2 + Pick(random, 5), 'a') + "\r\n";
    }
  }
  return bytes;
}

Patterns RandomPatterns(std::mt19937& random, std::size_t most) {
  static const char kBytes[] = "abcXKK\x8d\n\r";
  Patterns patterns(Pick(random, most + 1));
  for (std::string& pattern : patterns) {
    const std::size_t length = Pick(random, 7) == 0 ? 0 : 1 + Pick(random, 5);
    for (std::size_t i = 0; i < length; ++i) pattern += kBytes[Pick(random, sizeof kBytes - 1)];
  }
  return patterns;
}

// Patterns of 4 to 12 bytes cut from the input, so that long patterns hit.
Patterns PatternsFrom(std::mt19937& random, const std::string& bytes) {
  Patterns patterns(1 + Pick(random, 6));
  for (std::string& pattern : patterns) {
    const std::size_t length = 4 + Pick(random, 9);
    if (bytes.size() <= length) {
      pattern = std::string(length, 'a');
    } else {
      pattern = bytes.substr(Pick(random, bytes.size() - length), length);
    }
  }
  return patterns;
}

// With `search` alone, so that a run under an emulator that keeps what each
// thread it ran held starts half the threads in one process.
void CompareWithPlainRules(bool long_patterns, std::uint32_t seed, Search search) {
  if (search == Search::kPortable && Searches().size() == 1) {
    GTEST_SKIP() << "the fastest searches are the portable ones here";
  }
  const ScratchFolder dir;
  std::mt19937 random(seed);
  for (int round = 0; round < 300; ++round) {
    const std::string bytes = RandomBytes(random);
    Patterns dump = long_patterns ? PatternsFrom(random, bytes) : RandomPatterns(random, 5);
    if (dump.empty()) dump.push_back(std::string(1, "abcX"[Pick(random, 4)]));
    const Patterns keep = long_patterns ? PatternsFrom(random, bytes) : RandomPatterns(random, 4);
    const ReferenceRun expected = Expected(bytes, dump, keep);
    const FilterJob job = {dir.Write("in.log", bytes), dir.Path("out.log"), dump, keep};
    SCOPED_TRACE("round " + std::to_string(round));
    OnEveryShape(
        [&](const PipelineSettings& shape) { ExpectSameAsPlainRules(job, expected, shape); },
        bytes.size() > 20000 ? Shapes({64, 4096, kChunkSize}, {0, 1, 3, 8}, {search})
                             : Shapes({1, 2, 3, 7, 64, 4096, kChunkSize}, {0, 1, 3, 8}, {search}));
  }
}

// A long log of short plain lines with a few odd bytes among them.
std::string RandomLog(std::mt19937& random) {
  std::string bytes;
  for (int line = 0; line < 4000; ++line) {
    bytes += std::string(Pick(random, 12), "abcXK "[Pick(random, 6)]);
    const std::size_t odd = Pick(random, 100);
    bytes += odd == 0 ? "\n" : odd == 1 ? std::string(1, '\0') : odd == 2 ? "\r" : "\r\n";
  }
  return bytes;
}

// A RandomLog written as the input, with two dump and two keep patterns,
// and what the rules make of it.
struct RandomLogJob {
  FilterJob job;
  ReferenceRun expected;
};

RandomLogJob WriteRandomLog(const ScratchFolder& dir, std::uint32_t seed) {
  std::mt19937 random(seed);
  const std::string bytes = RandomLog(random);
  const Patterns dump = {"X", "c"};
  const Patterns keep = {"K", "b"};
  return {{dir.Write("in.log", bytes), dir.Path("out.log"), dump, keep},
          Expected(bytes, dump, keep)};
}

// The check is asked for from another thread at moments the filter cannot
// foresee; wherever it stops the copy, the output and the counters are
// those of exactly the lines decided before it.
TEST(FilterDifferential, StopsLeaveExactlyTheLinesDecided) {
  const ScratchFolder dir;
  std::mt19937 random(4711);
  for (int round = 0; round < 40; ++round) {
    const std::string bytes = RandomLog(random);
    Patterns dump = RandomPatterns(random, 5);
    if (dump.empty()) dump.push_back("X");
    const Patterns keep = RandomPatterns(random, 3);
    const ReferenceRun expected = Expected(bytes, dump, keep);
    const FilterJob job = {dir.Write("in.log", bytes), dir.Path("out.log"), dump, keep};
    const auto stop_after = static_cast<std::int64_t>(Pick(random, expected.decisions()) + 1);
    const Search search = Searches()[static_cast<std::size_t>(round) % Searches().size()];
    SCOPED_TRACE("round " + std::to_string(round));
    OnEveryShape(
        [&](const PipelineSettings& settings) {
          Stop stop;
          std::atomic<bool> done(false);
          std::thread raiser([&] {
            while (!done.load()) {
              stop.AskForCheck();
              std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
          });
          const FilterHooks hooks = {.stop = &stop, .check = [&](const FilterCounters& counters) {
                                       stop.ClearCheck();
                                       return counters.read_counter > stop_after;
                                     }};
          const FilterResult result = RunFilterWith(job, hooks, settings);
          done.store(true);
          raiser.join();
          const auto lines = static_cast<std::size_t>(result.counters.read_counter - 1);
          ASSERT_GE(lines, 1u);
          ASSERT_LE(lines, expected.decisions());
          const auto [size, write_counter] = expected.after[lines];
          ASSERT_EQ(ReadFileBytes(job.output_path), expected.output.substr(0, size));
          ASSERT_EQ(result.counters.write_counter, write_counter);
          ASSERT_EQ(result.end == FilterEnd::kStopped, lines < expected.decisions());
        },
        {Shape(7, 0, search), Shape(4096, 0, search), Shape(kLoneChunkSize, 0, search),
         Shape(7, 2, search), Shape(4096, 8, search), Shape(kChunkSize, 4, search)});
  }
}

// Small inputs with every awkward byte where a chunk may end, cut at every
// size: CR LF, a kept LF and the CR after it, NULs, 1Ah, an over-long line,
// and dump-matched lines whose look-ahead is the first line of the next chunk.
TEST(FilterDifferential, EveryChunkSizeOfAwkwardInputs) {
  using namespace std::string_literals;
  const std::string too_long(kMaxLineLength + 1, 'y');
  const std::string longest(kMaxLineLength, 'z');
  const struct {
    std::string input;
    Patterns dump, keep;
  } cases[] = {
      {"aX\r\nbK\r\ncX\r\nd\r\neX\r\n", {"X"}, {"K"}},
      {"a\r\n\r\nX\r\r\nK\r\0\nX\n\rK\r\nX\r\0\0\r\0"s, {"X"}, {"K"}},
      {"X\n\r\nK\r\nX\nK\r\r\nb\rX"s, {"X"}, {"K", "\n"}},
      {"aX\r\nbK\x1a"
       "cX\r\n",
       {"X"},
       {"K"}},
      {"aX\r\n\x1a"
       "K\r\n",
       {"X"},
       {"K"}},
      {"aX\r\n\0\0\0K\0\r\0"s, {"X"}, {"K"}},
      {"a\r\nbX\r\n" + too_long + "\r\nc\r\n", {"X"}, {}},
      {"a\r\nb\r\n" + too_long, {"X"}, {}},
      {"X\r\n" + longest + "\r\nX\r\n" + longest, {"X"}, {"z"}},
      {"\0"s + too_long.substr(1) + "\0\r\n"s, {"y"}, {}},
      {"a\nbX\nc\x1a\r\nd\r\n", {"X"}, {}},  // refused: line feeds before the end
      {"a\nbX\r\nc\n", {"X"}, {}},           // read: the first line ends at CR
      {"a\n\rbX\n\r\n", {"X"}, {}},          // refused: no CR there ends a line
      {"\n" + too_long, {"y"}, {}},          // the long line's own failure
      // Bytes that differ from the patterns' in their top bit alone.
      {"Node 1\r\n\xCE\xEF\xE4\xE5 1\r\nBusy\r\nNode\r\nBusy\r\n\xC2\xF5sy\r\nNode\r\n",
       {"\xCE\xEF\xE4\xE5", "Node", "B\xF5sy"},
       {"\xC2usy", "Bus\xF9"}},
  };
  const ScratchFolder dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 40));
    const ReferenceRun expected = Expected(c.input, c.dump, c.keep);
    const FilterJob job = {dir.Write("in.log", c.input), dir.Path("out.log"), c.dump, c.keep};
    std::vector<std::size_t> chunk_sizes;
    for (std::size_t chunk_size = 1; chunk_size <= c.input.size() + 1; ++chunk_size) {
      if (c.input.size() <= 1000 || chunk_size % 4093 == 0 || chunk_size <= 40)
        chunk_sizes.push_back(chunk_size);
    }
    OnEveryShape(
        [&](const PipelineSettings& shape) { ExpectSameAsPlainRules(job, expected, shape); },
        Shapes(chunk_sizes, {0, 1, 2, 8}));
  }
}

// Workers that cannot be started leave the work to the main thread, or to
// those that could be.
TEST(FilterDifferential, WorkersThatCannotStart) {
  const ScratchFolder dir;
  const RandomLogJob log = WriteRandomLog(dir, 99);
  for (int can_start : {0, 1, 2}) {
    SCOPED_TRACE("starting " + std::to_string(can_start));
    int started = 0;
    PipelineSettings settings = Shape(64, 4);
    settings.start_worker = [&](std::function<void()> body) {
      if (started == can_start) throw std::system_error(EAGAIN, std::generic_category());
      ++started;
      return std::thread(std::move(body));
    };
    ExpectSameAsPlainRules(log.job, log.expected, settings);
    EXPECT_EQ(started, can_start);
  }
}

// The main thread, which reads and decides beside the workers while it has
// nothing to write, does all the work when the workers that started never
// take part.
TEST(FilterDifferential, MainThreadBesideIdleWorkers) {
  const ScratchFolder dir;
  const RandomLogJob log = WriteRandomLog(dir, 7);
  OnEveryShape(
      [&](const PipelineSettings& shape) {
        ExpectSameAsPlainRules(log.job, log.expected, WithIdleWorkers(shape));
      },
      Shapes({1, 64, kChunkSize}, {1, 2, 8}, {Search::kFastest}));
}

TEST(FilterDifferential, ShortPatterns) {
  CompareWithPlainRules(false, 20240601, Search::kFastest);
}

TEST(FilterDifferential, ShortPatternsPortable) {
  CompareWithPlainRules(false, 20240601, Search::kPortable);
}

TEST(FilterDifferential, LongPatternsCutFromTheInput) {
  CompareWithPlainRules(true, 77, Search::kFastest);
}

TEST(FilterDifferential, LongPatternsCutFromTheInputPortable) {
  CompareWithPlainRules(true, 77, Search::kPortable);
}

}  // namespace
}  // namespace tarnsift::filter
