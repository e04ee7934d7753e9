#include "base/stop_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/signal_mask.h"

namespace tarnsift {

namespace {

bool MayWait(mode_t mode) { return !S_ISREG(mode) && !S_ISBLK(mode) && !S_ISDIR(mode); }

bool IsNamedPipe(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// A file that never waits is blocking again, as any other program would find it.
Opened BlockingUnlessItMayWait(int fd, int flags) {
  Opened opened;
  opened.fd = fd;
  struct stat st {};
  opened.may_wait = ::fstat(fd, &st) == 0 && MayWait(st.st_mode);
  const int now = ::fcntl(fd, F_GETFL);
  if (!opened.may_wait && (flags & O_NONBLOCK) == 0 && now >= 0) {
    ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
  }
  return opened;
}

// How a descriptor found blocking is written without waiting.
enum class Sink {
  kAsItIs,  // already non-blocking, or a file on disk, which waits for no reader
  kPipe,
  kSocket,
  kDevice,  // a terminal or another character device
};

Sink SinkOf(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  struct stat st {};
  if (flags < 0 || (flags & O_NONBLOCK) != 0 || ::fstat(fd, &st) != 0) return Sink::kAsItIs;
  if (S_ISFIFO(st.st_mode)) return Sink::kPipe;
  if (S_ISSOCK(st.st_mode)) return Sink::kSocket;
  if (S_ISCHR(st.st_mode)) return Sink::kDevice;
  return Sink::kAsItIs;
}

// One write that does not wait: -1 with EAGAIN when there is no room.
ssize_t WriteWithoutWaiting(int fd, Sink sink, std::string_view bytes) {
  switch (sink) {
    case Sink::kAsItIs: return ::write(fd, bytes.data(), bytes.size());
    case Sink::kSocket: return ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    case Sink::kPipe: {
      // Once a pipe shows POLLOUT, it takes PIPE_BUF bytes without waiting.
      pollfd watched{fd, POLLOUT, 0};
      if (::poll(&watched, 1, 0) == 0) {
        errno = EAGAIN;
        return -1;
      }
      return ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
    }
    case Sink::kDevice: {
      // No handler (a suspend above all) may run while the shared flag is changed.
      const SignalsHeld held(AllButCrashSignals());
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
      const ssize_t written = ::write(fd, bytes.data(), bytes.size());
      const int error_number = errno;
      ::fcntl(fd, F_SETFL, flags);
      errno = error_number;
      return written;
    }
  }
  return -1;
}

// Writes on from `written` for as long as `fd` takes bytes without waiting:
// 0 once every byte is out or it has no room now, -1 when a write took
// nothing, otherwise the errno of the write that failed.
int WriteWhileThereIsRoom(int fd, Sink sink, std::string_view bytes, std::size_t& written) {
  while (written < bytes.size()) {
    const ssize_t got = WriteWithoutWaiting(fd, sink, bytes.substr(written));
    if (got > 0) {
      written += static_cast<std::size_t>(got);
    } else if (got == 0) {
      return -1;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return 0;
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

}  // namespace

// O_NONBLOCK makes the open of a named pipe return at once: for reading
// before any writer came, for writing with ENXIO while it has no reader.
// EAGAIN is a lease that another program holds on the file, being broken.
Opened OpenUnlessStopped(const std::string& path, int flags, mode_t mode, const Stop& stop) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd >= 0) return BlockingUnlessItMayWait(fd, flags);
    const int error_number = errno;
    const bool no_reader_yet =
        error_number == ENXIO && (flags & O_ACCMODE) != O_RDONLY && IsNamedPipe(path);
    if (error_number != EINTR && error_number != EAGAIN && !no_reader_yet) {
      Opened failed;
      failed.error_number = error_number;
      return failed;
    }
    const Stop::Woken woken = stop.Wait(-1, 0, kWaitSlice);
    if (woken == Stop::Woken::kStopped || woken == Stop::Woken::kCheckDue) {
      Opened not_yet;
      not_yet.stopped = woken == Stop::Woken::kStopped;
      not_yet.check_due = !not_yet.stopped;
      return not_yet;
    }
  }
}

Opened OpenToRead(const std::string& path, const Stop& stop) {
  Opened opened;
  do {
    opened = OpenUnlessStopped(path, O_RDONLY, 0, stop);
  } while (opened.check_due);
  return opened;
}

Stop::Woken AwaitInput(int fd, const Stop& stop) {
  for (;;) {
    const Stop::Woken woken = stop.Wait(fd, POLLIN, kWaitSlice);
    if (woken != Stop::Woken::kQuiet) return woken;
  }
}

ReadSome ReadUnlessStopped(int fd, bool may_wait, char* into, std::size_t size, const Stop& stop,
                           const ReadFunction& read) {
  ReadSome result;
  for (;;) {
    const Stop::Woken woken = may_wait ? AwaitInput(fd, stop) : Stop::Woken::kReady;
    if (woken != Stop::Woken::kReady) {
      result.stopped = woken == Stop::Woken::kStopped;
      result.check_due = !result.stopped;
      return result;
    }
    const ssize_t got = read ? read(fd, into, size) : ::read(fd, into, size);
    if (got >= 0) {
      result.size = static_cast<std::size_t>(got);
      return result;
    }
    if (errno == EINTR || (may_wait && errno == EAGAIN)) continue;
    result.error_number = errno;
    return result;
  }
}

int OpenOwnWriter(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) return -1;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// Once the grace is over, bytes still go out while the reader has room for
// them, and the first write that would wait gives the rest up.
GraceWrite WriteWithGrace(int fd, std::string_view bytes, const Stop& stop, DueCheck due_check) {
  const Sink sink = bytes.empty() ? Sink::kAsItIs : SinkOf(fd);
  std::size_t written = 0;
  for (;;) {
    const int failure = WriteWhileThereIsRoom(fd, sink, bytes, written);
    if (failure != 0) return {GraceWrite::End::kFailed, failure < 0 ? ENOSPC : failure, written};
    if (written == bytes.size()) return {GraceWrite::End::kAll, 0, written};
    if (due_check == DueCheck::kHandUp && !stop.stopped()) {
      const Stop::Woken woken = stop.Wait(fd, POLLOUT, kWaitSlice);
      if (woken == Stop::Woken::kCheckDue) return {GraceWrite::End::kCheckDue, 0, written};
      if (woken != Stop::Woken::kStopped) continue;
    }
    if (stop.WaitInGrace(fd, POLLOUT) == Stop::Woken::kStopped) {
      return {GraceWrite::End::kGivenUp, 0, written};
    }
  }
}

ssize_t WriteWhatFits(int fd, std::string_view bytes) {
  const Sink sink = bytes.empty() ? Sink::kAsItIs : SinkOf(fd);
  std::size_t taken = 0;
  const int failure = WriteWhileThereIsRoom(fd, sink, bytes, taken);
  // An error after some bytes is met again by the next write.
  if (failure <= 0 || taken > 0) return static_cast<ssize_t>(taken);
  errno = failure;
  return -1;
}

}  // namespace tarnsift
