#include "filter/line_filter.h"

#include "filter/line_filter_blocks.h"

#include <string>
#include <string_view>

#include "filter/line_scanner.h"
#include "filter/pattern_set.h"
#include "filter/text_line_writer.h"
#include "run/failure.h"

namespace tarnsift::filter {

namespace {

std::string_view View(const ScannedLine& line) { return {line.data, line.size}; }

// One pass per current line: the dump test, at most one look-ahead line tested
// for keep patterns, the write decision, then the hook.
class FilterPass {
 public:
  FilterPass(const FilterJob& job, const FilterHooks& hooks, std::size_t block_size)
      : hooks_(hooks),
        dump_(job.dump_patterns),
        keep_(job.keep_patterns),
        input_(job.input_path, FailureKind::kFileNotFound, block_size),
        output_(job.output_path, input_.descriptor()) {
    // Lines handed over in place live in the read buffer until it is refilled.
    input_.SetRefillHook([this] { output_.Settle(); });
  }

  FilterResult Run() {
    FilterResult result;
    bool first = true;
    while (ChooseCurrent()) {
      ++result.counters.read_counter;
      if (Decide()) {
        Write();
        ++result.counters.write_counter;
      }
      if (first || (hooks_.attention != nullptr &&
                    hooks_.attention->load(std::memory_order_relaxed))) {
        first = false;
        if (hooks_.check && hooks_.check(result.counters)) {
          result.end = FilterEnd::kStopped;
          break;
        }
      }
    }
    output_.Settle();
    input_.Close();
    output_.Close();
    return result;
  }

 private:
  bool ChooseCurrent() {
    if (pending_) {
      current_ = look_ahead_;
      pending_ = false;
      return true;
    }
    return input_.Next(current_);
  }

  // True when the current line is to be written.
  bool Decide() {
    if (!dump_.FoundInPadded(current_.data, current_.size)) return true;
    // Reading the look-ahead may reuse the storage the current line is in.
    held_.assign(current_.data, current_.size);
    held_generation_ = input_.generation();
    if (!input_.Next(look_ahead_)) return false;
    pending_ = true;
    return keep_.FoundInPadded(look_ahead_.data, look_ahead_.size);
  }

  void Write() {
    const bool moved = pending_ && input_.generation() != held_generation_;
    if (moved) {
      output_.WriteLine(held_);
    } else if (current_.in_place) {
      output_.WriteLinesInPlace(current_.data, current_.size + 2);
    } else {
      output_.WriteLine(View(current_));
    }
  }

  const FilterHooks& hooks_;
  PatternSet dump_;
  PatternSet keep_;
  LineScanner input_;  // declared before the writer: its buffer outlives it
  TextLineWriter output_;
  ScannedLine current_;
  ScannedLine look_ahead_;
  bool pending_ = false;
  std::string held_;
  std::size_t held_generation_ = 0;
};

}  // namespace

FilterResult RunFilterInBlocks(const FilterJob& job, const FilterHooks& hooks,
                               std::size_t block_size) {
  FilterPass pass(job, hooks, block_size);
  return pass.Run();
}

FilterResult RunFilter(const FilterJob& job, const FilterHooks& hooks) {
  return RunFilterInBlocks(job, hooks, kFilterBlockSize);
}

}  // namespace tarnsift::filter
