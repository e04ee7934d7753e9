// The signals that end a run from outside: every signal whose default action
// would end the process, apart from the crash signals the terminal guard
// handles. Their handler only records the signal in the run's stop, which
// wakes every wait, so the run stops at a line boundary with its files closed.
#pragma once

#include <span>
#include <string>

#include "base/stop.h"

namespace tarnsift::run {

// The run's one stop, into which the handlers record; made at the first
// call, which comes after EnsureStandardDescriptors.
Stop& RunStop();

// Installs the recording handlers (without SA_RESTART, so that a wait is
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
