// The dump/keep filter: copies the input text file to the output text file,
// leaving out every line that holds a dump pattern unless the line after it
// holds a keep pattern. It knows nothing of the screen or the keyboard; it
// reports through FilterHooks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarnsift::filter {

struct FilterJob {
  std::string input_path;
  std::string output_path;
  std::vector<std::string> dump_patterns;  // 1 to 100
  std::vector<std::string> keep_patterns;  // 0 to 100
  // The output path names standard output: the lines go to the file the
  // shell opened there, at its offset, and nothing is emptied.
  bool output_is_standard_output = false;
};

// Both start at 1: the number of the next line to become current, and the
// number the next written line will have in the output.
struct FilterCounters {
  std::int64_t read_counter = 1;
  std::int64_t write_counter = 1;
};

struct FilterHooks {
  // Set (from any thread or a signal handler) when `check` should run; the
  // filter looks at it after each chunk of lines it writes and while a read
  // waits, never with a system call.
  const std::atomic<bool>* check_wanted = nullptr;
  // Runs after the first line's write decision and, later, whenever
  // `check_wanted` is set: after a chunk of decided lines is written, and
  // every few milliseconds while a read from a pipe or terminal waits.
  // Returns true to stop the copy there. The counters are exact for the
  // lines decided so far; a line whose look-ahead has not come is not one.
  std::function<bool(const FilterCounters&)> check;
  // Nonzero (set from a signal handler) when the run must end: an open that
  // waits (a named pipe) then ends the run as stopped, and a pipe or
  // terminal that has stopped reading is given up at the end of the stop
  // grace (base/stop_grace.h) and the rest of the output dropped.
  const std::atomic<int>* stop_signal = nullptr;
  // When that signal came, in nanoseconds of the steady clock, so that the
  // output's grace ends with the screen's; 0 or none: counted from the first
  // write after the signal.
  const std::atomic<std::int64_t>* stop_time_ns = nullptr;
  // Runs when a failure is about to leave RunFilter, with the counters of
  // the lines written before it.
  std::function<void(const FilterCounters&)> failed = nullptr;
};

enum class FilterEnd {
  kEndOfInput,  // every input line was decided
  kStopped,     // `check` stopped the copy with input left undecided
};

struct FilterResult {
  FilterCounters counters;
  FilterEnd end = FilterEnd::kEndOfInput;
};

// Opens the input, then the output (refusing the input file itself with
// "File already open" before the output is touched), copies, and closes both.
// A file on disk is read in chunks of lines that worker threads decide and
// the calling thread writes in order; any other input is decided on the
// calling thread as it arrives.
// Failures are raised as tarnsift::Failure; the output then holds exactly the
// whole lines written before the failure.
FilterResult RunFilter(const FilterJob& job, const FilterHooks& hooks);

}  // namespace tarnsift::filter
