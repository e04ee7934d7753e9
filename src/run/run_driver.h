// The order of one run: command line, configuration, the start display, the
// copy, the summary; and the one failure handler that every failure reaches.
#pragma once

namespace tarnsift::run {

// Exit statuses.
constexpr int kExitDone = 0;      // the copy ran to the end of the input
constexpr int kExitFailure = 1;   // a failure report was shown
constexpr int kExitNoConfig = 2;  // configuration missing or incomplete
constexpr int kExitAborted = 3;   // the A key stopped the copy early

int RunProgram(int argc, char** argv);

}  // namespace tarnsift::run
