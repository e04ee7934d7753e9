#include "support/watchdog.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#ifndef TARNSIFT_TEST_SLOWDOWN
#define TARNSIFT_TEST_SLOWDOWN 1
#endif
#ifndef TARNSIFT_EMULATED
#define TARNSIFT_EMULATED 0
#endif

namespace tarnsift::test_support {
namespace {

using Clock = std::chrono::steady_clock;

// The bounds armed, and the thread that ends the program when one passes.
class Watchdog {
 public:
  // Never destroyed: its thread waits on it until the program ends.
  static Watchdog& Get() {
    static Watchdog* const kWatchdog = new Watchdog;
    return *kWatchdog;
  }

  int Arm(std::chrono::seconds bound, std::string what) {
    // qemu-user fails a process that forks or starts threads beside a
    // second thread; there ctest's own timeout is the bound.
    if (TARNSIFT_EMULATED) return -1;
    const std::lock_guard lock(mutex_);
    if (!started_) Start();
    bounds_.push_back({next_id_, Clock::now() + bound, bound, std::move(what)});
    changed_.notify_one();
    return next_id_++;
  }

  void Disarm(int id) {
    const std::lock_guard lock(mutex_);
    std::erase_if(bounds_, [id](const Bound& bound) { return bound.id == id; });
  }

 private:
  struct Bound {
    int id;
    Clock::time_point deadline;
    std::chrono::seconds seconds;
    std::string what;
  };

  // With every signal blocked, so that none meant for the test's own thread
  // is handled here.
  void Start() {
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    std::thread([this] { Watch(); }).detach();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    started_ = true;
  }

  void Watch() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (bounds_.empty()) {
        changed_.wait(lock);
        continue;
      }
      const auto first =
          std::min_element(bounds_.begin(), bounds_.end(),
                           [](const Bound& a, const Bound& b) { return a.deadline < b.deadline; });
      if (Clock::now() >= first->deadline) Fail(*first);
      const Clock::time_point deadline = first->deadline;
      changed_.wait_until(lock, deadline);
    }
  }

  // The test cannot be interrupted where it waits: the program ends.
  [[noreturn]] static void Fail(const Bound& bound) {
    const ::testing::TestInfo* const test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = test != nullptr
                                 ? std::string(test->test_suite_name()) + "." + test->name()
                                 : std::string("the test program");
    std::fprintf(stderr, "\nwatchdog: %s failed: waited more than %lld s for %s\n", name.c_str(),
                 static_cast<long long>(bound.seconds.count()), bound.what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Bound> bounds_;
  int next_id_ = 0;
  bool started_ = false;
};

// Arms kTestBound for every test.
class BoundEveryTest : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& /*test*/) override {
    id_ = Watchdog::Get().Arm(Scaled(kTestBound), "the test to end");
  }
  void OnTestEnd(const ::testing::TestInfo& /*test*/) override { Watchdog::Get().Disarm(id_); }

  int id_ = -1;
};

[[maybe_unused]] const bool kEveryTestBound = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new BoundEveryTest);
  return true;
}();

}  // namespace

std::chrono::seconds Scaled(std::chrono::seconds bound) { return bound * TARNSIFT_TEST_SLOWDOWN; }

WaitBound::WaitBound(std::chrono::seconds bound, std::string what)
    : id_(Watchdog::Get().Arm(Scaled(bound), std::move(what))) {}

WaitBound::~WaitBound() { Watchdog::Get().Disarm(id_); }

}  // namespace tarnsift::test_support
