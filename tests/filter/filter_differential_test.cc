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
#include "filter/search/pattern_set.h"
#include "filter/temp_dir.h"
#include "filter/text_lines.h"

namespace tarnsift::filter {
namespace {

using testing::ReadFile;
using testing::TempDir;
using Patterns = std::vector<std::string>;

struct Outcome {
  std::string output;
  FilterCounters counters;
  std::optional<FailureKind> failure;
  // After each line's decision: the size of the output and the write counter.
  std::vector<std::pair<std::size_t, std::int64_t>> decided;
};

// The lines of `bytes`, each marked when it is too long to be read.
std::vector<std::pair<std::string, bool>> PlainLines(const std::string& bytes) {
  std::string data;
  for (char c : bytes.substr(0, bytes.find('\x1a'))) {
    if (c != '\0') data += c;
  }
  std::vector<std::pair<std::string, bool>> lines;
  std::size_t at = 0;
  while (at < data.size()) {
    std::string line;
    while (at < data.size()) {
      const char c = data[at++];
      if (c == '\r' && (line.empty() || line.back() != '\n')) {
        if (at < data.size() && data[at] == '\n') ++at;
        break;
      }
      line += c;
    }
    const bool too_long = line.size() > kMaxLineLength;
    lines.emplace_back(std::move(line), too_long);
  }
  return lines;
}

bool Found(const std::string& line, const Patterns& patterns) {
  if (line.empty()) return false;
  for (const std::string& pattern : patterns) {
    if (line.find(pattern) != std::string::npos) return true;
  }
  return false;
}

Outcome PlainFilter(const std::string& bytes, const Patterns& dump, const Patterns& keep) {
  const auto lines = PlainLines(bytes);
  Outcome outcome;
  std::size_t next = 0;
  while (next < lines.size()) {
    if (lines[next].second) {
      outcome.failure = FailureKind::kLineTooLong;
      return outcome;
    }
    const std::string& current = lines[next++].first;
    ++outcome.counters.read_counter;
    bool dumped = Found(current, dump);
    if (dumped && next < lines.size()) {
      if (lines[next].second) {
        outcome.failure = FailureKind::kLineTooLong;
        return outcome;
      }
      dumped = !Found(lines[next].first, keep);
    }
    if (!dumped) {
      outcome.output += current + "\r\n";
      ++outcome.counters.write_counter;
    }
    outcome.decided.emplace_back(outcome.output.size(), outcome.counters.write_counter);
  }
  return outcome;
}

std::size_t Pick(std::mt19937& random, std::size_t below) { return random() % below; }

using Search = PatternSet::Search;

// The portable scans and searches run on every processor without AVX2 (and
// on ARM); where this one has faster, both are tried.
std::vector<Search> Searches() {
  if (!BucketSearch::Available()) return {Search::kFastest};
  return {Search::kFastest, Search::kPortable};
}

PipelineSettings Settings(std::size_t chunk_size, int workers, Search search = Search::kFastest) {
  PipelineSettings settings;
  settings.chunk_size = chunk_size;
  settings.workers = workers;
  settings.search = search;
  return settings;
}

std::string Describe(const PipelineSettings& settings) {
  return "chunk " + std::to_string(settings.chunk_size) + ", workers " +
         std::to_string(settings.workers) +
         (settings.search == Search::kPortable ? ", portable" : "");
}

// Runs the filter and compares output, failure and counters with the rules.
void ExpectSameAsPlainRules(const FilterJob& job, const Outcome& expected,
                            const PipelineSettings& settings, const std::string& context) {
  std::optional<FailureKind> failure;
  FilterCounters counters;
  try {
    counters = RunFilterWith(job, {}, settings).counters;
  } catch (const Failure& raised) {
    failure = raised.kind();
  }
  ASSERT_EQ(failure, expected.failure) << context;
  ASSERT_EQ(ReadFile(job.output_path), expected.output) << context;
  if (failure) return;
  ASSERT_EQ(counters.read_counter, expected.counters.read_counter) << context;
  ASSERT_EQ(counters.write_counter, expected.counters.write_counter) << context;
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

void CompareWithPlainRules(bool long_patterns, std::uint32_t seed) {
  TempDir dir;
  std::mt19937 random(seed);
  for (int round = 0; round < 300; ++round) {
    const std::string bytes = RandomBytes(random);
    Patterns dump = long_patterns ? PatternsFrom(random, bytes) : RandomPatterns(random, 5);
    if (dump.empty()) dump.push_back(std::string(1, "abcX"[Pick(random, 4)]));
    const Patterns keep = long_patterns ? PatternsFrom(random, bytes) : RandomPatterns(random, 4);
    const Outcome expected = PlainFilter(bytes, dump, keep);
    const FilterJob job = {dir.Write("in.log", bytes), dir.Path("out.log"), dump, keep};
    const bool long_input = bytes.size() > 20000;
    static constexpr std::size_t kChunkSizes[] = {1, 2, 3, 7, 64, 4096, kChunkSize};
    for (const Search search : Searches()) {
      for (std::size_t chunk_size : kChunkSizes) {
        if (long_input && chunk_size < 64) continue;
        for (int workers : {0, 1, 3, 8}) {
          const PipelineSettings settings = Settings(chunk_size, workers, search);
          ExpectSameAsPlainRules(job, expected, settings,
                                 "round " + std::to_string(round) + ", " + Describe(settings));
        }
      }
    }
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

// The check is asked for from another thread at moments the filter cannot
// foresee; wherever it stops the copy, the output and the counters are
// those of exactly the lines decided before it.
TEST(FilterDifferential, StopsLeaveExactlyTheLinesDecided) {
  TempDir dir;
  std::mt19937 random(4711);
  for (int round = 0; round < 40; ++round) {
    const std::string bytes = RandomLog(random);
    Patterns dump = RandomPatterns(random, 5);
    if (dump.empty()) dump.push_back("X");
    const Patterns keep = RandomPatterns(random, 3);
    const Outcome expected = PlainFilter(bytes, dump, keep);
    const FilterJob job = {dir.Write("in.log", bytes), dir.Path("out.log"), dump, keep};
    const auto stop_after = static_cast<std::int64_t>(Pick(random, expected.decided.size()) + 1);
    const Search search = Searches()[static_cast<std::size_t>(round) % Searches().size()];
    for (const PipelineSettings& settings :
         {Settings(7, 0, search), Settings(4096, 0, search), Settings(kLoneChunkSize, 0, search),
          Settings(7, 2, search), Settings(4096, 8, search), Settings(kChunkSize, 4, search)}) {
      Stop stop;
      std::atomic<bool> done(false);
      std::thread raiser([&] {
        while (!done.load()) {
          stop.AskForCheck();
          std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
      });
      const FilterHooks hooks = {&stop, [&](const FilterCounters& counters) {
                                   stop.ClearCheck();
                                   return counters.read_counter > stop_after;
                                 }};
      const FilterResult result = RunFilterWith(job, hooks, settings);
      done.store(true);
      raiser.join();
      const std::string context = "round " + std::to_string(round) + ", " + Describe(settings);
      const auto lines = static_cast<std::size_t>(result.counters.read_counter - 1);
      ASSERT_GE(lines, 1u) << context;
      ASSERT_LE(lines, expected.decided.size()) << context;
      const auto [size, write_counter] = expected.decided[lines - 1];
      ASSERT_EQ(ReadFile(job.output_path), expected.output.substr(0, size)) << context;
      ASSERT_EQ(result.counters.write_counter, write_counter) << context;
      ASSERT_EQ(result.end == FilterEnd::kStopped, lines < expected.decided.size()) << context;
    }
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
  };
  TempDir dir;
  for (const auto& c : cases) {
    const Outcome expected = PlainFilter(c.input, c.dump, c.keep);
    const FilterJob job = {dir.Write("in.log", c.input), dir.Path("out.log"), c.dump, c.keep};
    const bool long_input = c.input.size() > 1000;
    for (const Search search : Searches()) {
      for (std::size_t chunk_size = 1; chunk_size <= c.input.size() + 1; ++chunk_size) {
        if (long_input && chunk_size % 4093 != 0 && chunk_size > 40) continue;
        for (int workers : {0, 1, 2, 8}) {
          const PipelineSettings settings = Settings(chunk_size, workers, search);
          ExpectSameAsPlainRules(job, expected, settings,
                                 c.input.substr(0, 40) + ", " + Describe(settings));
        }
      }
    }
  }
}

// Workers that cannot be started leave the work to the main thread, or to
// those that could be.
TEST(FilterDifferential, WorkersThatCannotStart) {
  TempDir dir;
  std::mt19937 random(99);
  const std::string bytes = RandomLog(random);
  const Patterns dump = {"X", "c"};
  const Patterns keep = {"K", "b"};
  const Outcome expected = PlainFilter(bytes, dump, keep);
  const FilterJob job = {dir.Write("in.log", bytes), dir.Path("out.log"), dump, keep};
  for (int can_start : {0, 1, 2}) {
    int started = 0;
    PipelineSettings settings = Settings(64, 4);
    settings.start_worker = [&](std::function<void()> body) {
      if (started == can_start) throw std::system_error(EAGAIN, std::generic_category());
      ++started;
      return std::thread(std::move(body));
    };
    ExpectSameAsPlainRules(job, expected, settings, "starting " + std::to_string(can_start));
    EXPECT_EQ(started, can_start);
  }
}

TEST(FilterDifferential, ShortPatterns) { CompareWithPlainRules(false, 20240601); }

TEST(FilterDifferential, LongPatternsCutFromTheInput) { CompareWithPlainRules(true, 77); }

}  // namespace
}  // namespace tarnsift::filter
