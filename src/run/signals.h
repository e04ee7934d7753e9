// The signals that end a run from outside: every signal whose default action
// would end the process, apart from the crash signals the terminal guard
// handles. Their handler only records the signal and asks the copy loop for a
// check, so the run stops at a line boundary with its files closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

namespace tarnsift::run {

// Set whenever the copy loop should look up from its work: a frame is due,
// a key may be waiting, or a signal arrived.
extern std::atomic<bool> g_check_wanted;
// The first stop signal received, or 0.
extern std::atomic<int> g_stop_signal;
// When that signal came, in nanoseconds of the steady clock; the grace that
// every output still gets counts from here.
extern std::atomic<std::int64_t> g_stop_time_ns;

// Installs the recording handlers (without SA_RESTART, so a blocking wait is
// interrupted) on every stop signal the parent did not set to be ignored.
// Ignores SIGPIPE, since a broken standard output is not a failure of the
// copy, and SIGXFSZ, so that the file-size limit fails a write with EFBIG
// like a full disk instead of killing the run mid-line.
void InstallStopSignalHandlers();

// Gives standard input, output and error a descriptor on /dev/null when they
// are closed, so no file the program opens can take their numbers.
void EnsureStandardDescriptors();

// A stop signal's name as the shell's `kill -l` spells it, with the SIG
// prefix: "SIGTERM", "SIGRTMIN+3".
std::string StopSignalName(int signal_number);

// The stop signals but the real-time ones, every one of which is a stop
// signal too.
std::span<const int> StopSignals();

}  // namespace tarnsift::run
