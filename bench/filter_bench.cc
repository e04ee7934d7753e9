// Micro-benchmarks of the dump/keep filter's inner loops on a synthetic
// caller log: the plain-line scan, the pattern search, a whole copy, and the
// whole copy of a larger log with 0 (the main thread alone) to 8 workers.
// With TARNSIFT_BENCH_DIR naming a folder that holds caller.log and C1.CFG,
// C10.CFG, C100.CFG, CHI.CFG (see README.md), each search engine is also timed
// alone on those pattern sets, as the filter uses it, on that log and on the
// synthetic one.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "filter/filter.h"
#include "filter/pipeline.h"
#include "filter/scan/line_scan.h"
#include "filter/scan/slack.h"
#include "filter/search/bucket_search.h"
#include "filter/search/gram_search.h"
#include "filter/search/pattern_set.h"
#include "filter/search/single_search.h"
#include "filter/worker_budget.h"

namespace tarnsift::filter {
namespace {

// Caller-log-like CR LF lines of 20 to 90 bytes.
std::string MakeLog(std::size_t size) {
  static const char* kLines[] = {
      "JOHN VARDE (DALLAS, TX)",
      "Node 5  28800 bps  20:03",
      "Logoff (72 min) over",
      "Opened Door: Ferrets at 12:01",
      "Downloaded (Z) GLOM19S.ZIP  40211 bytes",
      "**Unregistered Copy** of Fernway 4.7.2",
      "******************************************",
      "time file quick dog quick page jumps board upload jumps page fox"};
  std::mt19937 random(1);
  std::string log;
  while (log.size() < size) {
    log += kLines[random() % (sizeof kLines / sizeof kLines[0])];
    log += "\r\n";
  }
  log.append(scan::kSearchSlack, '\0');
  return log;
}

std::vector<std::string> ManyPatterns() {
  std::vector<std::string> patterns = {"**Unregistered Copy**", "Opened Door: Ferrets"};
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
  const char* end = log.data() + log.size() - scan::kSearchSlack;
  const scan::LineScans& scans = scan::LineScansFor(scan::Level::kWidest);
  for (auto _ : state) {
    benchmark::DoNotOptimize(scans.plain_lines_end(log.data(), end, 32767));
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * (log.size() - scan::kSearchSlack)));
}
BENCHMARK(BM_PlainLinesEnd);

void SearchWhole(benchmark::State& state, const PatternSet& set) {
  const std::string& log = Log();
  const std::size_t size = log.size() - scan::kSearchSlack;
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
  std::fwrite(log.data(), 1, log.size() - scan::kSearchSlack, file);
  std::fclose(file);
  const FilterJob job = {input, dir + "/out.log", ManyPatterns(), {"Node 1 "}};
  for (auto _ : state) benchmark::DoNotOptimize(run(job));
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * (log.size() - scan::kSearchSlack)));
  ::unlink(job.output_path.c_str());
  ::unlink(input.c_str());
  ::rmdir(dir.c_str());
}

void BM_RunFilter(benchmark::State& state) {
  CopyLog(state, Log(), [](const FilterJob& job) { return RunFilter(job, {}); });
}
BENCHMARK(BM_RunFilter)->Unit(benchmark::kMillisecond);

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "filter_bench: cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct PatternLists {
  std::vector<std::string> dump;
  std::vector<std::string> keep;
};

// The LD= and LK= values of a configuration with CR LF lines.
PatternLists ReadConfig(const std::string& path) {
  PatternLists lists;
  const std::string text = ReadWhole(path);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (line.rfind("LD=", 0) == 0) lists.dump.push_back(line.substr(3));
    if (line.rfind("LK=", 0) == 0) lists.keep.push_back(line.substr(3));
    at = end + 2;
  }
  return lists;
}

