// Which of the shell's standard streams the output file is, if either:
// decided once, from the output path, before the run starts, and followed by
// the filter (which descriptor it writes) and the console (where its screen
// and report lines may go), which never meet.
#pragma once

namespace tarnsift {

enum class OutputStream {
  // A file of its own.
  kNone,
  // Standard output's file, or its terminal as /dev/tty: the lines go to the
  // file the shell opened there, at its offset and never emptied, and
  // nothing else goes there; no screen is shown and no key read.
  kStandardOutput,
  // Standard error's file, and not standard output's: it gets the output's
  // lines and no report line.
  kStandardError,
};

}  // namespace tarnsift
