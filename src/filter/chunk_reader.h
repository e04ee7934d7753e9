// Reads an input file in chunks of whole text lines: each chunk starts at a
// line start and ends just past a line-ending CR, or at the end of the data
// (the physical end or a 1Ah byte). Owns the input descriptor; knows nothing
// of patterns or of the output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/stop_io.h"
#include "filter/chunk_bytes.h"

namespace tarnsift::filter {

// Storage for one chunk and the bytes carried over from the chunk before.
class ChunkBuffer {
 public:
  explicit ChunkBuffer(std::size_t read_size);
  // The bytes a chunk may hold when `read_size` are read at once.
  static std::size_t CapacityFor(std::size_t read_size);
  char* data() const { return data_.get(); }
  std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  std::unique_ptr<char[]> data_;  // capacity_ bytes and kSearchSlack more
};

class ChunkReader {
 public:
  // Opens `path` for reading; a named pipe opens at once, its first read
  // waits for a writer. A directory is refused; a missing file in an
  // existing directory is "File not found". `read_size` is the most read at
  // once. Every wait of a read ends at `stop`; opened() is false when the
  // stop came before the open.
  ChunkReader(const std::string& path, std::size_t read_size, const Stop& stop = Stop::Never());
  ~ChunkReader();
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;

  bool opened() const { return fd_ >= 0; }
  int descriptor() const { return fd_; }
  // A pipe, a terminal or a character device: a read may wait.
  bool may_wait() const { return may_wait_; }

  // Waits until the input has bytes or has ended (a named pipe: until a
  // writer came): kReady, or kStopped or kCheckDue as the stop's wait ends.
  Stop::Woken WaitForInput();

  enum class Got {
    kChunk,      // `chunk` holds at least one line end, and more may follow
    kLastChunk,  // `chunk` holds the last bytes of the data
    kEnd,        // no byte is left
    kStopped,    // the stop ended a wait
    // Nothing handed out, the bytes read kept for the next call, which reads
    // on: a wait found a check due, or a zero fill (NUL bytes with no line
    // end, which the line-length limit does not count, and which may go on
    // for ever) or the grace after a held end goes on, for the caller to
    // look up between its reads.
    kPaused,
    kHeld,  // HoldAtEnd: the file's end for now; what is read waits for more
  };
  // Fills `into` with the bytes carried over and as many more as it reads,
  // then hands out in `chunk` the whole lines among them; the rest is carried
  // over to the next call, which is given the same `into` after kPaused.
  Got Next(ChunkBuffer& into, ChunkBytes& chunk);
  // The bytes of the last chunk from `undecided.begin` on are handed out
  // again, with more input after them when `need_more` is set.
  void PutBack(const ChunkBytes& undecided, bool need_more);
  // True when no further line can come: only a file on disk can tell, and
  // only after a short look (holes skipped); a longer one says false.
  bool NothingLeft();
  // Closes the descriptor.
  void Close();

  // The trimmed copy is to take a file's place, so its end is only where
  // its writer is for now: at the end (after the waits for a line being
  // written there) Next hands out the whole lines read, then kHeld, keeping
  // the rest; 1Ah still ends the data.
  void HoldAtEnd() { hold_end_ = true; }
  // Whether the last Next ended at such an end.
  bool held() const { return held_; }
  // At such an end, the bytes read and not yet handed out.
  ChunkBytes HeldBytes() const { return {carry_, carry_ + carry_size_, carry_after_cr_}; }
  // From a held end on, the end is where the file has not grown for
  // `quiet`, or `longest` from now; then the data ends there.
  void EndAfterGrace(std::chrono::milliseconds quiet, std::chrono::milliseconds longest);
  // Moves `undecided`, the lines the workers left of the chunk handed out
  // last, and the bytes carried after them into `into`, where the next Next
  // reads on; NULs are dropped on the way.
  void CarryInto(ChunkBuffer& into, const ChunkBytes& undecided);

  // What reads the input, as read(2) does; tests put a failing one here.
  using ReadFunction = tarnsift::ReadFunction;
  void set_read(ReadFunction read) { read_ = std::move(read); }
  // Whether a chunk's last line waits for the line after it (it holds a
  // dump pattern). Asked at a file's end when nothing follows the chunk
  // handed out last, so that a writer's next line is awaited for it.
  using LookAheadTest = std::function<bool(const ChunkBytes& chunk)>;
  void set_look_ahead_test(LookAheadTest test) { look_ahead_test_ = std::move(test); }
  // The most waited at a file's end for one line still being written there.
  void set_end_wait(std::chrono::milliseconds wait) { end_wait_ = wait; }

 private:
  std::optional<Got> ReadMore(char* buffer, std::size_t& size, std::size_t capacity);
  bool AwaitsAWriter(const char* buffer, std::size_t size, bool after_cr, bool wanted_more) const;
  bool WaitedForMore();
  bool GraceGoesOn();
  void ThrowReadError(int error_number);

  std::string path_;
  const Stop& stop_;
  std::size_t read_size_;
  int fd_ = -1;
  bool may_wait_ = false;
  bool data_ended_ = false;
  bool end_of_file_ = false;  // the data ended at the file's end, not at a 1Ah
  // A regular file, which a writer may still be appending to; and the time
  // waited at its end for the line being written there.
  bool regular_ = false;
  std::chrono::milliseconds end_wait_{200};
  std::chrono::milliseconds waited_{0};
  ChunkBytes handed_;  // the last chunk handed out
  bool hold_end_ = false;
  bool held_ = false;
  // The grace after a held end: how long the file may stay as it is, and
  // when it ends at the latest; the last growth seen.
  bool in_grace_ = false;
  std::chrono::milliseconds grace_quiet_{0};
  std::chrono::steady_clock::time_point grace_end_;
  std::chrono::steady_clock::time_point last_growth_;
  // Carried over to the next chunk: bytes in the buffer of the last chunk.
  const char* carry_ = nullptr;
  std::size_t carry_size_ = 0;
  bool carry_after_cr_ = false;
  bool carry_needs_more_ = true;
  ReadFunction read_;
  LookAheadTest look_ahead_test_;
};

}  // namespace tarnsift::filter
