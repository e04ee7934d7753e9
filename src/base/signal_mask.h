// The crash signals and the guard that holds signals off for a while, shared
// by the thread start, the writes that go through the stop and the terminal
// guard. Knows nothing of what the handlers do.
#pragma once

#include <signal.h>

#include <array>
#include <initializer_list>

namespace tarnsift {

// The signals of a crash: a fault the thread caused (a trap instruction is
// SIGTRAP on some processors) and abort(). They are never held off, so that
// their handler can put the terminal back on whichever thread crashed: the
// kernel forces a fault raised while it is blocked to its default action.
inline constexpr std::array<int, 6> kCrashSignals = {SIGSEGV, SIGBUS,  SIGILL,
                                                     SIGFPE,  SIGABRT, SIGTRAP};

// The set of `signals`.
sigset_t SignalSet(std::initializer_list<int> signals);
// Every signal but the crash signals.
sigset_t AllButCrashSignals();

// Blocks `held` on this thread for its lifetime, then puts the thread's mask
// back as it was.
class SignalsHeld {
 public:
  explicit SignalsHeld(const sigset_t& held);
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t before_{};
};

}  // namespace tarnsift
