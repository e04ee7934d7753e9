/*
 * Lets a signal cut waits on descriptors short. Record, written to run in a signal handler, keeps
 * the first signal and its time in atomics and writes a byte to a pipe, which Poll watches beside
 * the caller's descriptor. The byte is not read back here, so the pipe stays readable after a
 * stop. Wait gives up at the stop, WaitInGrace only when the grace after it has run out.
 */
#include "base/stop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>

namespace tarnsift {

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
                  std::atomic<std::int64_t>::is_always_lock_free,
              "a signal handler may only touch lock-free atomics");

namespace {

// Without a wake pipe (no descriptor was left), waits look at the stop this often.
constexpr int kUnwokenSliceMs = 10;

// A negative timeout becomes 0, since poll would take it as no limit.
int TimeoutMs(std::chrono::milliseconds timeout) {
  return static_cast<int>(std::clamp<long long>(timeout.count(), 0, INT_MAX));
}

}  // namespace

Stop::Stop(std::chrono::milliseconds grace) : grace_(grace) {
  int ends[2];
  // Non-blocking, so that a full pipe cannot hang the handler in Record.
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0) {
    wake_read_ = ends[0];
    wake_write_ = ends[1];
  }
}

Stop::~Stop() {
  if (wake_read_ >= 0) ::close(wake_read_);
  if (wake_write_ >= 0) ::close(wake_write_);
}

const Stop& Stop::Never() {
  static const Stop kNever;
  return kNever;
}

void Stop::Record(int signal_number) {
  // The handler may interrupt code that is about to read errno.
  const int saved_errno = errno;
  if (signal_.load() == 0) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);  // the steady clock's own
    std::int64_t none = 0;
    // Stored before the signal number, so whoever sees the number finds a time. Only the first
    // exchange succeeds, so a second signal does not lengthen the grace.
    signal_time_ns_.compare_exchange_strong(none, now.tv_sec * 1'000'000'000LL + now.tv_nsec);
  }
  int none = 0;
  signal_.compare_exchange_strong(none, signal_number);
  check_wanted_.store(true);
  if (wake_write_ >= 0) {
    const char byte = 0;
    // A full pipe is readable already.
    [[maybe_unused]] const ssize_t ignored = ::write(wake_write_, &byte, 1);
  }
  errno = saved_errno;
}

void Stop::AskForCheck() { check_wanted_.store(true); }

std::optional<Clock::time_point> Stop::GraceEnd() const {
  if (!stopped()) return std::nullopt;
  return Clock::time_point(std::chrono::nanoseconds(signal_time_ns_.load())) +
         std::chrono::duration_cast<Clock::duration>(grace_);
}

Stop::Woken Stop::Poll(int fd, short events, int timeout_ms, bool wake_at_stop) const {
  if (wake_at_stop && wake_read_ < 0) {
    // No limit or 500 ms becomes 10 ms, and 3 ms stays, so kQuiet can come before the caller's
    // timeout is up.
    timeout_ms = timeout_ms < 0 ? kUnwokenSliceMs : std::min(timeout_ms, kUnwokenSliceMs);
  }
  // A negative descriptor is left out by poll.
  pollfd watched[2] = {{fd, events, 0}, {wake_at_stop ? wake_read_ : -1, POLLIN, 0}};
  const int ready = ::poll(watched, 2, timeout_ms);
  // A poll that fails lets the read or write that follows tell why.
  if (ready < 0 && errno != EINTR) return Woken::kReady;
  // A readable pipe wins over a ready descriptor. The second test serves a poll that a signal
  // interrupted or that had no pipe to watch.
  if (wake_at_stop && (watched[1].revents != 0 || (ready <= 0 && stopped()))) {
    return Woken::kStopped;
  }
  return ready > 0 ? Woken::kReady : Woken::kQuiet;
}

Stop::Woken Stop::Wait(int fd, short events,
                       std::optional<std::chrono::milliseconds> timeout) const {
  if (stopped()) return Woken::kStopped;
  const Woken woken = Poll(fd, events, timeout ? TimeoutMs(*timeout) : -1, true);
  // AskForCheck writes nothing to the pipe, so a wait under way notices it only once poll times
  // out or is interrupted.
  return woken == Woken::kQuiet && check_wanted() ? Woken::kCheckDue : woken;
}

Stop::Woken Stop::WaitInGrace(int fd, short events) const {
  for (;;) {
    const std::optional<Clock::time_point> end = GraceEnd();
    if (!end) {
      const Woken woken = Poll(fd, events, -1, true);
      if (woken != Woken::kStopped) return woken;
      continue;  // now bounded by the grace
    }
    // Rounded up, so that 0.4 ms left waits 1 ms instead of counting as over.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*end - Clock::now());
    if (left.count() <= 0) return Woken::kStopped;
    // The pipe is left out, as its unread byte would end each poll at once. An interrupted poll
    // goes round again with the time left.
    if (Poll(fd, events, TimeoutMs(left), false) == Woken::kReady) return Woken::kReady;
  }
}

}  // namespace tarnsift
