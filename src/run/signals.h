// The signals that end a run from outside (SIGTERM, SIGHUP, SIGQUIT, SIGINT):
// their handler only records the signal and asks the copy loop for a check,
// so the run stops at a line boundary with its files closed.
#pragma once

#include <atomic>

namespace tarnsift::run {

// Set whenever the copy loop should look up from its work: a frame is due,
// a key may be waiting, or a signal arrived.
extern std::atomic<bool> g_check_wanted;
// The first terminating signal received, or 0.
extern std::atomic<int> g_stop_signal;

// Installs the recording handlers (without SA_RESTART, so a blocking wait is
// interrupted) and ignores SIGPIPE: a broken standard output is not a
// failure of the copy.
void InstallStopSignalHandlers();

// Gives standard input, output and error a descriptor on /dev/null when they
// are closed, so no file the program opens can take their numbers.
void EnsureStandardDescriptors();

}  // namespace tarnsift::run
