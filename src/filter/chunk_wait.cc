#include "filter/chunk_wait.h"

namespace tarnsift::filter {

namespace {

// How long a waiting thread looks on before it sleeps: about one read of a
// chunk.
constexpr std::chrono::microseconds kLookOn{50};
// Looks between two readings of the clock.
constexpr int kLooksPerClockRead = 64;

// Tells the processor that this thread spins, so that it yields to its twin.
inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void ChunkWait::SharedBy(int threads) { look_on_ = threads <= 2 ? kLookOn : decltype(kLookOn){0}; }

bool ChunkWait::LookOn(std::unique_lock<std::mutex>& lock,
                       std::chrono::steady_clock::time_point until) {
  const unsigned seen = changes_.load(std::memory_order_relaxed);
  lock.unlock();
  bool changed = false;
  while (!changed && std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < kLooksPerClockRead && !changed; ++i) {
      SpinPause();
      changed = changes_.load(std::memory_order_acquire) != seen;
    }
  }
  lock.lock();
  return changed;
}

}  // namespace tarnsift::filter
