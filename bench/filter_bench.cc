// Micro-benchmarks of the dump/keep filter's inner loops on a synthetic
// caller log: the plain-line scan, the pattern search, a whole copy, and the
// whole copy of a larger log with 0 (the main thread alone) to 8 workers.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "filter/byte_search.h"
#include "filter/filter_pipeline.h"
#include "filter/line_filter.h"
#include "filter/search/pattern_set.h"

namespace tarnsift::filter {
namespace {

// Caller-log-like CR LF lines of 20 to 90 bytes.
std::string MakeLog(std::size_t size) {
  static const char* kLines[] = {
      "JOHN SMITH (DALLAS, TX)",
      "Node 5  28800 bps  20:03",
      "Logoff (72 min) over",
      "Opened Door: Usurper at 12:01",
      "Downloaded (Z) DOOM19S.ZIP  40211 bytes",
      "**Unregistered Copy** of PCBoard v15.2",
      "******************************************",
      "time file quick dog quick page jumps board upload jumps page fox"};
  std::mt19937 random(1);
  std::string log;
  while (log.size() < size) {
    log += kLines[random() % (sizeof kLines / sizeof kLines[0])];
    log += "\r\n";
  }
  log.append(kSearchSlack, '\0');
  return log;
}

std::vector<std::string> ManyPatterns() {
  std::vector<std::string> patterns = {"**Unregistered Copy**", "Opened Door: Usurper"};
  std::mt19937 random(2);
  while (patterns.size() < 100) {
    std::string pattern;
    const std::size_t length = 4 + random() % 27;
    while (pattern.size() < length) pattern += static_cast<char>('A' + random() % 52);
    patterns.push_back(pattern);
  }
  return patterns;
}

const std::string& Log() {
  static const std::string log = MakeLog(1 << 22);
  return log;
}

void BM_PlainLinesEnd(benchmark::State& state) {
  const std::string& log = Log();
  const char* end = log.data() + log.size() - kSearchSlack;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FindPlainLinesEnd(log.data(), end, 32767));
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * (log.size() - kSearchSlack)));
}
BENCHMARK(BM_PlainLinesEnd);

void SearchWhole(benchmark::State& state, const PatternSet& set) {
  const std::string& log = Log();
  const std::size_t size = log.size() - kSearchSlack;
  for (auto _ : state) {
    std::size_t at = 0;
    while (at < size) {
      const std::size_t found = set.FindFirst(log.data() + at, size - at);
      if (found == std::string::npos) break;
      at += found + 1;
    }
    benchmark::DoNotOptimize(at);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_FindOnePattern(benchmark::State& state) {
  SearchWhole(state, PatternSet({"**Unregistered Copy**"}, Log().substr(0, 1 << 16)));
}
BENCHMARK(BM_FindOnePattern);

void BM_FindHundredPatterns(benchmark::State& state) {
  SearchWhole(state, PatternSet(ManyPatterns(), Log().substr(0, 1 << 16)));
}
BENCHMARK(BM_FindHundredPatterns);

// The search that runs without AVX2, for comparison.
void BM_FindHundredPatternsHashed(benchmark::State& state) {
  SearchWhole(state,
              PatternSet(ManyPatterns(), Log().substr(0, 1 << 16), PatternSet::Search::kPortable));
}
BENCHMARK(BM_FindHundredPatternsHashed);

// Copies `log` to a file in a scratch folder through `run`.
template <typename Run>
void CopyLog(benchmark::State& state, const std::string& log, Run run) {
  char folder[] = "/tmp/tarnsift-bench-XXXXXX";
  const std::string dir = ::mkdtemp(folder);
  const std::string input = dir + "/in.log";
  std::FILE* file = std::fopen(input.c_str(), "wb");
  std::fwrite(log.data(), 1, log.size() - kSearchSlack, file);
  std::fclose(file);
  const FilterJob job = {input, dir + "/out.log", ManyPatterns(), {"Node 1 "}};
  for (auto _ : state) benchmark::DoNotOptimize(run(job));
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * (log.size() - kSearchSlack)));
  ::unlink(job.output_path.c_str());
  ::unlink(input.c_str());
  ::rmdir(dir.c_str());
}

void BM_RunFilter(benchmark::State& state) {
  CopyLog(state, Log(), [](const FilterJob& job) { return RunFilter(job, {}); });
}
BENCHMARK(BM_RunFilter)->Unit(benchmark::kMillisecond);

void BM_Workers(benchmark::State& state) {
  static const std::string log = MakeLog(1 << 26);
  PipelineSettings settings;
  settings.workers = static_cast<int>(state.range(0));
  CopyLog(state, log, [&](const FilterJob& job) { return RunFilterWith(job, {}, settings); });
}
BENCHMARK(BM_Workers)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnsift::filter

BENCHMARK_MAIN();