// As the filter's plain-line path: each read block searched from the line
// after the last hit (the hit's look-ahead) to the block's end.
template <typename Engine>
void ScanBlocks(benchmark::State& state, const std::string& log, const Engine& engine) {
  const std::size_t size = log.size() - scan::kSearchSlack;
  for (auto _ : state) {
    std::size_t hits = 0;
    for (std::size_t block = 0; block < size; block += kChunkSize) {
      const char* const end = log.data() + std::min(size, block + kChunkSize);
      const char* at = log.data() + block;
      while (at < end) {
        const std::size_t found = engine.FindFirst(at, static_cast<std::size_t>(end - at));
        if (found == std::string::npos) break;
        ++hits;
        at = scan::FindLineByte(at + found, end) + 2;
      }
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// As the plain-line path: each read block's lines that hold a pattern, 64
// a call, each call from the line after the last one's last.
template <typename Engine>
void FindLineBlocks(benchmark::State& state, const std::string& log, const Engine& engine) {
  const std::size_t size = log.size() - scan::kSearchSlack;
  LineHit found[64];
  for (auto _ : state) {
    std::size_t hits = 0;
    for (std::size_t block = 0; block < size; block += kChunkSize) {
      const char* const end = log.data() + std::min(size, block + kChunkSize);
      for (const char* at = log.data() + block; at < end;) {
        const std::size_t count =
            engine.FindLines(at, static_cast<std::size_t>(end - at), found, std::size(found));
        hits += count;
        if (count < std::size(found)) break;
        at += found[count - 1].end + 1;
      }
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// As the keep test of a plain run's look-ahead lines: every line of the
// log, less its CR LF, asked 64 at a time.
template <typename Engine>
void TestEachLine(benchmark::State& state, const std::string& log, const Engine& engine) {
  const std::size_t size = log.size() - scan::kSearchSlack;
  static std::vector<LineHit> lines;
  if (lines.empty()) {
    for (std::size_t at = 0; at < size;) {
      const std::size_t lf = log.find('\n', at);
      if (lf == std::string::npos || lf >= size) break;
      lines.push_back({at, lf - 1, 0});
      at = lf + 1;
    }
  }
  bool holds[64];
  for (auto _ : state) {
    std::size_t hits = 0;
    for (std::size_t first = 0; first < lines.size(); first += 64) {
      const std::size_t count = std::min<std::size_t>(64, lines.size() - first);
      engine.FoundInEach(log.data(), lines.data() + first, count, holds);
      hits += static_cast<std::size_t>(std::count(holds, holds + count, true));
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// As the keep test of look-ahead lines: one search per line.
template <typename Engine>
void SearchLines(benchmark::State& state, const std::string& log, const Engine& engine) {
  const std::size_t size = log.size() - scan::kSearchSlack;
  for (auto _ : state) {
    std::size_t hits = 0;
    for (const char* at = log.data(); at < log.data() + size;) {
      const char* const end = scan::FindLineByte(at, log.data() + size);
      hits += engine.FindFirst(at, static_cast<std::size_t>(end - at)) != std::string::npos;
      at = end + 2;
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// `log` ends in kSearchSlack bytes; on the synthetic log, only the scan.
template <typename Engine>
void RegisterEngine(const std::string& name, const std::string& log,
                    std::shared_ptr<const Engine> engine, bool synthetic) {
  const std::string prefix = synthetic ? "Synthetic/" : "";
  benchmark::RegisterBenchmark(
      (prefix + "Scan/" + name).c_str(),
      [&log, engine](benchmark::State& state) { ScanBlocks(state, log, *engine); });
  if (synthetic) return;
  benchmark::RegisterBenchmark(("Hits/" + name).c_str(), [&log, engine](benchmark::State& state) {
    FindLineBlocks(state, log, *engine);
  });
  benchmark::RegisterBenchmark(("Each/" + name).c_str(), [&log, engine](benchmark::State& state) {
    TestEachLine(state, log, *engine);
  });
  benchmark::RegisterBenchmark(("Lines/" + name).c_str(), [&log, engine](benchmark::State& state) {
    SearchLines(state, log, *engine);
  });
}

// Every engine that can search a set, tuned on the first read block as the
// filter does and untuned, as the plain-line scan and as the per-line test;
// the scan also on the synthetic log.
void RegisterEngines(const std::string& dir) {
  static const std::string generated =
      ReadWhole(dir + "/caller.log") + std::string(scan::kSearchSlack, '\0');
  struct Set {
    std::string name;
    std::vector<std::string> patterns;
  };
  std::vector<Set> sets;
  for (const char* config : {"C1", "C10", "C100"}) {
    sets.push_back({config, ReadConfig(dir + "/" + config + ".CFG").dump});
  }
  sets.push_back({"keep10", ReadConfig(dir + "/C100.CFG").keep});
  // Bytes 80h and above, which no line of the log holds.
  sets.push_back({"high100", ReadConfig(dir + "/CHI.CFG").dump});
  for (const bool synthetic : {false, true}) {
    const std::string& log = synthetic ? Log() : generated;
    const std::string_view first_block(log.data(), std::min(log.size(), kChunkSize));
    for (const Set& set : sets) {
      for (const bool tuned : {true, false}) {
        const std::string_view sample = tuned ? first_block : std::string_view();
        auto name = [&](const char* engine) {
          return set.name + "/" + engine + (tuned ? "" : "/untuned");
        };
        auto add = [&](const char* engine, auto search) {
          RegisterEngine(name(engine), log, std::move(search), synthetic);
        };
        if (set.patterns.size() == 1) {
          using Loop = SingleSearch::Loop;
          add("single-avx2", std::make_shared<const SingleSearch>(set.patterns[0], sample));
          add("single-sse2",
              std::make_shared<const SingleSearch>(set.patterns[0], sample, Loop::kWithoutAvx2));
          add("single-memchr",
              std::make_shared<const SingleSearch>(set.patterns[0], sample, Loop::kWithoutSse2));
        }
        if (BucketSearch::Available()) {
          add("buckets", std::make_shared<const BucketSearch>(set.patterns, sample));
          add("buckets-avx2",
              std::make_shared<const BucketSearch>(set.patterns, sample, scan::Level::kVector));
        }
        add("grams", std::make_shared<const GramSearch>(set.patterns, sample));
      }
    }
  }
}

void BM_Workers(benchmark::State& state) {
  static const std::string log = MakeLog(1 << 26);
  PipelineSettings settings;
  const int workers = static_cast<int>(state.range(0));
  // As a run on one processor more, with costly patterns, has them.
  settings.budget = WorkerBudgetFor(workers + 1, workers, DecisionCost::kHeavy);
  settings.end_wait = {};
  CopyLog(state, log, [&](const FilterJob& job) { return RunFilterWith(job, {}, settings); });
}
BENCHMARK(BM_Workers)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnsift::filter

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (const char* dir = std::getenv("TARNSIFT_BENCH_DIR"); dir != nullptr) {
    tarnsift::filter::RegisterEngines(dir);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
