// A bound on every wait of a test: past it the test program ends, failing,
// with the test's name and what it waited for, so that a fault that makes a
// wait endless costs seconds and names itself instead of running into
// ctest's timeout. Each test is bounded from its start (kTestBound); a
// WaitBound narrows that for a wait that the code under test could make
// endless. Knows nothing of what the tests test.
#pragma once

#include <chrono>
#include <string>

namespace tarnsift::test_support {

// Every test's own bound, far above the longest test's time and far below
// ctest's timeout.
inline constexpr std::chrono::seconds kTestBound{120};

// `bound` scaled for a build whose tests run slower (the sanitizers).
std::chrono::seconds Scaled(std::chrono::seconds bound);

// For its lifetime, ends the test program, failing, once `bound` (scaled)
// has passed while waiting for `what` ("the check to stop the copy in a
// zero fill").
class WaitBound {
 public:
  WaitBound(std::chrono::seconds bound, std::string what);
  ~WaitBound();
  WaitBound(const WaitBound&) = delete;
  WaitBound& operator=(const WaitBound&) = delete;

 private:
  int id_;
};

}  // namespace tarnsift::test_support
