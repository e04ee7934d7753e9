// A harness for the line rules: reads a file as text lines through the chunk
// reader and the line cursor the filter uses. A line ends at a carriage
// return (and a line feed right after it); other line feeds, and a carriage
// return right after such a kept line feed, stay in the line; zero bytes are
// dropped; 1Ah or the physical end ends the data.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/failure.h"
#include "filter/chunk_reader.h"
#include "filter/text_lines.h"

namespace tarnsift::test_support {

class TextLineReader {
 public:
  // Opens `path` for reading; a missing file in an existing directory is
  // "File not found". `block_size` is the most read at once (tests use small
  // sizes to split lines across reads). The file is read as it stands: a
  // last line without its CR is not awaited.
  explicit TextLineReader(const std::string& path, std::size_t block_size = 1 << 16)
      : path_(path),
        input_(path, block_size),
        buffer_(std::max<std::size_t>(block_size, 1)),
        scratch_(std::make_unique<filter::LineScratch>()) {
    input_.set_end_wait(std::chrono::milliseconds{0});
  }
  TextLineReader(const TextLineReader&) = delete;
  TextLineReader& operator=(const TextLineReader&) = delete;

  // True when no further byte can be delivered (reads ahead if it must).
  bool AtEnd() { return !LineReady(); }
  // Replaces `line` with the next line, without its line end. Returns false
  // at the end of input. A line past kMaxLineLength fails with "Illegal
  // function call".
  bool ReadLine(std::string& line) {
    if (!LineReady()) return false;
    if (line_.too_long) throw Failure(FailureKind::kLineTooLong, path_);
    ready_ = false;
    line.assign(line_.data, line_.size);
    return true;
  }

 private:
  // Chunks end on line ends, so a line never spans two of them.
  bool LineReady() {
    while (!ready_ && !ended_) {
      if (lines_.Next(line_, *scratch_)) {
        ready_ = true;
        break;
      }
      filter::ChunkBytes chunk;
      const filter::ChunkReader::Got got = input_.Next(buffer_, chunk);
      if (got == filter::ChunkReader::Got::kPaused) continue;  // a zero fill reads on
      if (got != filter::ChunkReader::Got::kChunk && got != filter::ChunkReader::Got::kLastChunk) {
        ended_ = true;
        break;
      }
      lines_ = filter::LineCursor(chunk.begin, chunk.end, chunk.after_cr);
    }
    return ready_;
  }

  std::string path_;
  filter::ChunkReader input_;
  filter::ChunkBuffer buffer_;
  filter::LineCursor lines_{nullptr, nullptr, false};
  std::unique_ptr<filter::LineScratch> scratch_;
  filter::TextLine line_;
  bool ready_ = false;  // `line_` is the next line
  bool ended_ = false;
};

}  // namespace tarnsift::test_support
