#include "filter/output_file.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/failure.h"

namespace tarnsift::filter {

namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// The output is opened without O_TRUNC and emptied only after its identity is
// known, so naming the input as output never changes the input.
OutputFile::OutputFile(const std::string& path, int input_descriptor,
                       const std::atomic<int>* stop_signal)
    : path_(path), stop_signal_(stop_signal) {
  struct stat input {};
  const bool check_input = input_descriptor >= 0 && ::fstat(input_descriptor, &input) == 0;
  struct stat st {};
  // Checked before opening too, so a read-only input is still "already open".
  if (check_input && ::stat(path.c_str(), &st) == 0 && SameFile(st, input)) {
    throw Failure(FailureKind::kFileAlreadyOpen, path_);
  }
  // Opening a named pipe waits for a reader; a stop signal ends that wait.
  for (;;) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0 || errno != EINTR) break;
    if (stop_signal != nullptr && stop_signal->load() != 0) return;
  }
  if (fd_ < 0) RaiseFileError(errno, path_, FailureKind::kPathNotFound);
  if (::fstat(fd_, &st) != 0) Raise(errno);
  if (check_input && SameFile(st, input)) {
    ::close(fd_);
    fd_ = -1;
    throw Failure(FailureKind::kFileAlreadyOpen, path_);
  }
  regular_ = S_ISREG(st.st_mode);
  // An empty file is left untruncated: on ext4 a truncation marks the file
  // for a flush of all it is given at its close, which would double the time
  // of a copy into a new file.
  if (regular_ && st.st_size != 0 && ::ftruncate(fd_, 0) != 0) Raise(errno);
  // Blocks set aside for as much as the input holds make each write cheaper;
  // without them (a full disk, a file system that has no such call) the
  // writes allocate as they go.
  if (regular_ && check_input && S_ISREG(input.st_mode) && input.st_size > 0) {
    preallocated_ = ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, input.st_size) == 0;
  }
}

// The blocks set aside past the file's end go back to the file system.
void OutputFile::ReleaseUnused() {
  if (!preallocated_) return;
  preallocated_ = false;
  [[maybe_unused]] const int ignored = ::ftruncate(fd_, file_size_);
}

OutputFile::~OutputFile() {
  if (fd_ < 0) return;
  ReleaseUnused();
  ::close(fd_);
}

void OutputFile::Close() {
  if (fd_ < 0) return;
  ReleaseUnused();
  const int fd = fd_;
  fd_ = -1;
  // After EINTR the descriptor is already closed on this host.
  if (::close(fd) != 0 && errno != EINTR) throw Failure(FailureKindFromErrno(errno), path_);
}

// Continues short writes; a full disk and the file-size limit (EFBIG) are
// failures like any other, after the cut back to the last whole line.
void OutputFile::Write(const OutputBytes& lines) {
  if (dropping_) return;
  const char* const data = lines.data();
  const std::size_t size = lines.size();
  std::size_t written = 0;
  while (written < size) {
    if (!regular_ && stop_signal_ != nullptr && stop_signal_->load() != 0) StopWaiting();
    const ssize_t got = ::write(fd_, data + written, size - written);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN && non_blocking_) {
      if (WaitForRoom()) continue;
      CutBack(lines, written);
      dropping_ = true;
      return;
    }
    if (got <= 0) {
      const int error_number = got < 0 ? errno : ENOSPC;
      CutBack(lines, written);
      Raise(error_number);
    }
    written += static_cast<std::size_t>(got);
  }
  file_size_ += static_cast<off_t>(size);
}

// Once the run has given up, a write to a pipe or terminal no longer waits
// by itself; WaitForRoom spends the grace instead.
void OutputFile::StopWaiting() {
  if (non_blocking_) return;
  non_blocking_ = true;
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

// False when the output took nothing more within what is left of the grace.
bool OutputFile::WaitForRoom() {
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

// Keeps the lines of which every byte reached the file: the last LF among
// the `written` bytes ends a line unless it lies inside a line that holds LFs.
void OutputFile::CutBack(const OutputBytes& lines, std::size_t written) {
  std::size_t whole = written;
  while (whole != 0 && lines.data()[whole - 1] != '\n') --whole;
  for (const OutputBytes::Span& line : lines.lines_with_lf()) {
    if (line.begin < whole && whole < line.end) {
      whole = line.begin;
      break;
    }
  }
  if (regular_ && whole < written) {
    // Best effort: the write error is the failure reported.
    [[maybe_unused]] const int ignored = ::ftruncate(fd_, file_size_ + static_cast<off_t>(whole));
  }
  file_size_ += static_cast<off_t>(whole);
}

void OutputFile::Raise(int error_number) {
  if (fd_ >= 0) {
    ReleaseUnused();
    ::close(fd_);
    fd_ = -1;
  }
  throw Failure(FailureKindFromErrno(error_number), path_);
}

}  // namespace tarnsift::filter
