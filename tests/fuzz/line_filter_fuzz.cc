// The text-line reader and the dump/keep filter's pipeline on arbitrary files
// and patterns, each compared with a plain reference of the same rules.
//
// Input layout: a 5-byte header, then for each dump and keep pattern a length
// byte (taken modulo 31) and its bytes, then the file.
//   byte 0: bits 0-1 dump patterns - 1, bits 2-4 keep patterns (modulo 5),
//           bit 5 the check_wanted flag always set, bit 6 AtEnd() before reads,
//           bit 7 the filter runs with its own settings, not the case's
//   byte 1: bits 0-2 stop the copy at this call of the check hook (0 never),
//           bits 3-7 the decide workers (modulo 9; 0 the main thread)
//   byte 2: bit 7 set: insert (bits 0-6) * 520 bytes 'x' into the file, so
//           that lines past the length limit are reachable
//   byte 3: where that run goes, in 256ths of the file
//   byte 4: the read block and chunk size - 1 (only without the inserted run)

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "filter/filter.h"
#include "filter/pipeline.h"
#include "filter/worker_budget.h"
#include "fuzz_support.h"
#include "support/reference_rules.h"
#include "support/text_line_reader.h"

namespace tarnsift::fuzz {
namespace {

using test_support::ReferenceLines;
using test_support::ReferenceRun;

struct Case {
  filter::FilterJob job;
  std::string file;
  bool check_wanted = false;
  bool at_end_first = false;
  bool own_blocks = false;
  int stop_at_call = 0;
  int workers = 0;
  std::size_t block_size = 1;
};

class Bytes {
 public:
  explicit Bytes(std::string_view bytes) : rest_(bytes) {}
  std::uint8_t Byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  std::string Take(std::size_t n) {
    n = std::min(n, rest_.size());
    std::string taken(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return taken;
  }
  std::string_view Rest() const { return rest_; }

 private:
  std::string_view rest_;
};

Case Decode(std::string_view input) {
  Bytes in(input);
  Case c;
  const std::uint8_t flags = in.Byte();
  c.check_wanted = (flags & 0x20) != 0;
  c.at_end_first = (flags & 0x40) != 0;
  c.own_blocks = (flags & 0x80) != 0;
  const std::uint8_t stop = in.Byte();
  c.stop_at_call = stop % 8;
  c.workers = (stop >> 3) % 9;
  const std::uint8_t pad = in.Byte();
  const std::uint8_t pad_at = in.Byte();
  c.block_size = 1 + in.Byte();
  const int dumps = 1 + (flags & 0x03);
  const int keeps = ((flags >> 2) & 0x07) % 5;
  for (int i = 0; i < dumps; ++i) c.job.dump_patterns.push_back(in.Take(in.Byte() % 31));
  for (int i = 0; i < keeps; ++i) c.job.keep_patterns.push_back(in.Take(in.Byte() % 31));
  c.file = std::string(in.Rest());
  if ((pad & 0x80) != 0) {
    const std::size_t at = c.file.size() * pad_at / 256;
    c.file.insert(at, static_cast<std::size_t>(pad & 0x7f) * 520, 'x');
    c.block_size = 4096;
  }
  return c;
}

void CheckReader(const Case& c, const std::string& path, const ReferenceLines& split) {
  test_support::TextLineReader reader(path, c.block_size);
  std::string line = "left over";
  for (std::size_t i = 0; i <= split.lines.size(); ++i) {
    const bool last = i == split.lines.size();
    if (c.at_end_first) Require(reader.AtEnd() == (last && !split.too_long_next), "AtEnd differs");
    if (last && split.too_long_next) {
      try {
        reader.ReadLine(line);
      } catch (const Failure& failure) {
        Require(failure.kind() == FailureKind::kLineTooLong, "wrong long-line failure");
        return;
      }
      Require(false, "a line past the limit was read");
    }
    Require(reader.ReadLine(line) == !last, "ReadLine's end differs");
    Require(last || line == split.lines[i], "a line differs");
  }
  Require(reader.AtEnd(), "AtEnd is false after the last line");
  Require(!reader.ReadLine(line), "a line after the end");
}

void CheckFilter(Case& c, const ReferenceLines& split) {
  const ReferenceRun ref =
      test_support::RunReference(split, c.job.dump_patterns, c.job.keep_patterns);
  const std::size_t decisions = ref.decisions();
  Stop stop;
  if (c.check_wanted) stop.AskForCheck();
  int calls = 0;
  std::int64_t last_read = 1;
  const filter::FilterHooks hooks = {
      .stop = &stop, .check = [&](const filter::FilterCounters& counters) {
        ++calls;
        const std::int64_t n = counters.read_counter - 1;
        // A wanted check also runs in a long zero fill, before the first line
        // too, and in a long wait for the workers, which may see the same
        // counters again.
        Require(n >= 0 && static_cast<std::size_t>(n) <= decisions, "check called off a decision");
        Require(calls > 1 || n <= 1, "check did not run after the first line");
        Require(c.check_wanted || n == 1, "check ran without check_wanted");
        Require(counters.read_counter >= last_read, "check went back");
        Require(counters.write_counter == ref.after[n].write_counter,
                "write counter differs at check");
        last_read = counters.read_counter;
        return calls == c.stop_at_call;
      }};
  c.job.input_path = ScratchPath("input");
  c.job.output_path = ScratchPath("output");
  unlink(c.job.output_path.c_str());
  filter::FilterResult result;
  filter::PipelineSettings settings = filter::SettingsForThisMachine();
  if (!c.own_blocks) {
    settings = {};
    settings.chunk_size = c.block_size;
    settings.budget = filter::WorkerBudget{c.workers, false};
  }
  settings.end_wait = {};  // the input is written before the run
  try {
    result = filter::RunFilterWith(c.job, hooks, settings);
  } catch (const Failure& failure) {
    Require(ref.fails || ref.refused, "the filter failed on a readable file");
    Require(
        failure.kind() == (ref.refused ? FailureKind::kLineFeedsOnly : FailureKind::kLineTooLong),
        "wrong failure");
    Require(ReadWholeFile(c.job.output_path) == ref.output, "output at failure");
    return;
  }
  const bool stopped = calls == c.stop_at_call && calls > 0;
  Require(!ref.fails || stopped, "a line past the limit was filtered without a failure");
  Require(!ref.refused || stopped, "a log of LF-ended lines was filtered");
  const std::size_t n = stopped ? static_cast<std::size_t>(last_read - 1) : decisions;
  // A stop after the last decision of a file that is all read cuts nothing off.
  const bool cut_off = stopped && (n < decisions || ref.fails || ref.refused);
  Require(result.end == (cut_off ? filter::FilterEnd::kStopped : filter::FilterEnd::kEndOfInput),
          "the end of the copy differs");
  Require(result.counters.read_counter == static_cast<std::int64_t>(n) + 1, "read counter");
  Require(result.counters.write_counter == ref.after[n].write_counter, "write counter");
  Require(ReadWholeFile(c.job.output_path) == ref.output.substr(0, ref.after[n].output_size),
          "the output differs");
}

}  // namespace
}  // namespace tarnsift::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnsift::fuzz;
  Case c = Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  const ReferenceLines split = tarnsift::test_support::SplitReferenceLines(c.file);
  const std::string path = ScratchPath("input");
  WriteWholeFile(path, c.file);
  CheckReader(c, path, split);
  CheckFilter(c, split);
  return 0;
}
