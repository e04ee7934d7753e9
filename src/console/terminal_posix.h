// The terminal as the host provides it: the only place that uses termios,
// ioctl, poll, timers and signal handlers. It owns the program's terminal
// mode, the guard that always puts the terminal back and the frame timer; it
// knows nothing of the screen model or of keys.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/stop.h"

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

// The bytes the terminal holds now, without waiting (in the program's mode).
std::string ReadAvailable(int fd);

// The controlling terminal (/dev/tty) opened for the keys when it is the
// terminal on standard output and this process is in its foreground, so that
// taking it over cannot stop the run; -1 otherwise. The caller closes it.
int OpenKeyboardOfScreen();

// Drops the keys typed but not yet read.
void DiscardTypedAhead(int fd);

// What a wait for input found: bytes to read, nothing yet, or a hang-up.
enum class InputState { kReadable, kQuiet, kClosed };
// Waits up to `timeout_ms` for input; kQuiet also when a signal interrupts.
InputState WaitForInput(int fd, int timeout_ms);

// The terminal guard: enters the program's mode and puts the terminal back in
// Restore(), in its destructor, at exit and on a crash signal. A suspend
// (SIGTSTP) restores the terminal while stopped, unless the parent set it to
// be ignored; resuming and resizing ask for a whole redraw. One guard at a
// time.
class TerminalGuard {
 public:
  // `keyboard_fd`: the terminal the keys come from, put in the program's mode
  // (-1: none); `screen`: standard output is a terminal whose cursor is
  // hidden. A check is asked of `stop` when a redraw is wanted, and the
  // guard's writes to the screen wait no longer than its grace.
  TerminalGuard(int keyboard_fd, bool screen, Stop* stop);
  ~TerminalGuard();
  TerminalGuard(const TerminalGuard&) = delete;
  TerminalGuard& operator=(const TerminalGuard&) = delete;

  // Puts back the saved settings, the colours and the cursor; idempotent.
  void Restore();
  // True while standard input is in the program's mode (reads never wait).
  bool KeyboardInProgramMode() const;
  // True once after the terminal was resized or the program resumed.
  bool TakeRedraw();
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
