// A chunk's bytes on their way through the filter: the input lines read
// (ChunkBytes) and the output lines decided from them (OutputBytes), what
// the reader, the decision and the output file hand one another.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace tarnsift::filter {

// Input bytes from a line start to a line end (or to the end of the data),
// followed by kSearchSlack readable bytes.
struct ChunkBytes {
  const char* begin = nullptr;
  const char* end = nullptr;
  bool after_cr = false;  // as for LineCursor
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

  // Writes over the room that the output of `input_size` bytes of input may
  // take. Where another processor read that room last, a decision that
  // copies its lines a few at a time would wait at each cache line it first
  // writes into; one pass of writes over the whole room waits for them all
  // at once.
  void OverwriteRoom(std::size_t input_size) {
    std::memset(data_.get(), 0, std::min(input_size, capacity_));
  }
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

}  // namespace tarnsift::filter
