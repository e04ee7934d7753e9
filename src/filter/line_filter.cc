#include "filter/line_filter.h"

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "filter/byte_search.h"
#include "filter/line_filter_blocks.h"
#include "filter/line_scanner.h"
#include "filter/search/pattern_set.h"
#include "filter/text_line_writer.h"

namespace tarnsift::filter {

namespace {

std::string_view View(const ScannedLine& line) { return {line.data, line.size}; }

// The start of the line that holds `at`, searching back no further than `from`,
// itself the start of a line.
const char* LineStartBefore(const char* from, const char* at) {
  while (at != from && at[-1] != '\n') --at;
  return at;
}

// Just past the CR LF that ends the plain line holding `at`, which ends
// before `end`.
const char* LineEndAfter(const char* at, const char* end) { return FindLineByte(at, end) + 2; }

// The dump patterns that can occur in a line without CR or LF.
std::vector<std::string> PlainLinePatterns(const std::vector<std::string>& patterns) {
  std::vector<std::string> plain;
  for (const std::string& pattern : patterns) {
    if (pattern.find_first_of("\r\n") == std::string::npos) plain.push_back(pattern);
  }
  return plain;
}

// One pass per current line: the dump test, at most one look-ahead line tested
// for keep patterns, the write decision, then the hook.
class FilterPass {
 public:
  FilterPass(const FilterJob& job, const FilterHooks& hooks, std::size_t block_size)
      : job_(job),
        hooks_(hooks),
        dump_(job.dump_patterns),
        keep_(job.keep_patterns),
        plain_dump_(PlainLinePatterns(job.dump_patterns)),
        input_(job.input_path, FailureKind::kFileNotFound, block_size),
        output_(job.output_path, input_.descriptor()) {
    // Lines handed over in place live in the read buffer until it is refilled.
    input_.SetRefillHook([this] { output_.Settle(); });
    output_.SetStopSignal(hooks.stop_signal);
    // A signal during a read that waits is seen at once, not after the next line.
    input_.SetInterruptHook([this] { return Attention() && Check(); });
  }

  FilterResult Run() {
    bool first = true;
    for (;;) {
      if (!first && !pending_ && !Attention() && CopyPlainLines(result_.counters)) continue;
      if (!ChooseCurrent()) break;
      ++result_.counters.read_counter;
      const bool write = Decide();
      if (input_.stopped()) break;  // the look-ahead read was given up
      if (write) {
        Write();
        ++result_.counters.write_counter;
      }
      if (first || Attention()) {
        first = false;
        if (Check()) {
          if (pending_ || !NothingLeftToRead()) result_.end = FilterEnd::kStopped;
          break;
        }
      }
    }
    if (input_.stopped()) result_.end = FilterEnd::kStopped;
    output_.Settle();
    input_.Close();
    output_.Close();
    return result_;
  }

 private:
  bool Check() { return hooks_.check && hooks_.check(result_.counters); }

  // A stop after the last line has cut nothing off. Only a file can be asked
  // without waiting: a pipe may still be written to.
  bool NothingLeftToRead() {
    struct stat st {};
    return ::fstat(input_.descriptor(), &st) == 0 && S_ISREG(st.st_mode) && input_.AtEnd();
  }

  bool Attention() const {
    return hooks_.check_wanted != nullptr && hooks_.check_wanted->load(std::memory_order_relaxed);
  }

  // Decides, in place, the run of plain lines at the read position: lines
  // that end in CR LF in the input and hold no CR, LF or NUL, so their bytes
  // are already their output. A dump-matched line whose look-ahead is also in
  // the run is decided here; the look-ahead then goes on as the next line.
  // False when not even one line could be decided so.
  bool CopyPlainLines(FilterCounters& counters) {
    // The check-wanted flag is looked at again after a read that may have waited.
    if (plain_dump_.has_empty_pattern() || input_.AtEnd() || Attention()) return false;
    const std::size_t span = input_.PlainSpan();
    const char* const start = input_.position();
    const char* const end = start + span;
    if (!tuned_) Tune({start, span});
    const char* at = start;   // the next line to become current
    const char* run = start;  // kept bytes from here on are not yet handed over
    std::int64_t dropped = 0;
    while (at < end) {
      const std::size_t found = plain_dump_.FindFirst(at, static_cast<std::size_t>(end - at));
      if (found == std::string_view::npos) {
        at = end;
        break;
      }
      const char* const line = LineStartBefore(at, at + found);
      const char* const look_ahead = LineEndAfter(at + found, end);
      if (look_ahead == end) {  // its look-ahead is read line by line
        at = line;
        break;
      }
      const char* const look_ahead_end = LineEndAfter(look_ahead, end);
      const auto size = static_cast<std::size_t>(look_ahead_end - look_ahead) - 2;
      if (!keep_.FoundInPadded(look_ahead, size)) {
        if (line != run) output_.WriteLinesInPlace(run, static_cast<std::size_t>(line - run));
        run = look_ahead;
        ++dropped;
      }
      at = look_ahead;
      if (Attention()) break;
    }
    if (at == start) return false;
    if (at != run) output_.WriteLinesInPlace(run, static_cast<std::size_t>(at - run));
    const auto size = static_cast<std::size_t>(at - start);
    const auto lines = static_cast<std::int64_t>(CountLineFeeds(start, size));
    input_.SkipPlain(size);
    counters.read_counter += lines;
    counters.write_counter += lines - dropped;
    return true;
  }

  // Rebuilds the dump patterns for the bytes that are rare in a sample of
  // the input; the answers stay the same.
  void Tune(std::string_view sample) {
    tuned_ = true;
    dump_ = PatternSet(job_.dump_patterns, sample);
    plain_dump_ = PatternSet(PlainLinePatterns(job_.dump_patterns), sample);
  }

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

  const FilterJob& job_;
  const FilterHooks& hooks_;
  PatternSet dump_;
  PatternSet keep_;
  PatternSet plain_dump_;
  LineScanner input_;  // declared before the writer: its buffer outlives it
  TextLineWriter output_;
  ScannedLine current_;
  ScannedLine look_ahead_;
  bool pending_ = false;
  bool tuned_ = false;
  FilterResult result_;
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
