// The lock that the workers and the main thread share, and their wait for
// each other's changes. While no more than two threads share it, each with
// a processor of its own, a thread that waits looks on for a short while
// before it sleeps: most waits then last one read or one decision on the
// other processor, and waking a sleeping thread costs more than that. More
// threads looking on fight for the lock at every change, so with more every
// wait sleeps at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarnsift::filter {

class ChunkWait {
 public:
  // `threads`: how many threads share the wait.
  void SharedBy(int threads);

  std::mutex& mutex() { return mutex_; }
  // Under the lock, after every change that a waiter may wait for.
  void Changed() {
    changes_.store(changes_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  // With `lock` held on mutex(): waits on `condition` until `ready` (true),
  // or until `deadline` (false), first looking on for changes without
  // sleeping, then asleep.
  template <typename Ready>
  bool Await(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
             const Ready& ready, std::chrono::steady_clock::time_point deadline);

 private:
  // Looks on until a change or `until`; true when something changed.
  bool LookOn(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point until);

  std::mutex mutex_;
  std::atomic<unsigned> changes_{0};  // counts Changed(), for a waiter looking on
  std::chrono::microseconds look_on_{0};
};

template <typename Ready>
bool ChunkWait::Await(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                      const Ready& ready, std::chrono::steady_clock::time_point deadline) {
  if (ready()) return true;
  if (look_on_.count() != 0) {
    const auto look_until = std::min(deadline, std::chrono::steady_clock::now() + look_on_);
    while (LookOn(lock, look_until)) {
      if (ready()) return true;
    }
    if (ready()) return true;
  }
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    condition.wait(lock, ready);
    return true;
  }
  return condition.wait_until(lock, deadline, ready);
}

}  // namespace tarnsift::filter
