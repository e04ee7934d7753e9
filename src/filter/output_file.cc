#include "filter/output_file.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "base/failure.h"
#include "base/file_identity.h"
#include "base/stop_io.h"

namespace tarnsift::filter {

namespace {

constexpr int kStandardOutput = 1;

// Whether the file system of `fd` has at least twice `size` bytes free.
bool HasFreeSpaceForTwice(int fd, off_t size) {
  struct statvfs disk {};
  if (::fstatvfs(fd, &disk) != 0 || disk.f_frsize == 0) return false;
  return disk.f_bavail / 2 > static_cast<std::uint64_t>(size) / disk.f_frsize;
}

// The room worth setting aside on `fd`'s file system for a copy of `input`:
// no more than the bytes the input has on disk (a sparse log's holes take
// none), and none where the room would cost more than the writes it saves:
// tmpfs allocates and clears memory for it, and a file system that cannot
// mark blocks allocated but unwritten may write them all. Only those that
// can are given any.
off_t RoomForCopyOf(int fd, const struct stat& input) {
  struct statfs disk {};
  if (::fstatfs(fd, &disk) != 0) return 0;
  switch (disk.f_type) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too, which refuse the call at once
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC: break;
    default: return 0;
  }
  constexpr off_t kBlockUnit = 512;  // of st_blocks
  return std::min<off_t>(input.st_size, input.st_blocks * kBlockUnit);
}

// A new output is made ready to take the input's place, as cp makes a new
// file: it is created with the input's permission bits (under the umask) and
// then given the input's owner and group, or its group alone, where this
// process may; a refusal leaves the file as created.
mode_t NewFileMode(bool from_regular_input, const struct stat& input) {
  return from_regular_input ? input.st_mode & 0777 : 0666;
}

void TakeOwner(int fd, const struct stat& created, const struct stat& input) {
  if (created.st_uid == input.st_uid && created.st_gid == input.st_gid) return;
  if (::fchown(fd, input.st_uid, input.st_gid) == 0) return;
  [[maybe_unused]] const int ignored = ::fchown(fd, static_cast<uid_t>(-1), input.st_gid);
}

// Whether the last component of `path` is a symbolic link, and if so
// whether it may be followed: a link planted by another user in a directory
// it may write to would otherwise let a run as root overwrite any file. As
// the kernel's protected symlinks do in sticky directories, a link is
// followed only when it is owned by this process's user or by root, so
// /dev/stdout and /proc/self/fd/N still work.
enum class LastComponent { kNotALink, kTrustedLink };

LastComponent CheckLastComponent(const std::string& path) {
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
    return LastComponent::kNotALink;
  }
  if (link.st_uid != ::geteuid() && link.st_uid != 0) {
    throw Failure(FailureKind::kForeignLink, path + " (a link owned by another user)");
  }
  return LastComponent::kTrustedLink;
}

// Two runs of one job at once would each empty the file and write at their
// own offsets, leaving NUL bytes where the other's lines were: the second is
// refused before it changes anything. A file system that has no locks is
// written unlocked, as before.
bool LockedForThisRun(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EINTR) return errno != EWOULDBLOCK;
  }
}

using Stretches = std::vector<OutputBytes::Stretch>;

// The line ends among the bytes from `from` to `to` of `data`, whose lines
// `stretches` describe.
std::int64_t LineEndsIn(const char* data, const Stretches& stretches, std::size_t from,
                        std::size_t to) {
  std::int64_t ends = 0;
  std::size_t begin = 0;
  for (const OutputBytes::Stretch& stretch : stretches) {
    if (begin >= to) break;
    const std::size_t inner_from = std::max(from, begin);
    const std::size_t inner_to = std::min(to, stretch.end);
    if (inner_from < inner_to) {
      ends += stretch.one_line ? static_cast<std::int64_t>(inner_to == stretch.end)
                               : std::count(data + inner_from, data + inner_to, '\n');
    }
    begin = stretch.end;
  }
  return ends;
}

// Where standard output's next byte goes in its file: the end when appended.
off_t WritePosition(int fd, const struct stat& st) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_APPEND) != 0) return st.st_size;
  return ::lseek(fd, 0, SEEK_CUR);
}

// A line end: `at` just past it (0: none), and the input line it ends.
struct LineEnd {
  std::size_t at = 0;
  std::int64_t input_line = 0;
};

