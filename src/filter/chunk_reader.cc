#include "filter/chunk_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/failure.h"
#include "base/stop_io.h"
#include "filter/scan/slack.h"
#include "filter/text_lines.h"

namespace tarnsift::filter {

namespace {

// Carried bytes beyond this are squeezed free of NULs before a read: what
// is left then is at most an undecided line and the start of the next.
constexpr std::size_t kMaxCarried = 2 * (kMaxLineLength + 4);

// What a stop looks through for a line that it would cut off.
constexpr std::size_t kMaxLookedAt = 1 << 20;

// Drops the NUL bytes of [from, to), which the line rules ignore anyway;
// the new end.
char* DropNuls(char* from, char* to) {
  char* out = std::find(from, to, '\0');
  for (char* in = out; in != to; ++in) {
    if (*in != '\0') *out++ = *in;
  }
  return out;
}

}  // namespace

std::size_t ChunkBuffer::CapacityFor(std::size_t read_size) { return read_size + kMaxCarried; }

ChunkBuffer::ChunkBuffer(std::size_t read_size)
    : capacity_(CapacityFor(read_size)), data_(new char[capacity_ + scan::kSearchSlack]) {
  std::memset(data_.get() + capacity_, 0, scan::kSearchSlack);
}

ChunkReader::ChunkReader(const std::string& path, std::size_t read_size, const Stop& stop)
    : path_(path), stop_(stop), read_size_(std::max<std::size_t>(read_size, 1)) {
  const Opened opened = OpenToRead(path, stop_);
  if (opened.stopped) return;
  if (opened.fd < 0) RaiseOpenError(opened.error_number, path_, FailureKind::kInputNotFound);
  fd_ = opened.fd;
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int error_number = S_ISDIR(st.st_mode) ? EISDIR : errno;
    Close();
    RaiseFileError(error_number, path_);
  }
  may_wait_ = opened.may_wait;
  regular_ = S_ISREG(st.st_mode);
}

ChunkReader::~ChunkReader() { Close(); }

void ChunkReader::Close() {
  if (fd_ >= 0) ::close(fd_);  // read-only: a close error loses nothing
  fd_ = -1;
}

Stop::Woken ChunkReader::WaitForInput() {
  return may_wait_ ? AwaitInput(fd_, stop_) : Stop::Woken::kReady;
}

