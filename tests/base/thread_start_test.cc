#include "base/thread_start.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <csignal>

#include "base/signal_mask.h"

namespace tarnsift {
namespace {

bool Blocked(int signal_number) {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, signal_number) == 1;
}

// Stop signals and the frame timer's tick must land on the starting thread,
// whose own mask is the same afterwards; a crash still reaches its handler.
TEST(StartThreadWithoutSignals, BlocksAsynchronousSignalsInTheNewThreadOnly) {
  bool term = false;
  bool tick = false;
  bool crash_blocked = true;
  StartThreadWithoutSignals([&] {
    term = Blocked(SIGTERM);
    tick = Blocked(SIGURG);
    crash_blocked = std::any_of(kCrashSignals.begin(), kCrashSignals.end(), Blocked);
  }).join();
  EXPECT_TRUE(term);
  EXPECT_TRUE(tick);
  EXPECT_FALSE(crash_blocked);
  EXPECT_FALSE(Blocked(SIGTERM));
  EXPECT_FALSE(Blocked(SIGURG));
}

// A parent may start the program with a crash signal blocked; the thread
// must not inherit that, and the caller keeps its own mask.
TEST(StartThreadWithoutSignals, UnblocksCrashSignalsTheCallerHeld) {
  const SignalsHeld held(SignalSet({SIGSEGV, SIGABRT}));
  bool crash_blocked = true;
  StartThreadWithoutSignals([&] {
    crash_blocked = std::any_of(kCrashSignals.begin(), kCrashSignals.end(), Blocked);
  }).join();
  EXPECT_FALSE(crash_blocked);
  EXPECT_TRUE(Blocked(SIGSEGV));
  EXPECT_TRUE(Blocked(SIGABRT));
}

}  // namespace
}  // namespace tarnsift
