#include "filter/output_file.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/failure.h"
#include "base/stop_io.h"

namespace tarnsift::filter {

namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the file system of `fd` has at least twice `size` bytes free.
bool TwiceFree(int fd, off_t size) {
  struct statvfs disk {};
  if (::fstatvfs(fd, &disk) != 0 || disk.f_frsize == 0) return false;
  return disk.f_bavail / 2 > static_cast<std::uint64_t>(size) / disk.f_frsize;
}

// Just past the last line end among the first `size` bytes of `data`, or 0:
// the LFs inside a line that holds some, all but its last, end no line.
std::size_t WholeLinesIn(const char* data, std::size_t size,
                         const std::vector<OutputBytes::Span>& lf_lines) {
  std::size_t whole = size;
  while (whole != 0 && data[whole - 1] != '\n') --whole;
  for (const OutputBytes::Span& line : lf_lines) {
    if (line.begin < whole && whole < line.end) return line.begin;
  }
  return whole;
}

// The line ends among the bytes from `from` to `to` of `data`.
std::int64_t LineEndsIn(const char* data, std::size_t from, std::size_t to,
                        const std::vector<OutputBytes::Span>& lf_lines) {
  std::int64_t ends = std::count(data + from, data + to, '\n');
  for (const OutputBytes::Span& line : lf_lines) {
    const std::size_t inner_from = std::max(from, line.begin);
    const std::size_t inner_to = std::min(to, line.end - 1);
    if (inner_from < inner_to) ends -= std::count(data + inner_from, data + inner_to, '\n');
  }
  return ends;
}

}  // namespace

// The output is opened without O_TRUNC and emptied only after its identity is
// known, so naming the input as output never changes the input.
OutputFile::OutputFile(const std::string& path, int input_descriptor, const Stop& stop)
    : path_(path), stop_(stop) {
  struct stat input {};
  const bool check_input = input_descriptor >= 0 && ::fstat(input_descriptor, &input) == 0;
  struct stat st {};
  // Checked before opening too, so a read-only input is still "already open".
  if (check_input && ::stat(path.c_str(), &st) == 0 && SameFile(st, input)) {
    throw Failure(FailureKind::kFileAlreadyOpen, path_);
  }
  const Opened opened = OpenUnlessStopped(path, O_WRONLY | O_CREAT, 0666, stop_);
  if (opened.stopped) return;
  if (opened.fd < 0) RaiseFileError(opened.error_number, path_, FailureKind::kPathNotFound);
  fd_ = opened.fd;
  if (::fstat(fd_, &st) != 0) Raise(errno);
  if (check_input && SameFile(st, input)) {
    ::close(fd_);
    fd_ = -1;
    throw Failure(FailureKind::kFileAlreadyOpen, path_);
  }
  regular_ = S_ISREG(st.st_mode);
  if (regular_) held_ = std::make_unique<char[]>(kWriteAlignment);
  // An empty file is left untruncated: on ext4 a truncation marks the file
  // for a flush of all it is given at its close, which would double the time
  // of a copy into a new file.
  if (regular_ && st.st_size != 0 && ::ftruncate(fd_, 0) != 0) Raise(errno);
  // Blocks set aside for as much as the input holds make each write cheaper;
  // without them the writes allocate as they go. Only where twice that is
  // free, so that whatever else writes to the disk meanwhile (the board's
  // own log) never finds it filled by room this run may not use. A call that
  // fails part way may still have set some aside, so the room is released at
  // the end all the same.
  if (regular_ && check_input && S_ISREG(input.st_mode) && input.st_size > 0 &&
      TwiceFree(fd_, input.st_size)) {
    [[maybe_unused]] const int ignored = ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, input.st_size);
    preallocated_ = true;
  }
}

// The blocks set aside past the file's end go back to the file system.
void OutputFile::ReleaseUnused() {
  if (!preallocated_) return;
  preallocated_ = false;
  [[maybe_unused]] const int ignored = ::ftruncate(fd_, file_size_);
}

// Flushes what is held back; a failure here leaves the file cut back to its
// last whole line, and the failure already on its way is the one reported.
OutputFile::~OutputFile() {
  if (fd_ < 0) return;
  try {
    if (held_size_ != 0) WriteHeldAnd(nullptr, 0);
  } catch (...) {
    return;  // the descriptor is closed
  }
  ReleaseUnused();
  ::close(fd_);
}

