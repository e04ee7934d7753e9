// The program's one clock for waits, deadlines and frame pacing: monotonic,
// so that a change of the wall clock neither stretches nor cuts a wait.
#pragma once

#include <chrono>

namespace tarnsift {

using Clock = std::chrono::steady_clock;

}  // namespace tarnsift
