#include "base/thread_start.h"

#include "base/signal_mask.h"

namespace tarnsift {

// The new thread inherits the mask held here; the caller's own comes back
// when the guard ends, also when the thread cannot be started. A crash in
// the thread still reaches the crash handler.
std::thread StartThreadWithoutSignals(std::function<void()> body) {
  const SignalsHeld held(AllButCrashSignals());
  return std::thread(std::move(body));
}

}  // namespace tarnsift
