// Starting a helper thread that no asynchronous signal reaches, so that
// signals always land on the main thread and interrupt its waits. Shared by
// every layer; knows nothing of the program's other parts.
#pragma once

#include <functional>
#include <thread>

namespace tarnsift {

// Starts `body` on a new thread with every asynchronous signal blocked. The
// caller's signal mask is the same afterwards on every path. Throws
// std::system_error when the thread cannot be started.
std::thread StartThreadWithoutSignals(std::function<void()> body);

}  // namespace tarnsift