void OutputFile::Close() {
  if (fd_ < 0) return;
  if (held_size_ != 0) WriteHeldAnd(nullptr, 0);
  ReleaseUnused();
  const int fd = fd_;
  fd_ = -1;
  // After EINTR the descriptor is already closed on this host.
  if (::close(fd) != 0 && errno != EINTR) throw Failure(FailureKindFromErrno(errno), path_);
}

void OutputFile::Write(const OutputBytes& lines) {
  if (regular_) {
    WriteAligned(lines);
    return;
  }
  if (dropping_) return;
  const GraceWrite outcome = WriteWithGrace(fd_, {lines.data(), lines.size()}, stop_);
  if (outcome.end == GraceWrite::End::kFailed) Raise(outcome.error_number);
  dropping_ = outcome.end == GraceWrite::End::kGivenUp;
}

// Every write but the last starts and ends on a multiple of kWriteAlignment,
// so the page cache takes it in large pieces; the bytes past the last such
// multiple are held back for the next write.
void OutputFile::WriteAligned(const OutputBytes& lines) {
  const std::size_t through = (held_size_ + lines.size()) / kWriteAlignment * kWriteAlignment;
  std::size_t from = 0;
  if (through != 0) {
    from = through - held_size_;
    WriteHeldAnd(&lines, from);
  }
  for (const OutputBytes::Span& line : lines.lines_with_lf()) {
    if (line.end <= from) continue;
    // A line begun before `from` starts at 0: the held bytes then start inside it.
    held_lf_lines_.push_back(
        {held_size_ + std::max(line.begin, from) - from, held_size_ + line.end - from});
  }
  if (lines.size() == from) return;
  std::memcpy(held_.get() + held_size_, lines.data() + from, lines.size() - from);
  held_size_ += lines.size() - from;
}

// Writes the held bytes and the first `size` bytes of `lines`, continuing
// short writes. A full disk and the file-size limit (EFBIG) are failures like
// any other, after the cut back to the last whole line.
void OutputFile::WriteHeldAnd(const OutputBytes* lines, std::size_t size) {
  const std::size_t total = held_size_ + size;
  std::size_t written = 0;
  while (written < total) {
    iovec parts[2];
    int count = 0;
    if (written < held_size_) parts[count++] = {held_.get() + written, held_size_ - written};
    const std::size_t done_of_lines = written > held_size_ ? written - held_size_ : 0;
    if (done_of_lines < size) {
      parts[count++] = {const_cast<char*>(lines->data()) + done_of_lines, size - done_of_lines};
    }
    const ssize_t got = ::writev(fd_, parts, count);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      const int error_number = got < 0 ? errno : ENOSPC;
      CutBack(lines, written);
      Raise(error_number);
    }
    written += static_cast<std::size_t>(got);
  }
  last_line_end_ = LastLineEnd(lines, total);
  file_size_ += static_cast<off_t>(total);
  held_size_ = 0;
  held_lf_lines_.clear();
}

// Where the last whole line ends among the first `size` bytes of the held
// bytes followed by `lines`, as an offset in the file. `lines` starts on a
// line start, and so ends the held bytes; the held bytes may start inside
// a line, which then began before `last_line_end_`.
off_t OutputFile::LastLineEnd(const OutputBytes* lines, std::size_t size) const {
  if (size > held_size_) {
    return file_size_ +
           static_cast<off_t>(
               held_size_ + WholeLinesIn(lines->data(), size - held_size_, lines->lines_with_lf()));
  }
  const std::size_t whole = WholeLinesIn(held_.get(), size, held_lf_lines_);
  return whole != 0 ? file_size_ + static_cast<off_t>(whole) : last_line_end_;
}

// Keeps the lines of which every byte reached the file, and notes how many
// lines of `lines` did and how many held back from earlier writes did not.
void OutputFile::CutBack(const OutputBytes* lines, std::size_t written) {
  const off_t end = LastLineEnd(lines, written);
  if (end < file_size_ + static_cast<off_t>(written)) {
    // Best effort: the write error is the failure reported.
    [[maybe_unused]] const int ignored = ::ftruncate(fd_, end);
  }
  const off_t held_kept = std::clamp<off_t>(end - file_size_, 0, static_cast<off_t>(held_size_));
  shortfall_.earlier_lines_lost =
      LineEndsIn(held_.get(), static_cast<std::size_t>(held_kept), held_size_, held_lf_lines_);
  const off_t lines_kept = end - file_size_ - static_cast<off_t>(held_size_);
  if (lines != nullptr && lines_kept > 0) {
    shortfall_.lines_kept =
        LineEndsIn(lines->data(), 0, static_cast<std::size_t>(lines_kept), lines->lines_with_lf());
  }
  file_size_ = end;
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
