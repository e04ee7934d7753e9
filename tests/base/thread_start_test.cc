#include "base/thread_start.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <csignal>

namespace tarnsift {
namespace {

bool Blocked(int signal_number) {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, signal_number) == 1;
}

// Stop signals and the frame timer's tick must land on the starting thread,
// whose own mask is the same afterwards; a fault still reaches its handler.
TEST(StartThreadWithoutSignals, BlocksAsynchronousSignalsInTheNewThreadOnly) {
  bool term = false;
  bool tick = false;
  bool fault = true;
  StartThreadWithoutSignals([&] {
    term = Blocked(SIGTERM);
    tick = Blocked(SIGURG);
    fault = Blocked(SIGSEGV);
  }).join();
  EXPECT_TRUE(term);
  EXPECT_TRUE(tick);
  EXPECT_FALSE(fault);
  EXPECT_FALSE(Blocked(SIGTERM));
  EXPECT_FALSE(Blocked(SIGURG));
}

}  // namespace
}  // namespace tarnsift
