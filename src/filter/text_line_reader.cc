/*
 * Joins chunked reading to line splitting: LineReady looks one line ahead into `line_`, fetching a
 * chunk when the cursor runs out, and ReadLine copies that line out and makes room for the next.
 */
#include "filter/text_line_reader.h"

namespace tarnsift::filter {

TextLineReader::TextLineReader(const std::string& path, FailureKind missing_kind,
                               std::size_t block_size)
    : input_(path, missing_kind, block_size),
      buffer_(input_.read_size()),
      scratch_(std::make_unique<LineScratch>()) {}

// Chunks end on line ends, so a line never spans two of them.
bool TextLineReader::LineReady() {
  while (!ready_ && !ended_) {
    if (lines_.Next(line_, *scratch_)) {
      ready_ = true;
      break;
    }
    ChunkBytes chunk;
    bool last = false;
    if (input_.Next(buffer_, chunk, last) != ChunkReader::Got::kChunk) {
      ended_ = true;
      break;
    }
    lines_ = LineCursor(chunk.begin, chunk.end, chunk.after_cr);
  }
  return ready_;
}

bool TextLineReader::AtEnd() { return !LineReady(); }

bool TextLineReader::ReadLine(std::string& line) {
  if (!LineReady()) return false;
  // Thrown while `ready_` is still set, so another call meets the same line and fails again.
  if (line_.too_long) throw Failure(FailureKind::kIllegalFunctionCall, input_.path());
  ready_ = false;
  line.assign(line_.data, line_.size);
  return true;
}

}  // namespace tarnsift::filter
