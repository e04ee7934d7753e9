// The dump/keep filter's public face: copies the input text file to the
// output text file, leaving out every line that holds a dump pattern unless
// the line after it holds a keep pattern. It knows nothing of the screen or
// the keyboard; it reports through FilterHooks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/output_stream.h"
#include "base/stop.h"

namespace tarnsift::filter {

struct FilterJob {
  std::string input_path;
  std::string output_path;
  std::vector<std::string> dump_patterns;  // 1 to 100
  std::vector<std::string> keep_patterns;  // 0 to 100
  // Which standard stream the output path names, if either: standard
  // output's file is written through the shell's open file.
  OutputStream output_stream = OutputStream::kNone;
  // The copy takes the input's place when the copy reaches its end, with
  // the lines appended meanwhile.
  bool replace_input = false;
  // A dry run: the output path is only checked not to name the input, no
  // file is created or changed, and the decided lines are counted, with the
  // numbers of the first ones left out.
  bool dry_run = false;
};

// The most input line numbers a dry run notes of the lines it leaves out.
constexpr std::size_t kDeletedLinesNoted = 10;

// Both start at 1: the number of the next line to become current, and the
// number the next written line will have in the output.
struct FilterCounters {
  std::int64_t read_counter = 1;
  std::int64_t write_counter = 1;
};

struct FilterHooks {
  // The run's stop (none: nothing stops the copy from outside). Its check
  // flag is looked at after each chunk of lines written, while a read, a
  // write to a pipe or terminal or the wait for a decided chunk goes on, and
  // between the reads of a zero fill
  // (NUL bytes with no line end), never with a system call. At a stop every
  // wait for the input or a named pipe ends, and a pipe or terminal that has
  // stopped reading the output is given up at the end of the stop's grace.
  const Stop* stop = nullptr;
  // Runs after the first line's write decision and, later, whenever the
  // check is wanted: after a chunk of decided lines is written, and every few
  // milliseconds while the copy waits for input, for an output that takes
  // nothing or for the workers or reads a long zero fill (then also before
  // the first line), so that it may see
  // the same counters again. Returns true to stop the copy there (in a
  // write, once the chunk being written has gone out whole). The
  // counters are exact for the lines decided so far; a line whose look-ahead
  // has not come is not one.
  std::function<bool(const FilterCounters&)> check;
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
  // Of a dry run: the first input lines left out, by number, at most
  // kDeletedLinesNoted.
  std::vector<std::int64_t> first_deleted_lines;
};

// Opens the input, then the output (refusing the input file itself with
// "File already open" before the output is touched), copies, and closes both.
// A file on disk is read in chunks of lines that worker threads decide and
// the main thread writes in order; any other input is decided on the
// main thread as it arrives. Defined with the pipeline (pipeline.cc).
// Failures are raised as tarnsift::Failure; the output then holds exactly the
// whole lines written before the failure.
FilterResult RunFilter(const FilterJob& job, const FilterHooks& hooks);

}  // namespace tarnsift::filter
