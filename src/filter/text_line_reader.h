// Reads a file as text lines: a line ends at a carriage return (and a line
// feed right after it); other line feeds, and a carriage return right after
// such a kept line feed, stay in the line; zero bytes are dropped; 1Ah or the
// physical end ends the data. Knows nothing of patterns.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/failure.h"
#include "filter/chunk_reader.h"
#include "filter/text_lines.h"

namespace tarnsift::filter {

class TextLineReader {
 public:
  // Opens `path` for reading; a missing file in an existing directory is
  // raised as `missing_kind`. `block_size` is the most read at once (tests
  // use small sizes to split lines across reads).
  TextLineReader(const std::string& path, FailureKind missing_kind,
                 std::size_t block_size = 1 << 16);
  TextLineReader(const TextLineReader&) = delete;
  TextLineReader& operator=(const TextLineReader&) = delete;

  // True when no further byte can be delivered (reads ahead if it must).
  bool AtEnd();
  // Replaces `line` with the next line, without its line end. Returns false
  // at the end of input. A line past kMaxLineLength fails with "Illegal
  // function call".
  bool ReadLine(std::string& line);

 private:
  bool LineReady();

  ChunkReader input_;
  ChunkBuffer buffer_;
  LineCursor lines_{nullptr, nullptr, false};
  std::unique_ptr<LineScratch> scratch_;
  TextLine line_;
  bool ready_ = false;  // `line_` is the next line
  bool ended_ = false;
};

}  // namespace tarnsift::filter