// The last line end among the first `size` bytes of `data`, whose lines
// `stretches` describe; a line begun before `data` ends in none. Its input
// line (`line_base` added) only when `want_line`: that one counts.
LineEnd LastLineEndIn(const char* data, const Stretches& stretches, std::size_t size,
                      std::int64_t line_base, bool want_line) {
  for (std::size_t i = stretches.size(); i-- > 0;) {
    const std::size_t begin = i == 0 ? 0 : stretches[i - 1].end;
    if (begin >= size) continue;
    const OutputBytes::Stretch& stretch = stretches[i];
    if (stretch.one_line && size == stretch.end) return {size, line_base + stretch.last_line};
    if (!stretch.one_line) {
      const char* at = data + size;
      while (at != data + begin && at[-1] != '\n') --at;
      if (at != data + begin) {
        const std::int64_t after = want_line ? std::count(at, data + stretch.end, '\n') : 0;
        return {static_cast<std::size_t>(at - data), line_base + stretch.last_line - after};
      }
    }
    if (i == 0) return {};
    return {begin, line_base + stretches[i - 1].last_line};
  }
  return {};
}

}  // namespace

void RefuseTheInputAsOutput(const std::string& path, int input_descriptor) {
  struct stat input {};
  struct stat named {};
  if (::fstat(input_descriptor, &input) == 0 && ::stat(path.c_str(), &named) == 0 &&
      SameFile(named, input)) {
    throw Failure(FailureKind::kOutputIsInput, path);
  }
}

// The output is opened without O_TRUNC and emptied only after its identity is
// known, so naming the input as output never changes the input.
OutputFile::OutputFile(const std::string& path, int input_descriptor, const Stop& stop,
                       OutputStream output_stream)
    : path_(path), stop_(stop) {
  const bool shells_file = output_stream == OutputStream::kStandardOutput;
  struct stat input {};
  const bool check_input = input_descriptor >= 0 && ::fstat(input_descriptor, &input) == 0;
  struct stat st {};
  const bool from_regular_input = check_input && S_ISREG(input.st_mode);
  bool created = false;
  bool through_link = false;  // the output is made through a link to no file
  if (shells_file) {
    // The shell's own open file, so that its offset and append mode hold.
    // A pipe or a terminal is opened anew instead, the open file our own, so
    // that it is written in large pieces that never wait.
    fd_ = OpenOwnWriter(kStandardOutput);
    if (fd_ < 0) fd_ = ::fcntl(kStandardOutput, F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0) Raise(errno);
  } else {
    // Checked before opening too, so a read-only input is still "already open".
    if (check_input && ::stat(path.c_str(), &st) == 0 && SameFile(st, input)) {
      throw Failure(FailureKind::kOutputIsInput, path_);
    }
    // O_EXCL first, so that only a file this run creates takes the input's
    // mode and owner. A named pipe is waited for until it has a reader.
    Opened opened = OpenUnlessStopped(path, O_WRONLY | O_CREAT | O_EXCL,
                                      NewFileMode(from_regular_input, input), stop_);
    created = opened.fd >= 0;
    // An existing last component is opened without following it unless it is
    // a link that may be followed; one planted meanwhile fails with ELOOP and
    // is looked at again. A link to no file yet creates one, as new as any.
    while (opened.error_number == EEXIST || opened.error_number == ELOOP) {
      const bool follow = CheckLastComponent(path) == LastComponent::kTrustedLink;
      if (opened.error_number == ELOOP && !follow) break;  // too many links on the way
      through_link = follow && ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
      opened =
          OpenUnlessStopped(path, O_WRONLY | O_CREAT | (follow ? 0 : O_NOFOLLOW),
                            through_link ? NewFileMode(from_regular_input, input) : 0666, stop_);
      created = through_link && opened.fd >= 0;
      if (follow) break;
    }
    check_due_ = opened.check_due;
    if (opened.stopped || opened.check_due) return;
    if (opened.fd < 0) RaiseFileError(opened.error_number, path_);
    fd_ = opened.fd;
  }
  if (::fstat(fd_, &st) != 0) Raise(errno);
  if (check_input && SameFile(st, input)) {
    ::close(fd_);
    fd_ = -1;
    throw Failure(FailureKind::kOutputIsInput, path_);
  }
  regular_ = S_ISREG(st.st_mode);
  // The lock goes with the open file and is let go at its close.
  if (regular_ && !shells_file && !LockedForThisRun(fd_)) {
    ::close(fd_);
    fd_ = -1;
    throw Failure(FailureKind::kOutputInUse, path_ + " (in use by another run)");
  }
  // A file that another user made at the link's target meanwhile is not ours.
  if (through_link && st.st_uid != ::geteuid()) created = false;
  if (created && from_regular_input) TakeOwner(fd_, st, input);
  if (regular_) {
    held_ = std::make_unique<char[]>(write_piece_);
    held_stretches_.reserve(64);
  }
  if (regular_ && shells_file) {
    file_size_ = last_line_end_ = WritePosition(fd_, st);
    if (file_size_ < 0) Raise(errno);
  }
  // An empty file is left untruncated: on ext4 a truncation marks the file
  // for a flush of all it is given at its close, which would double the time
  // of a copy into a new file.
  if (regular_ && !shells_file && st.st_size != 0 && ::ftruncate(fd_, 0) != 0) {
    Raise(errno);
  }
  // Blocks set aside for as much as the input holds make each write cheaper;
  // without them the writes allocate as they go. Only where twice that is
  // free, so that whatever else writes to the disk meanwhile (the board's
  // own log) never finds it filled by room this run may not use. Not when
  // written into the middle of a file (1<>), whose release would cut what
  // follows.
  const bool at_end = !shells_file || file_size_ == st.st_size;
  if (regular_ && at_end && check_input && S_ISREG(input.st_mode)) {
    const off_t room = RoomForCopyOf(fd_, input);
    if (room > 0 && HasFreeSpaceForTwice(fd_, room)) SetAside(room);
  }
}

