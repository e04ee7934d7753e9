#include "base/stop_grace.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace tarnsift {

namespace {

// Makes writes to a descriptor return at once for its lifetime. The flag
// belongs to an open file that the shell may share, so it is put back.
class NonBlockingWrites {
 public:
  explicit NonBlockingWrites(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {
    if (Changes()) ::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
  }
  ~NonBlockingWrites() {
    if (Changes()) ::fcntl(fd_, F_SETFL, flags_);
  }
  NonBlockingWrites(const NonBlockingWrites&) = delete;
  NonBlockingWrites& operator=(const NonBlockingWrites&) = delete;

 private:
  bool Changes() const { return flags_ >= 0 && (flags_ & O_NONBLOCK) == 0; }

  int fd_;
  int flags_;
};

}  // namespace

std::optional<GraceClock::time_point> StopGrace::Deadline() const {
  if (end_ || stop_signal_ == nullptr || stop_signal_->load() == 0) return end_;
  const std::int64_t since = stop_time_ns_ != nullptr ? stop_time_ns_->load() : 0;
  const GraceClock::time_point from =
      since != 0 ? GraceClock::time_point(std::chrono::nanoseconds(since)) : GraceClock::now();
  end_ = from + kStopGrace;
  return end_;
}

// A stop signal interrupts a write that waits for its reader, with EINTR or
// a short count, so the deadline is asked again before every write. A
// descriptor found non-blocking is waited for in poll() instead of write().
GraceWrite WriteWithGrace(int fd, std::string_view bytes, const WriteDeadline& deadline) {
  std::optional<GraceClock::time_point> until;
  std::optional<NonBlockingWrites> non_blocking;
  while (!bytes.empty()) {
    if (!until && deadline) until = deadline();
    if (until && !non_blocking) non_blocking.emplace(fd);
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int timeout_ms = -1;
      if (until) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - GraceClock::now());
        if (left.count() <= 0) return {GraceWrite::End::kGivenUp};
        timeout_ms = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
      }
      pollfd watched{fd, POLLOUT, 0};
      if (::poll(&watched, 1, timeout_ms) < 0 && errno != EINTR) {
        return {GraceWrite::End::kFailed, errno};
      }
      continue;  // the write tells what the wait found
    }
    if (written <= 0) return {GraceWrite::End::kFailed, written < 0 ? errno : ENOSPC};
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace tarnsift
