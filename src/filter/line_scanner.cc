#include "filter/line_scanner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "filter/byte_search.h"

namespace tarnsift::filter {

LineScanner::LineScanner(const std::string& path, FailureKind missing_kind, std::size_t block_size)
    : path_(path),
      missing_kind_(missing_kind),
      block_size_(block_size == 0 ? 1 : block_size),
      buffer_(new char[block_size_ + kSearchSlack]()),
      assembled_(new char[kMaxLineLength + kSearchSlack]()) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) RaiseFileError(errno, path_, missing_kind_);
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int error_number = S_ISDIR(st.st_mode) ? EISDIR : errno;
    Close();
    RaiseFileError(error_number, path_, missing_kind_);
  }
  may_wait_ = !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode);
}

LineScanner::~LineScanner() { Close(); }

void LineScanner::Close() {
  read_ahead_.Stop();
  if (fd_ >= 0) ::close(fd_);  // read-only: a close error loses nothing
  fd_ = -1;
}

// Reads the next block once every buffered byte is used; false when no byte
// is left. A 1Ah byte ends the data: nothing from it on is kept, and the file
// is not read again.
bool LineScanner::Fill() {
  if (data_ended_ || fd_ < 0) return false;
  if (refill_hook_) refill_hook_();
  ++generation_;
  pos_ = end_ = plain_end_ = 0;
  ssize_t got = 0;
  int error_number = 0;
  if (ahead_posted_) {
    read_ahead_.Wait();
    ahead_posted_ = false;
    buffer_.swap(ahead_);
    got = ahead_got_;
    error_number = ahead_error_;
  } else {
    for (;;) {
      if (GiveUpWaiting()) return false;
      got = Read(buffer_.get(), error_number);
      if (got >= 0 || error_number != EINTR) break;
      if (interrupt_hook_ && interrupt_hook_()) {
        stopped_ = data_ended_ = true;
        return false;
      }
    }
  }
  if (got < 0) RaiseFileError(error_number, path_, missing_kind_);
  end_ = static_cast<std::size_t>(got);
  if (const void* eof = std::memchr(buffer_.get(), 0x1A, end_)) {
    end_ = static_cast<std::size_t>(static_cast<const char*>(eof) - buffer_.get());
    data_ended_ = true;
  }
  if (got == 0) data_ended_ = true;
  // Small blocks (tests use them) are not worth a handover each.
  constexpr std::size_t kReadAheadFrom = 4096;
  if (!data_ended_ && !may_wait_ && end_ == block_size_ && block_size_ >= kReadAheadFrom &&
      read_ahead_.Start()) {
    if (!ahead_) ahead_.reset(new char[block_size_ + kSearchSlack]());
    ahead_posted_ = true;
    read_ahead_.Post([this] {
      do {
        ahead_got_ = Read(ahead_.get(), ahead_error_);
      } while (ahead_got_ < 0 && ahead_error_ == EINTR);
    });
  }
  return end_ > 0;
}

// One read of a block; its result, and the error number.
ssize_t LineScanner::Read(char* into, int& error_number) {
  const ssize_t got = ::read(fd_, into, block_size_);
  error_number = got < 0 ? errno : 0;
  return got;
}

// Waits until a read would not, asking the interrupt hook at every slice of
// the wait; true when it gave the read up.
bool LineScanner::GiveUpWaiting() {
  if (!may_wait_ || !interrupt_hook_) return false;
  constexpr int kSliceMs = 20;
  pollfd watched{fd_, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&watched, 1, kSliceMs);
    if (ready > 0 || (ready < 0 && errno != EINTR)) break;
    if (interrupt_hook_()) {
      stopped_ = data_ended_ = true;
      return true;
    }
  }
  return false;  // readable, at its end, or failed: the read says which
}

// Zero bytes are dropped as if absent, so they sit transparently between a
// line-ending CR and its LF.
bool LineScanner::AtEndSlow() {
  for (;;) {
    if (pos_ == end_ && !Fill()) return true;
    const char c = buffer_[pos_];
    if (c == '\0') {
      ++pos_;
    } else if (skip_lf_) {
      skip_lf_ = false;
      if (c == '\n') ++pos_;
    } else {
      return false;
    }
  }
}

std::size_t LineScanner::PlainSpan() {
  if (pos_ >= plain_end_) {
    const char* start = buffer_.get() + pos_;
    plain_end_ = pos_ + static_cast<std::size_t>(
                            FindPlainLinesEnd(start, buffer_.get() + end_, kMaxLineLength) - start);
  }
  return plain_end_ - pos_;
}

void LineScanner::Append(const char* data, std::size_t size) {
  if (assembled_size_ + size > kMaxLineLength) {
    throw Failure(FailureKind::kIllegalFunctionCall, path_);
  }
  std::memcpy(assembled_.get() + assembled_size_, data, size);
  assembled_size_ += size;
}

// The general path: a line with LF or NUL bytes in it, split across blocks,
// or too long. A CR ends the line unless it directly follows a kept LF.
bool LineScanner::NextAssembled(ScannedLine& line) {
  ++generation_;
  assembled_size_ = 0;
  for (;;) {
    if (pos_ == end_ && !Fill()) break;
    const char* start = buffer_.get() + pos_;
    const char* stop = FindLineByte(start, buffer_.get() + end_);
    Append(start, static_cast<std::size_t>(stop - start));
    pos_ += static_cast<std::size_t>(stop - start);
    if (pos_ == end_) continue;
    const char c = buffer_[pos_++];
    if (c == '\0') continue;
    if (c == '\r' && (assembled_size_ == 0 || assembled_[assembled_size_ - 1] != '\n')) {
      skip_lf_ = true;
      break;
    }
    Append(&c, 1);
  }
  if (stopped_) return false;
  line.data = assembled_.get();
  line.size = assembled_size_;
  line.in_place = false;
  return true;
}

}  // namespace tarnsift::filter
