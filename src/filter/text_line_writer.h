// Writes the output file as text lines, each followed by CR LF, through a
// large buffer (for a file on disk, two: one is written on a second thread
// while the other fills). Owns the output descriptor; keeps the file ending on
// a whole line when a write fails, and reports that failure at the next
// flush or at Close. Knows nothing of patterns or of the input format.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "filter/background_job.h"

namespace tarnsift::filter {

class TextLineWriter {
 public:
  // Creates `path`, or empties it if it exists. When `input_descriptor` is
  // open, a path naming that same file is refused with "File already open"
  // before anything is changed.
  explicit TextLineWriter(const std::string& path, int input_descriptor = -1,
                          std::size_t buffer_size = 1 << 18);
  ~TextLineWriter();  // flushes and closes unless Close ran; errors are ignored here
  TextLineWriter(const TextLineWriter&) = delete;
  TextLineWriter& operator=(const TextLineWriter&) = delete;

  // Writes the line's bytes, then CR LF.
  void WriteLine(std::string_view line);
  // Writes bytes that are already whole lines, each ending in CR LF and holding
  // no other LF. They are taken lazily: they must stay unchanged until the next
  // call on this writer.
  void WriteLinesInPlace(const char* data, std::size_t size);
  // Takes in the bytes handed to WriteLinesInPlace, so their storage may change.
  void Settle();
  // Flushes and closes; a failure here is raised like any write failure.
  void Close();
  // Once `*flag` is nonzero, a write to a pipe or terminal waits at most a
  // short grace in all for it to take bytes; after that every byte not yet
  // taken is dropped without a failure, so the run can end.
  void SetStopSignal(const std::atomic<int>* flag) { stop_signal_ = flag; }

 private:
  // A stretch of the buffer: one line, or whole lines whose only LFs end them.
  struct Segment {
    std::size_t end;
    bool lf_ends_lines;
  };

  int SettleQuietly();
  int FlushQuietly();
  int WriteQuietly(const char* data, std::size_t size, const std::vector<Segment>& segments);
  void StopWaiting();
  bool WaitForRoom();
  void CutBack(const char* data, std::size_t written, const std::vector<Segment>& segments);
  void Raise(int error_number);
  int WaitIdle();

  std::string path_;
  int fd_ = -1;
  bool regular_ = false;
  bool failed_ = false;
  const std::atomic<int>* stop_signal_ = nullptr;
  bool non_blocking_ = false;
  bool dropping_ = false;  // given up: bytes are dropped
  int grace_ms_ = 2000;    // what is left of the wait once given up
  off_t file_size_ = 0;    // bytes known to be in the file
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  std::vector<Segment> segments_;
  const char* in_place_data_ = nullptr;
  std::size_t in_place_size_ = 0;

  // A file on disk is written on a second thread: while it writes the spare
  // buffer, the copy fills the other. Until it is waited for, only that
  // thread touches the descriptor, the spare buffer and what WriteQuietly sets.
  BackgroundJob background_;
  bool posted_ = false;
  int background_error_ = 0;
  std::vector<char> spare_;
  std::vector<Segment> spare_segments_;
};

}  // namespace tarnsift::filter
