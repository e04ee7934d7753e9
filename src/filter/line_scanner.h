// Splits an input file into text lines, block by block, handing out each line
// as a view: in place in the read buffer when the line needs no change, else
// assembled in a line buffer. Owns the input descriptor; knows nothing of
// patterns or of the output.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/failure.h"
#include "filter/background_job.h"
#include "filter/byte_search.h"

namespace tarnsift::filter {

// The longest text line; a longer one fails with "Illegal function call".
constexpr std::size_t kMaxLineLength = 32767;

// One line without its line end, followed by kSearchSlack readable bytes.
struct ScannedLine {
  const char* data = nullptr;
  std::size_t size = 0;
  // The input holds exactly these bytes followed by CR LF, contiguous in the
  // read buffer, and the line holds no CR, LF or NUL.
  bool in_place = false;
};

class LineScanner {
 public:
  // Opens `path` for reading; a directory is refused, a missing file in an
  // existing directory is raised as `missing_kind`.
  LineScanner(const std::string& path, FailureKind missing_kind, std::size_t block_size);
  ~LineScanner();
  LineScanner(const LineScanner&) = delete;
  LineScanner& operator=(const LineScanner&) = delete;

  // True when no further byte can be delivered.
  bool AtEnd() {
    if (pos_ < end_ && buffer_[pos_] != '\0' && !skip_lf_) return false;
    return AtEndSlow();
  }
  // The next line, valid until the next call of AtEnd or Next; false at the end.
  bool Next(ScannedLine& line);
  // After AtEnd() returned false: the number of bytes from the read position
  // that are whole lines ending in CR LF with no CR, LF or NUL in them.
  std::size_t PlainSpan();
  // The read position in the read buffer.
  const char* position() const { return buffer_.get() + pos_; }
  // Moves past `size` bytes of the plain span.
  void SkipPlain(std::size_t size) { pos_ += size; }
  // Closes the descriptor; views into the read buffer stay valid.
  void Close();

  // Runs before the read buffer is overwritten, so views into it can be used up.
  void SetRefillHook(std::function<void()> hook) { refill_hook_ = std::move(hook); }
  // Runs while a read waits (a pipe or a terminal with nothing to read): on a
  // signal, and every few milliseconds, so that a key or a signal is seen
  // while the input stalls. Returning true gives the read up: the data ends
  // there, a line being assembled is dropped, and stopped() is true.
  void SetInterruptHook(std::function<bool()> hook) { interrupt_hook_ = std::move(hook); }
  bool stopped() const { return stopped_; }
  // Grows whenever a view handed out earlier may have become invalid.
  std::size_t generation() const { return generation_; }
  int descriptor() const { return fd_; }

 private:
  bool AtEndSlow();
  bool Fill();
  bool GiveUpWaiting();
  ssize_t Read(char* into, int& error_number);
  bool NextAssembled(ScannedLine& line);
  void Append(const char* data, std::size_t size);

  std::string path_;
  FailureKind missing_kind_;
  int fd_ = -1;
  bool may_wait_ = false;  // not a regular file or a disk: a read may wait
  std::size_t block_size_;
  std::unique_ptr<char[]> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool data_ended_ = false;    // the physical end or a 1Ah byte was reached
  bool skip_lf_ = false;       // the last line ended at a CR: an LF next belongs to it
  std::size_t plain_end_ = 0;  // the buffer up to here is known to be plain lines
  std::size_t generation_ = 0;
  std::unique_ptr<char[]> assembled_;  // kMaxLineLength bytes and the slack
  std::size_t assembled_size_ = 0;
  std::function<void()> refill_hook_;
  std::function<bool()> interrupt_hook_;
  bool stopped_ = false;
  // A file on disk larger than a block is read a block ahead on a second
  // thread, into `ahead_`; until it is waited for, only that thread touches
  // the descriptor and `ahead_`.
  BackgroundJob read_ahead_;
  std::unique_ptr<char[]> ahead_;
  bool ahead_posted_ = false;
  ssize_t ahead_got_ = 0;
  int ahead_error_ = 0;
};

// The common line, ended by CR LF with no LF or NUL in it, is handed out in
// place; every other line is assembled.
inline bool LineScanner::Next(ScannedLine& line) {
  if (AtEnd()) return false;
  const char* start = buffer_.get() + pos_;
  const char* limit = buffer_.get() + end_;
  const char* stop = FindLineByte(start, limit);
  const std::size_t size = static_cast<std::size_t>(stop - start);
  if (stop == limit || *stop != '\r' || size > kMaxLineLength) return NextAssembled(line);
  line.data = start;
  line.size = size;
  line.in_place = stop + 1 < limit && stop[1] == '\n';
  pos_ += size + (line.in_place ? 2 : 1);
  skip_lf_ = !line.in_place;
  return true;
}

}  // namespace tarnsift::filter
