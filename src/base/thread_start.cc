#include "base/thread_start.h"

#include <pthread.h>

#include <csignal>

namespace tarnsift {

namespace {

// Puts the mask in place for its lifetime, then gives the old one back,
// also when the thread cannot be started.
class SignalMaskGuard {
 public:
  explicit SignalMaskGuard(const sigset_t& mask) { pthread_sigmask(SIG_SETMASK, &mask, &old_); }
  ~SignalMaskGuard() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalMaskGuard(const SignalMaskGuard&) = delete;
  SignalMaskGuard& operator=(const SignalMaskGuard&) = delete;

 private:
  sigset_t old_{};
};

}  // namespace

std::thread StartThreadWithoutSignals(std::function<void()> body) {
  // A fault in the thread must still reach the crash handler.
  sigset_t blocked;
  sigfillset(&blocked);
  for (int crash : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigdelset(&blocked, crash);
  const SignalMaskGuard guard(blocked);
  return std::thread(std::move(body));
}

}  // namespace tarnsift
