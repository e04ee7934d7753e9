// The grace a stop signal leaves every output: a pipe or terminal that takes
// nothing more is waited for until two seconds after the signal, then given
// up, so the run still ends. The output file and the screen share it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace tarnsift {

using GraceClock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kStopGrace{2000};

// When writes must give up waiting for their reader; nothing while they may
// wait as long as it takes.
using WriteDeadline = std::function<std::optional<GraceClock::time_point>()>;

// The end of the grace: none until `*stop_signal` is nonzero, then
// kStopGrace after `*stop_time_ns` (when the signal came, in nanoseconds of
// the steady clock), or after the first look that saw the signal when no
// time is recorded. Once known it never moves.
class StopGrace {
 public:
  StopGrace(const std::atomic<int>* stop_signal, const std::atomic<std::int64_t>* stop_time_ns)
      : stop_signal_(stop_signal), stop_time_ns_(stop_time_ns) {}

  std::optional<GraceClock::time_point> Deadline() const;

 private:
  const std::atomic<int>* stop_signal_;
  const std::atomic<std::int64_t>* stop_time_ns_;
  mutable std::optional<GraceClock::time_point> end_;
};

struct GraceWrite {
  enum class End {
    kAll,      // every byte was taken
    kGivenUp,  // the deadline came with bytes left
    kFailed,   // a write failed
  };
  End end = End::kAll;
  int error_number = 0;  // kFailed: the write's errno, ENOSPC when it took nothing
};

// Writes every byte, continuing short writes and EINTR. `deadline` is asked
// before every write: once it gives a time, the writes no longer block, a
// reader that takes nothing more is waited for until then, and the bytes
// left are given up. The descriptor's flags are left as they were found.
GraceWrite WriteWithGrace(int fd, std::string_view bytes, const WriteDeadline& deadline);

}  // namespace tarnsift
