// The dump/keep rule over one chunk of input lines: from the chunk's bytes
// (and the first line after it, for the look-ahead of its last line) to the
// output bytes and the two counts. A pure function: no files, no threads, no
// hooks; the pipeline calls it on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "filter/chunk_bytes.h"
#include "filter/scan/line_scan.h"
#include "filter/search/pattern_set.h"
#include "filter/text_lines.h"

namespace tarnsift::filter {

// What follows the chunk, for the look-ahead of a dump-matched last line.
struct ChunkFollower {
  enum class Kind {
    kNextChunk,   // `next` holds the following lines
    kEndOfInput,  // nothing: the last line has no look-ahead
    kNotYetRead,  // unknown: a dump-matched last line is left undecided
  };
  Kind kind = Kind::kEndOfInput;
  ChunkBytes next;
};

class DumpKeepPatterns {
 public:
  // `sample`, some of the input, tunes the searches to the bytes rare in it;
  // `search` chooses the searches and the plain-line scan alike.
  DumpKeepPatterns(const std::vector<std::string>& dump, const std::vector<std::string>& keep,
                   std::string_view sample,
                   PatternSet::Search search = PatternSet::Search::kFastest);

  const PatternSet& dump() const { return dump_; }
  const PatternSet& keep() const { return keep_; }
  // The dump patterns that can occur in a line without CR, LF or NUL.
  const PatternSet& plain_dump() const { return plain_dump_; }
  // The line scans of the plain-run path, of the searches' level.
  const scan::LineScans& scans() const { return *scans_; }

 private:
  const scan::LineScans* scans_;
  PatternSet dump_;
  PatternSet keep_;
  PatternSet plain_dump_;
};

// Room for a current line and its look-ahead line, when they must be assembled.
struct DecisionScratch {
  LineScratch current;
  LineScratch look_ahead;
};

struct ChunkDecision {
  OutputBytes output;
  std::int64_t lines_read = 0;  // the lines decided
  std::int64_t lines_written = 0;
  // Where the lines not decided start; `chunk.end` when every line was.
  ChunkBytes undecided;
  // The first undecided line, or its look-ahead, is longer than kMaxLineLength.
  bool too_long = false;
  // Of that too-long line: it is the look-ahead, and line feeds were among
  // the bytes read of it (a log whose lines end in LF alone).
  bool too_long_is_look_ahead = false;
  bool too_long_holds_lf = false;
};

// Decides the lines of `chunk` in order, stopping after `line_limit` lines
// when it is not 0, at a line past the length limit, or at a dump-matched
// last line whose follower is not yet read. `decision` is overwritten. Runs
// of plain lines are decided in place, every other line on its own.
void DecideChunk(const DumpKeepPatterns& patterns, const ChunkBytes& chunk,
                 const ChunkFollower& follower, std::size_t line_limit, DecisionScratch& scratch,
                 ChunkDecision& decision);

// Whether the last line of `chunk`, which ends at a line end, holds a dump
// pattern, so that its decision waits for the line after it.
bool LastLineDumpMatched(const DumpKeepPatterns& patterns, const ChunkBytes& chunk,
                         LineScratch& scratch);

}  // namespace tarnsift::filter
