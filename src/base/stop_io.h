// Opens, reads and writes that may wait for another process (a named pipe, a
// terminal, a pipe on standard output), each waiting only in Stop's wait, so
// that a stop always ends them: an open or a read at once, a write at the end
// of the grace. A descriptor that others may share keeps its flags. Knows
// nothing of the program's files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/stop.h"

namespace tarnsift {

struct Opened {
  int fd = -1;
  int error_number = 0;    // when not opened and not stopped
  bool stopped = false;    // the stop came before the open could be done
  bool check_due = false;  // a check came due first: open again after it
  bool may_wait = false;   // a named pipe, a terminal, another device or a socket
};

// Opens `path` as open(2) would with `flags` (O_CLOEXEC added) and `mode`,
// without ever waiting in the open: a named pipe opened for reading opens at
// once, and one opened for writing is tried again every kWaitSlice until it
// has a reader or a check comes due. A descriptor that may wait is
// non-blocking (the open file is this program's alone), any other blocking.
Opened OpenUnlessStopped(const std::string& path, int flags, mode_t mode, const Stop& stop);

// OpenUnlessStopped for reading, before any check is run: a check that
// comes due only cuts a wait (for a lease being broken) short.
Opened OpenToRead(const std::string& path, const Stop& stop);

// Waits until `fd`, a descriptor that may wait, has input or has ended (a
// named pipe has neither before its first writer): kReady; kStopped when a
// stop ended the wait, kCheckDue when a check came due first.
Stop::Woken AwaitInput(int fd, const Stop& stop);

struct ReadSome {
  std::size_t size = 0;  // 0 at the end of the data
  int error_number = 0;
  bool stopped = false;    // the stop ended the wait: nothing read
  bool check_due = false;  // a check came due in the wait: nothing read
};

// What reads a descriptor, as read(2) does.
using ReadFunction = std::function<ssize_t(int fd, void* buffer, std::size_t size)>;

// One read of up to `size` bytes from a descriptor OpenUnlessStopped gave,
// with `read` in place of read(2) when set; one that may wait is read only
// once AwaitInput says it has input.
ReadSome ReadUnlessStopped(int fd, bool may_wait, char* into, std::size_t size, const Stop& stop,
                           const ReadFunction& read = {});

// A file of this program's own, opened non-blocking for writing, on the
// pipe or device that `fd` (one that others share, such as standard output)
// writes to, so that large writes to it neither wait nor change anything for
// the others; -1 for any other file, or where none can be opened.
int OpenOwnWriter(int fd);

struct GraceWrite {
  enum class End {
    kAll,       // every byte was taken
    kGivenUp,   // the grace ended with bytes left
    kFailed,    // a write failed
    kCheckDue,  // DueCheck::kHandUp: a check came due first, `written` bytes taken
  };
  End end = End::kAll;
  int error_number = 0;  // kFailed: the write's errno, ENOSPC when it took nothing
  std::size_t written = 0;
};

// What a write that waits for its reader does when a check comes due before
// a stop: wait on, or hand the check up with the bytes it took.
enum class DueCheck { kWaitOn, kHandUp };

// Writes every byte, continuing short writes: a reader that takes nothing is
// waited for as long as it takes until a stop, then until the grace ends,
// and the bytes left are given up. A descriptor found blocking is never
// written so that the write could wait, nor left changed for the others who
// may share it: a pipe gets the pieces it has room for, a socket non-blocking
// sends, and any other device is made non-blocking for one write at a time,
// every signal held off meanwhile.
GraceWrite WriteWithGrace(int fd, std::string_view bytes, const Stop& stop,
                          DueCheck due_check = DueCheck::kWaitOn);

// Writes as much of `bytes` as `fd` takes now, never waiting, in the ways
// WriteWithGrace writes: the number of bytes taken (0 when it has no room),
// or -1 with errno set when a write failed before any byte was taken.
ssize_t WriteWhatFits(int fd, std::string_view bytes);

}  // namespace tarnsift
