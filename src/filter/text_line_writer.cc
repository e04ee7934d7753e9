#include "filter/text_line_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/failure.h"

namespace tarnsift::filter {

namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// The output is opened without O_TRUNC and emptied only after its identity is
// known, so naming the input as output never changes the input.
TextLineWriter::TextLineWriter(const std::string& path, int input_descriptor,
                               std::size_t buffer_size)
    : path_(path), buffer_(std::max<std::size_t>(buffer_size, 64)) {
  struct stat input {};
  const bool check_input = input_descriptor >= 0 && ::fstat(input_descriptor, &input) == 0;
  struct stat st {};
  // Checked before opening too, so a read-only input is still "already open".
  if (check_input && ::stat(path.c_str(), &st) == 0 && SameFile(st, input)) {
    throw Failure(FailureKind::kFileAlreadyOpen, path_);
  }
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) RaiseFileError(errno, path_, FailureKind::kPathNotFound);
  if (::fstat(fd_, &st) != 0) Raise(errno);
  if (check_input && SameFile(st, input)) {
    ::close(fd_);
    fd_ = -1;
    throw Failure(FailureKind::kFileAlreadyOpen, path_);
  }
  regular_ = S_ISREG(st.st_mode);
  if (regular_ && ::ftruncate(fd_, 0) != 0) Raise(errno);
  segments_.reserve(buffer_.size() / 16);
}

TextLineWriter::~TextLineWriter() {
  if (fd_ < 0) return;
  if (WaitIdle() == 0 && !failed_ && SettleQuietly() == 0) FlushQuietly();
  WaitIdle();
  ::close(fd_);
}

void TextLineWriter::WriteLine(std::string_view line) {
  Settle();
  const std::size_t need = line.size() + 2;
  if (need > buffer_.size() - used_) {
    if (const int error_number = FlushQuietly()) Raise(error_number);
    if (need > buffer_.size()) buffer_.resize(need);
  }
  char* out = buffer_.data() + used_;
  std::memcpy(out, line.data(), line.size());
  out[line.size()] = '\r';
  out[line.size() + 1] = '\n';
  used_ += need;
  segments_.push_back({used_, false});
}

void TextLineWriter::WriteLinesInPlace(const char* data, std::size_t size) {
  if (in_place_data_ + in_place_size_ == data && in_place_data_ != nullptr) {
    in_place_size_ += size;
    return;
  }
  Settle();
  in_place_data_ = data;
  in_place_size_ = size;
}

void TextLineWriter::Settle() {
  if (const int error_number = SettleQuietly()) Raise(error_number);
}

void TextLineWriter::Close() {
  if (fd_ < 0) return;
  if (const int error_number = WaitIdle()) Raise(error_number);
  if (const int error_number = failed_ ? 0 : SettleQuietly()) Raise(error_number);
  if (const int error_number = FlushQuietly()) Raise(error_number);
  if (const int error_number = WaitIdle()) Raise(error_number);
  const int fd = fd_;
  fd_ = -1;
  // After EINTR the descriptor is already closed on this host.
  if (::close(fd) != 0 && errno != EINTR) throw Failure(FailureKindFromErrno(errno), path_);
}

// Large stretches go straight from the caller's storage to the file; small
// ones are copied whole, never split, so each segment starts on a line end.
int TextLineWriter::SettleQuietly() {
  if (in_place_size_ == 0) return 0;
  const char* data = in_place_data_;
  const std::size_t size = in_place_size_;
  in_place_data_ = nullptr;
  in_place_size_ = 0;
  const bool direct = size >= buffer_.size() / 2;
  if (direct || size > buffer_.size() - used_) {
    if (const int error_number = FlushQuietly()) return error_number;
  }
  if (direct) {
    if (const int error_number = WaitIdle()) return error_number;
    return WriteQuietly(data, size, {{size, true}});
  }
  std::memcpy(buffer_.data() + used_, data, size);
  used_ += size;
  if (!segments_.empty() && segments_.back().lf_ends_lines) {
    segments_.back().end = used_;
  } else {
    segments_.push_back({used_, true});
  }
  return 0;
}