// A piece at a time, so that a stop that comes meanwhile is served after the
// piece, whatever the whole would cost. A call that fails part way may still
// have set some aside, so the room is released at the end all the same.
void OutputFile::SetAside(off_t room) {
  constexpr off_t kPiece = off_t{64} << 20;
  preallocated_ = true;
  for (off_t done = 0; done < room && !stop_.stopped(); done += kPiece) {
    const off_t piece = std::min(kPiece, room - done);
    if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, file_size_ + done, piece) != 0) return;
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
    if (held_size_ != 0) FlushHeld();
  } catch (...) {
    return;  // the descriptor is closed
  }
  ReleaseUnused();
  ::close(fd_);
}

void OutputFile::Close() {
  if (fd_ < 0) return;
  if (held_size_ != 0) FlushHeld();
  ReleaseUnused();
  const int fd = fd_;
  fd_ = -1;
  // After EINTR the descriptor is already closed on this host.
  if (::close(fd) != 0 && errno != EINTR) throw Failure(FailureKindFromErrno(errno), path_);
}

void OutputFile::PrepareToReplace(const struct stat& input) {
  if (held_size_ != 0) FlushHeld();
  ReleaseUnused();
  // The owner first: a change of owner clears the set-user and group bits.
  if (::fchown(fd_, input.st_uid, input.st_gid) != 0 || ::fchmod(fd_, input.st_mode & 07777) != 0 ||
      ::fsync(fd_) != 0) {
    Raise(errno);
  }
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_APPEND) != 0) Raise(errno);
  appending_ = true;
}

// One write for all the lines, so that they come between the lines that
// others append, never among their bytes; the file is left as it is on a
// failure, since what follows may be theirs.
void OutputFile::Append(const OutputBytes& lines) {
  std::size_t written = 0;
  while (written < lines.size()) {
    const ssize_t got = ::write(fd_, lines.data() + written, lines.size() - written);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) Raise(got < 0 ? errno : ENOSPC);
    written += static_cast<std::size_t>(got);
  }
}

bool OutputFile::Write(const OutputBytes& lines, std::int64_t first_input_line) {
  if (appending_) {
    Append(lines);
    return true;
  }
  if (regular_) {
    WriteAligned(lines, first_input_line);
    return true;
  }
  if (dropping_) return true;
  const std::string_view rest = std::string_view(lines.data(), lines.size()).substr(resume_at_);
  const GraceWrite outcome = WriteWithGrace(fd_, rest, stop_, DueCheck::kHandUp);
  if (outcome.end == GraceWrite::End::kCheckDue) {
    resume_at_ += outcome.written;
    return false;
  }
  resume_at_ = 0;
  if (outcome.end == GraceWrite::End::kFailed) Raise(outcome.error_number);
  dropping_ = outcome.end == GraceWrite::End::kGivenUp;
  return true;
}

// Every write but the last starts and ends on a multiple of the write
// piece, so the page cache takes it in large pieces; the bytes past the last
// such multiple are held back for the next write.
void OutputFile::WriteAligned(const OutputBytes& lines, std::int64_t first_input_line) {
  const std::size_t through = (held_size_ + lines.size()) / write_piece_ * write_piece_;
  std::size_t from = 0;
  if (through != 0) {
    from = through - held_size_;
    WriteHeldThenLines(&lines, first_input_line, from);
  }
  Hold(lines, first_input_line, from);
}

