/*
 * Builds signal sets and applies them to the calling thread alone; guards can nest if they end in
 * reverse order, as each puts back the mask it found.
 */
#include "base/signal_mask.h"

#include <pthread.h>

namespace tarnsift {

sigset_t SignalSet(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : signals) sigaddset(&set, signal_number);
  return set;
}

sigset_t AllButCrashSignals() {
  sigset_t set;
  sigfillset(&set);
  for (const int crash : kCrashSignals) sigdelset(&set, crash);
  return set;
}

SignalsHeld::SignalsHeld(const sigset_t& held) { pthread_sigmask(SIG_BLOCK, &held, &before_); }

SignalsHeld::~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

}  // namespace tarnsift
