#include "base/thread_start.h"

#include <pthread.h>

#include "base/signal_mask.h"

namespace tarnsift {

// The new thread inherits the mask held here; the caller's own comes back
// when the guard ends, also when the thread cannot be started. A crash in
// the thread still reaches the crash handler, also when the program was
// started with one blocked.
std::thread StartThreadWithoutSignals(std::function<void()> body) {
  const SignalsHeld held(AllButCrashSignals());
  sigset_t crash;
  sigemptyset(&crash);
  for (const int signal_number : kCrashSignals) sigaddset(&crash, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &crash, nullptr);
  return std::thread(std::move(body));
}

}  // namespace tarnsift
