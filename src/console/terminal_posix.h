// The terminal as the host provides it: the one place that uses termios and
// the terminal's ioctls. It owns the program's terminal mode, the guard that
// always puts the terminal back (with the handlers of the signals that
// concern the terminal) and the frame timer; it knows nothing of the screen
// model or of keys. The stop signals' handlers are run/signals' own, and the
// waits of the copy base/stop_io's.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/stop.h"
#include "console/frame_output.h"

namespace tarnsift::console {

constexpr int kStandardInput = 0;   // the keyboard, when it is a terminal
constexpr int kStandardOutput = 1;  // the screen, when it is a terminal

// True when the descriptor is a terminal.
bool IsTerminal(int fd);

// The terminal's size; 0 where it is not known.
struct TerminalSize {
  int rows = 0;
  int columns = 0;
};
TerminalSize TerminalSizeOf(int fd);

// Writes every byte as WriteWithGrace does, the waits ended by `stop` (none:
// nothing ends them); false on an error, and when the grace ended with bytes
// left (they are dropped).
bool WriteAll(int fd, std::string_view bytes, const Stop* stop = nullptr);

// The bytes the terminal holds now (up to 32 KiB), never waiting, whatever
// mode the terminal is in.
std::string ReadAvailable(int fd);

// True when the descriptor is this process's controlling terminal, the one
// /dev/tty names.
bool IsControllingTerminal(int fd);

// The terminal the keys come from, opened for reads that never wait, when
// standard output is this process's controlling terminal: standard input's
// terminal (standard input itself when it cannot be opened again), else the
// controlling terminal; -1 otherwise. The caller closes it unless it is 0.
int OpenKeyboard();

// True when this process is in the terminal's foreground process group, or
// the terminal is not its controlling terminal (no job control then).
bool InForeground(int fd);

// Drops the keys typed but not yet read.
void DiscardTypedAhead(int fd);
// Discards what has been written to the terminal on `fd` but not yet sent.
void DiscardUnsentOutput(int fd);

// What a wait for input found: bytes to read, nothing yet, or a hang-up.
enum class InputState { kReadable, kQuiet, kClosed };
// Waits up to `timeout_ms` for input; kQuiet also when a signal interrupts.
InputState WaitForInput(int fd, int timeout_ms);

// The terminal guard. While this process is in the terminal's foreground it
// takes the terminal: the keys in the program's mode, the cursor hidden. It
// puts the terminal back in Restore(), in its destructor, at exit and on a
// crash signal, the cursor first at the prompt's place after a suspend or a
// crash. A job in the background leaves the terminal's settings
// alone, reads no key and draws nothing, and SIGTTIN and SIGTTOU never stop
// it. A suspend (SIGTSTP) puts the terminal back while the job is stopped,
// unless the parent set it to be ignored. Resuming after any stop sets the
// program's mode again, and so does the next frame after another program set
// its own; both ask for a whole redraw, as a resize does. One guard at a
// time.
class TerminalGuard {
 public:
  // Whether standard output is a terminal that frames are drawn on.
  enum class Screen { kNotDrawn, kDrawn };

  // `keyboard_fd`: the terminal the keys come from (-1: none). A drawn
  // `screen` is written through `output` (to standard output's terminal):
  // the cursor is hidden and shown as the frames are drawn, when the
  // terminal takes it without waiting, and shown again at the end within
  // the grace. A check is asked of `stop` when a redraw is wanted; the
  // signal handlers and the exit hook write to standard output.
  TerminalGuard(int keyboard_fd, Screen screen, FrameOutput* output, Stop* stop);
  ~TerminalGuard();
  TerminalGuard(const TerminalGuard&) = delete;
  TerminalGuard& operator=(const TerminalGuard&) = delete;

  // Takes the terminal when this process has come to the foreground (a
  // redraw is then asked for), and leaves it when it has gone to the
  // background; hides the cursor again after a suspend, and sets the
  // program's mode again (a redraw asked for) when another program changed
  // it. Cheap when nothing changed: two ioctls.
  void FollowForeground();
  // Puts back the saved settings, the colours and the cursor; idempotent.
  void Restore();
  // True while the keys' terminal is in the program's mode (reads never wait).
  bool KeyboardInProgramMode() const;
  // True while frames are to be drawn: the screen is a terminal held in the
  // foreground.
  bool Drawing() const;
  // True once after the terminal was taken or resized or the program resumed.
  bool TakeRedraw();
  // Where a suspend or a crash puts the cursor before it gives the terminal
  // back, as a normal end would: column 1 of `row`, after a line feed there
  // when `scroll`; row 0 leaves it where it stands.
  void SetPromptPlace(int row, bool scroll);
};

// Asks `stop` for a check at every interval from a timer signal (SIGURG, whose
// default action is to ignore it) on the main thread, so that pacing the
// frames needs no thread of its own. Restarting its handler keeps the run's
// reads and writes from failing with EINTR; waits in poll wake up, which
// only lets them look at the flag. One timer at a time.
class FrameTimer {
 public:
  FrameTimer(Stop* stop, std::chrono::milliseconds interval);
  ~FrameTimer();
  FrameTimer(const FrameTimer&) = delete;
  FrameTimer& operator=(const FrameTimer&) = delete;

  // False when the host gave no timer: nothing then asks for checks.
  bool running() const { return running_; }

 private:
  bool running_ = false;
};

}  // namespace tarnsift::console
