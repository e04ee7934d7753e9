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
  // `sample`, some of the input, tunes the searches to the bytes rare in it.
  DumpKeepPatterns(const std::vector<std::string>& dump, const std::vector<std::string>& keep,
                   std::string_view sample);

  const PatternSet& dump() const { return dump_; }
  const PatternSet& keep() const { return keep_; }
  // The dump patterns that can occur in a line without CR, LF or NUL.
  const PatternSet& plain_dump() const { return plain_dump_; }

 private:
  PatternSet dump_;
  PatternSet keep_;
  PatternSet plain_dump_;
};

// Output bytes that are whole lines, each ending in CR LF.
class OutputBytes {
 public:
  // A written line that holds an LF: its LFs, but the last, end no line.
  struct Span {
    std::size_t begin;
    std::size_t end;
  };

  const char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  const std::vector<Span>& lines_with_lf() const { return lines_with_lf_; }

  // Makes room for the output of `input_size` bytes of input and empties.
  void Reset(std::size_t input_size);
  void AppendLines(const char* data, std::size_t size) {
    std::memcpy(data_.get() + size_, data, size);
    size_ += size;
  }
  void AppendLine(const char* data, std::size_t size);

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::vector<Span> lines_with_lf_;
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
// last line whose follower is not yet read. `decision` is overwritten.
void DecideChunk(const DumpKeepPatterns& patterns, const ChunkBytes& chunk,
                 const ChunkFollower& follower, std::size_t line_limit, DecisionScratch& scratch,
                 ChunkDecision& decision);

}  // namespace tarnsift::filter
