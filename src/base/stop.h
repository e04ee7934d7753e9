// A stop of the run asked for from outside (a signal): which signal, when it
// came and the grace every output still gets after it; the request that the
// copy loop look up from its work; and the one wait that a stop always ends
// and a due check cuts short, which every read, write, open and key wait
// without an end of its own goes through. Knows nothing of the program's
// files or screen.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/clock.h"

namespace tarnsift {

// How long an output that takes nothing is still waited for after a stop.
constexpr std::chrono::milliseconds kStopGrace{2000};
// How often a wait that has something else to look at (the keys, the
// screen) wakes up for it.
constexpr std::chrono::milliseconds kWaitSlice{20};

class Stop {
 public:
  // `grace`: how long outputs are still waited for after the stop.
  explicit Stop(std::chrono::milliseconds grace = kStopGrace);
  ~Stop();
  Stop(const Stop&) = delete;
  Stop& operator=(const Stop&) = delete;

  // A stop that never comes, for work that no signal may end.
  static const Stop& Never();

  // Record and AskForCheck are safe in a signal handler and on any thread.
  // Records a stop asked for by `signal_number`; the first one counts, with
  // the time it came. Asks for a check and ends every wait, also one that is
  // about to begin.
  void Record(int signal_number);
  // Asks the copy loop to look up from its work: a frame is due, a key may
  // be waiting.
  void AskForCheck();

  bool check_wanted() const { return check_wanted_.load(std::memory_order_relaxed); }
  void ClearCheck() { check_wanted_.store(false, std::memory_order_relaxed); }
  // The signal that asked for the stop; 0 before one.
  int signal() const { return signal_.load(); }
  bool stopped() const { return signal() != 0; }
  // When outputs are given up: `grace` after the signal came; none before.
  std::optional<Clock::time_point> GraceEnd() const;

  enum class Woken {
    kReady,     // the descriptor has one of the events
    kQuiet,     // the timeout passed, or another signal came
    kCheckDue,  // Wait: as kQuiet, with a check wanted
    kStopped,   // Wait: the run is stopped; WaitInGrace: the grace is over
  };
  // Waits until `fd` (-1: none) has one of `events`, until `timeout` passes
  // or a signal interrupts (the frame timer's among them), or until a stop:
  // at once when one came before the call, so that none is missed between a
  // look at the stop and the wait. A wait cut short with a check wanted
  // says so, for the caller to hand up to the copy loop.
  Woken Wait(int fd, short events,
             std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;
  // Waits for an output: as Wait until a stop, then on until the grace ends.
  Woken WaitInGrace(int fd, short events) const;

 private:
  Woken Poll(int fd, short events, int timeout_ms, bool wake_at_stop) const;

  std::chrono::nanoseconds grace_;
  std::atomic<int> signal_{0};
  std::atomic<std::int64_t> signal_time_ns_{0};  // steady clock
  std::atomic<bool> check_wanted_{false};
  // A byte is written at the stop and never read, so the read end stays
  // readable for every wait from then on.
  int wake_read_ = -1;
  int wake_write_ = -1;
};

}  // namespace tarnsift
