// The dump/keep rule over one chunk of input lines: from the chunk's bytes
// (and the first line after it, for the look-ahead of its last line) to the
// output bytes and the two counts. A pure function: no files, no threads, no
// hooks; the pipeline calls it on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "filter/search/pattern_set.h"
#include "filter/text_lines.h"

namespace tarnsift::filter {

// Input bytes from a line start to a line end (or to the end of the data),
// followed by kSearchSlack readable bytes.
struct ChunkBytes {
  const char* begin = nullptr;
  const char* end = nullptr;
  bool after_cr = false;  // as for LineCursor
};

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
  bool portable() const { return portable_; }

 private:
  bool portable_;
  PatternSet dump_;
  PatternSet keep_;
  PatternSet plain_dump_;
};

// Output bytes that are whole lines, each ending in CR LF, and which input
// line each came from.
class OutputBytes {
 public:
  // Output lines made from consecutive input lines, from the end of the
  // stretch before (or 0) to `end`. In a run of lines every LF ends one; a
  // line that holds LFs is a stretch of its own, which only its last ends.
  struct Stretch {
    std::size_t end;
    std::int64_t last_line;  // the input line of its last line, counted from 0 in the chunk
    std::int64_t lines;
    bool one_line;
  };

  const char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  const std::vector<Stretch>& stretches() const { return stretches_; }
  std::int64_t lines() const { return lines_; }

  // Makes room for the output of `input_size` bytes of input and empties.
  void Reset(std::size_t input_size);
  // `count` whole lines without an LF inside, made from the input lines
  // from `first_line` on.
  void AppendLines(const char* data, std::size_t size, std::int64_t first_line,
                   std::int64_t count) {
    std::memcpy(data_.get() + size_, data, size);
    size_ += size;
    Extend(first_line, count, false);
  }
  // One line, written from input line `line`, with CR LF added.
  void AppendLine(const char* data, std::size_t size, std::int64_t line);

 private:
  void Extend(std::int64_t first_line, std::int64_t count, bool one_line) {
    lines_ += count;
    if (!one_line && !stretches_.empty() && !stretches_.back().one_line &&
        stretches_.back().last_line + 1 == first_line) {
      stretches_.back().end = size_;
      stretches_.back().last_line += count;
      stretches_.back().lines += count;
      return;
    }
    stretches_.push_back({size_, first_line + count - 1, count, one_line});
  }

  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::int64_t lines_ = 0;
  std::vector<Stretch> stretches_;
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