ChunkReader::Got ChunkReader::Next(ChunkBuffer& into, ChunkBytes& chunk) {
  char* const buffer = into.data();
  std::size_t size = carry_size_;
  if (carry_ != buffer && size != 0) std::memmove(buffer, carry_, size);
  const bool after_cr = carry_after_cr_;
  const bool wanted_more = carry_needs_more_;
  bool need_more = wanted_more;
  carry_ = buffer;
  carry_size_ = 0;
  held_ = false;
  const std::size_t carried = size;
  bool at_held_end = false;
  const char* line_end = nullptr;
  bool read_some = false;
  // Nothing is handed out, and the bytes read stay for the next call.
  const auto keep = [&](Got got) {
    carry_size_ = size;
    carry_after_cr_ = after_cr;
    carry_needs_more_ = need_more;
    return got;
  };
  for (;;) {
    line_end = LastLineEnd(buffer, buffer + size, after_cr);
    if (data_ended_ || (line_end != nullptr && !need_more)) break;
    if (size > kMaxCarried) {
      // A zero fill: NUL bytes with no line end, which may go on for ever (a
      // hole, a device).
      size = static_cast<std::size_t>(DropNuls(buffer, buffer + size) - buffer);
      if (read_some) return keep(Got::kPaused);
    }
    line_end = LastLineEnd(buffer, buffer + size, after_cr);
    // An unended line past the length limit fails however it goes on, so
    // nothing after it is read.
    char* const tail = line_end != nullptr ? const_cast<char*>(line_end) : buffer;
    if (buffer + size - tail > static_cast<std::ptrdiff_t>(kMaxLineLength)) {
      size = static_cast<std::size_t>(DropNuls(tail, buffer + size) - buffer);
      const bool skips_lf =
          (line_end != nullptr || after_cr) && tail < buffer + size && *tail == '\n';
      const auto length = static_cast<std::size_t>(buffer + size - tail) - (skips_lf ? 1 : 0);
      if (length > kMaxLineLength) {
        data_ended_ = true;
        break;
      }
    }
    if (const std::optional<Got> waited = ReadMore(buffer, size, into.capacity())) {
      return keep(*waited);
    }
    read_some = true;
    need_more = false;
    if (!end_of_file_) continue;
    if (in_grace_ && GraceGoesOn()) {
      data_ended_ = end_of_file_ = false;
      // The screen and the keys are served while the grace lasts.
      return keep(Got::kPaused);
    }
    if (AwaitsAWriter(buffer, size, after_cr, wanted_more) && WaitedForMore()) {
      data_ended_ = end_of_file_ = false;
    } else if (hold_end_) {
      data_ended_ = end_of_file_ = false;
      at_held_end = true;
      break;
    }
  }
  if (at_held_end) {
    line_end = LastLineEnd(buffer, buffer + size, after_cr);
    // Lines put back for more that nothing has followed are not handed out again.
    if (line_end == nullptr || (wanted_more && size == carried)) {
      keep(Got::kHeld);
      carry_needs_more_ = wanted_more;
      held_ = true;
      return Got::kHeld;
    }
  }
  std::memset(buffer + size, 0, scan::kSearchSlack);
  chunk.begin = buffer;
  chunk.after_cr = after_cr;
  if (data_ended_) {
    chunk.end = carry_ = buffer + size;
    return size == 0 ? Got::kEnd : Got::kLastChunk;
  }
  chunk.end = line_end;
  handed_ = chunk;
  carry_ = line_end;
  carry_size_ = static_cast<std::size_t>(buffer + size - line_end);
  carry_after_cr_ = true;
  carry_needs_more_ = false;
  return Got::kChunk;
}

void ChunkReader::PutBack(const ChunkBytes& undecided, bool need_more) {
  handed_ = {};  // what the caller decided needs no look-ahead from here
  carry_size_ += static_cast<std::size_t>(carry_ - undecided.begin);
  carry_ = undecided.begin;
  carry_after_cr_ = undecided.after_cr;
  carry_needs_more_ = need_more;
}

// One read onto the end of `buffer`; what Next hands out instead when its
// wait was ended. A 1Ah byte ends the data: nothing from it on is kept, and
// nothing more read.
std::optional<ChunkReader::Got> ChunkReader::ReadMore(char* buffer, std::size_t& size,
                                                      std::size_t capacity) {
  const std::size_t room = std::min(read_size_, capacity - size);
  const ReadSome got = ReadUnlessStopped(fd_, may_wait_, buffer + size, room, stop_, read_);
  if (got.stopped) return Got::kStopped;
  if (got.check_due) return Got::kPaused;
  if (got.error_number != 0) ThrowReadError(got.error_number);
  const std::size_t fresh = got.size;
  const std::size_t before = size;
  if (const void* eof = std::memchr(buffer + size, 0x1A, fresh)) {
    size = static_cast<std::size_t>(static_cast<const char*>(eof) - buffer);
    data_ended_ = true;
  } else {
    size += fresh;
  }
  if (fresh == 0) data_ended_ = end_of_file_ = true;
  if (fresh != 0 && in_grace_) last_growth_ = std::chrono::steady_clock::now();
  // The line waited for has ended: the next one may be waited for as long.
  if (waited_.count() != 0 && std::memchr(buffer + before, '\r', size - before) != nullptr) {
    waited_ = {};
  }
  return std::nullopt;
}