int TextLineWriter::FlushQuietly() {
  if (used_ == 0) return 0;
  int error_number = WaitIdle();
  if (error_number == 0) {
    // A short flush (the last, or one before a long line) is not worth a handover.
    if (!regular_ || used_ < buffer_.size() / 2 || !background_.Start()) {
      error_number = WriteQuietly(buffer_.data(), used_, segments_);
    } else {
      if (spare_.size() != buffer_.size()) spare_.resize(buffer_.size());
      buffer_.swap(spare_);
      segments_.swap(spare_segments_);
      posted_ = true;
      background_.Post([this, size = used_] {
        background_error_ = WriteQuietly(spare_.data(), size, spare_segments_);
      });
    }
  }
  used_ = 0;
  segments_.clear();
  return error_number;
}

// Waits until the spare buffer is written; the error of that write, once.
int TextLineWriter::WaitIdle() {
  if (!posted_) return 0;
  background_.Wait();
  posted_ = false;
  return std::exchange(background_error_, 0);
}

// Writes all of `data`, continuing short writes; on an error cuts the file
// back to its last whole line and returns the error number.
int TextLineWriter::WriteQuietly(const char* data, std::size_t size,
                                 const std::vector<Segment>& segments) {
  if (failed_) return EIO;
  if (dropping_) return 0;  // given up: the rest is not waited for
  std::size_t written = 0;
  while (written < size) {
    if (!regular_ && stop_signal_ != nullptr && stop_signal_->load() != 0) StopWaiting();
    const ssize_t got = ::write(fd_, data + written, size - written);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN && non_blocking_) {
      if (WaitForRoom()) continue;
      CutBack(data, written, segments);
      dropping_ = true;
      return 0;
    }
    if (got <= 0) {
      const int error_number = got < 0 ? errno : ENOSPC;
      CutBack(data, written, segments);
      failed_ = true;
      return error_number;
    }
    written += static_cast<std::size_t>(got);
  }
  file_size_ += static_cast<off_t>(size);
  return 0;
}

// Once the run has given up, a write to a pipe or terminal no longer waits
// by itself; WaitForRoom spends the grace instead.
void TextLineWriter::StopWaiting() {
  if (non_blocking_) return;
  non_blocking_ = true;
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

// False when the output took nothing more within what is left of the grace.
bool TextLineWriter::WaitForRoom() {
  pollfd watched{fd_, POLLOUT, 0};
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    const int ready = ::poll(&watched, 1, grace_ms_);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    grace_ms_ = std::max(0, grace_ms_ - static_cast<int>(waited.count()));
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;  // the write tells the rest
    if (grace_ms_ == 0) return false;
  }
}

// Finds the last line end among the `written` bytes that reached the file.
void TextLineWriter::CutBack(const char* data, std::size_t written,
                             const std::vector<Segment>& segments) {
  std::size_t whole = 0;
  std::size_t start = 0;
  for (const Segment& segment : segments) {
    if (segment.end <= written) {
      whole = start = segment.end;
      continue;
    }
    if (segment.lf_ends_lines) {
      for (std::size_t i = written; i > start; --i) {
        if (data[i - 1] == '\n') {
          whole = i;
          break;
        }
      }
    }
    break;
  }
  if (regular_ && whole < written) {
    // Best effort: the write error is the failure reported.
    [[maybe_unused]] const int ignored = ::ftruncate(fd_, file_size_ + static_cast<off_t>(whole));
  }
}

void TextLineWriter::Raise(int error_number) {
  WaitIdle();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  failed_ = true;
  throw Failure(FailureKindFromErrno(error_number), path_);
}

}  // namespace tarnsift::filter