void OutputFile::WriteInPiecesOf(std::size_t bytes) {
  if (!regular_ || bytes <= write_piece_) return;
  // Without the room the pieces stay as they are.
  std::unique_ptr<char[]> room(new (std::nothrow) char[bytes]);
  if (!room) return;
  std::memcpy(room.get(), held_.get(), held_size_);
  held_ = std::move(room);
  write_piece_ = bytes;
}

// Holds back the bytes of `lines` from `from` on, with their stretches.
void OutputFile::Hold(const OutputBytes& lines, std::int64_t first_input_line, std::size_t from) {
  const Stretches& stretches = lines.stretches();
  const auto first_held = std::upper_bound(
      stretches.begin(), stretches.end(), from,
      [](std::size_t at, const OutputBytes::Stretch& stretch) { return at < stretch.end; });
  for (auto i = static_cast<std::size_t>(first_held - stretches.begin()); i < stretches.size();
       ++i) {
    const OutputBytes::Stretch& stretch = stretches[i];
    if (held_stretches_.empty()) {
      input_line_before_held_ =
          i == 0 ? last_input_line_passed_ : first_input_line + stretches[i - 1].last_line;
    }
    held_stretches_.push_back({held_size_ + stretch.end - from,
                               first_input_line + stretch.last_line, stretch.lines,
                               stretch.one_line});
  }
  if (!stretches.empty()) last_input_line_passed_ = first_input_line + stretches.back().last_line;
  lines_passed_ += lines.lines();
  if (lines.size() == from) return;
  std::memcpy(held_.get() + held_size_, lines.data() + from, lines.size() - from);
  held_size_ += lines.size() - from;
}

// Writes the held bytes, then the first `size` bytes of `lines`, continuing
// short writes. A full disk and the file-size limit (EFBIG) are failures like
// any other, after the cut back to the last whole line.
void OutputFile::WriteHeldThenLines(const OutputBytes* lines, std::int64_t first_input_line,
                                    std::size_t size) {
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
      CutBack(lines, first_input_line, written);
      Raise(error_number);
    }
    written += static_cast<std::size_t>(got);
  }
  LineEnd end;
  if (size != 0) end = LastLineEndIn(lines->data(), lines->stretches(), size, 0, false);
  if (end.at != 0) {
    last_line_end_ = file_size_ + static_cast<off_t>(held_size_ + end.at);
  } else if ((end = LastLineEndIn(held_.get(), held_stretches_, held_size_, 0, false)).at != 0) {
    last_line_end_ = file_size_ + static_cast<off_t>(end.at);
  }
  file_size_ += static_cast<off_t>(total);
  held_size_ = 0;
  held_stretches_.clear();
}

void OutputFile::FlushHeld() { WriteHeldThenLines(nullptr, 0, 0); }

// The input line of the last line that ended before the held bytes.
std::int64_t OutputFile::InputLineBeforeHeld() const {
  if (held_stretches_.empty()) return last_input_line_passed_;
  const OutputBytes::Stretch& first = held_stretches_.front();
  const std::int64_t ends = LineEndsIn(held_.get(), held_stretches_, 0, first.end);
  return first.lines > ends ? first.last_line - ends : input_line_before_held_;
}

// Keeps the lines of which every byte reached the file (`written` bytes of
// the held bytes and `lines`), and notes how many there are and which input
// line the last came from.
void OutputFile::CutBack(const OutputBytes* lines, std::int64_t first_input_line,
                         std::size_t written) {
  LinesInFile kept;
  off_t end = last_line_end_;
  LineEnd line_end;
  if (lines != nullptr && written > held_size_) {
    line_end = LastLineEndIn(lines->data(), lines->stretches(), written - held_size_,
                             first_input_line, true);
  }
  if (line_end.at != 0) {
    end = file_size_ + static_cast<off_t>(held_size_ + line_end.at);
    kept = {lines_passed_ + LineEndsIn(lines->data(), lines->stretches(), 0, line_end.at),
            line_end.input_line};
  } else if ((line_end = LastLineEndIn(held_.get(), held_stretches_, std::min(written, held_size_),
                                       0, true))
                 .at != 0) {
    end = file_size_ + static_cast<off_t>(line_end.at);
    kept = {lines_passed_ - LineEndsIn(held_.get(), held_stretches_, line_end.at, held_size_),
            line_end.input_line};
  } else {
    kept = {lines_passed_ - LineEndsIn(held_.get(), held_stretches_, 0, held_size_),
            InputLineBeforeHeld()};
  }
  if (end < file_size_ + static_cast<off_t>(written)) {
    // Best effort: the write error is the failure reported.
    [[maybe_unused]] const int ignored = ::ftruncate(fd_, end);
  }
  file_size_ = end;
  lines_after_failure_ = kept;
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