// At the end of a file that a writer may still be appending to: the line
// being written there has no CR yet, or the data ends at a line end and the
// last line waits for its look-ahead (put back for more, or the last line of
// the chunk handed out last, when no line was carried).
bool ChunkReader::AwaitsAWriter(const char* buffer, std::size_t size, bool after_cr,
                                bool wanted_more) const {
  if (!regular_) return false;
  const char* const line_end = LastLineEnd(buffer, buffer + size, after_cr);
  bool skip_lf = line_end != nullptr || after_cr;
  if (HoldsALine(line_end != nullptr ? line_end : buffer, buffer + size, skip_lf)) return true;
  if (line_end != nullptr) return wanted_more;
  return look_ahead_test_ && handed_.begin != nullptr && look_ahead_test_(handed_);
}

// Pauses before the next read, up to end_wait_ in all for one line; false
// when the time is up. The time is given again only when a line ends, so a
// file that no one writes to costs one such wait at most.
bool ChunkReader::WaitedForMore() {
  constexpr std::chrono::milliseconds kPause{10};
  if (waited_ >= end_wait_) return false;
  // A signal cuts the pause short, and the read comes sooner; a stop ends it.
  if (stop_.Wait(-1, 0, kPause) == Stop::Woken::kStopped) return false;
  waited_ += kPause;
  return true;
}

void ChunkReader::EndAfterGrace(std::chrono::milliseconds quiet,
                                std::chrono::milliseconds longest) {
  hold_end_ = false;
  in_grace_ = true;
  grace_quiet_ = quiet;
  last_growth_ = std::chrono::steady_clock::now();
  grace_end_ = last_growth_ + longest;
}

// In the grace: pauses before the next read while the file has grown
// within grace_quiet_ and the grace lasts; false when it is over.
bool ChunkReader::GraceGoesOn() {
  constexpr std::chrono::milliseconds kPause{10};
  const auto now = std::chrono::steady_clock::now();
  if (now >= grace_end_ || now - last_growth_ >= grace_quiet_) return false;
  return stop_.Wait(-1, 0, kPause) != Stop::Woken::kStopped;
}

void ChunkReader::CarryInto(ChunkBuffer& into, const ChunkBytes& undecided) {
  char* out = into.data();
  for (const char* p = undecided.begin; p != undecided.end; ++p) {
    if (*p != '\0') *out++ = *p;
  }
  const bool some_undecided = out != into.data();
  for (std::size_t i = 0; i < carry_size_; ++i) {
    if (carry_[i] != '\0') *out++ = carry_[i];
  }
  if (some_undecided) {
    carry_after_cr_ = undecided.after_cr;
    carry_needs_more_ = true;
  }
  carry_ = into.data();
  carry_size_ = static_cast<std::size_t>(out - into.data());
  handed_ = {};
}

bool ChunkReader::NothingLeft() {
  if (may_wait_) return false;
  const char* at = carry_;
  const char* const end = carry_ + carry_size_;
  bool skip_lf = carry_after_cr_;
  if (HoldsALine(at, end, skip_lf)) return false;
  if (data_ended_) return true;
  char peek[4096];
  for (std::size_t looked = 0; looked < kMaxLookedAt;) {
    // A hole reads as zero bytes, which hold no line.
    const off_t position = ::lseek(fd_, 0, SEEK_CUR);
    if (position >= 0 && ::lseek(fd_, position, SEEK_DATA) < 0 && errno == ENXIO) return true;
    const ReadSome got = ReadUnlessStopped(fd_, false, peek, sizeof peek, stop_, read_);
    if (got.size == 0) return true;  // a stop cannot fail the run
    const void* eof = std::memchr(peek, 0x1A, got.size);
    const char* data_end = eof != nullptr ? static_cast<const char*>(eof) : peek + got.size;
    if (HoldsALine(peek, data_end, skip_lf)) return false;
    if (eof != nullptr) return true;
    looked += got.size;
  }
  return false;
}

void ChunkReader::ThrowReadError(int error_number) {
  Close();
  RaiseFileError(error_number, path_);
}

}  // namespace tarnsift::filter
