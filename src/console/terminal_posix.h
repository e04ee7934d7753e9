// The terminal as the host provides it: the only place that uses termios,
// ioctl, poll and signal handlers. It owns the program's terminal mode and
// the guard that always puts the terminal back; it knows nothing of the
// screen model or of keys.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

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

// Writes every byte, continuing short writes; false on an error.
bool WriteAll(int fd, std::string_view bytes);

// The bytes the terminal holds now, without waiting (in the program's mode).
std::string ReadAvailable(int fd);

// Drops the keys typed but not yet read.
void DiscardTypedAhead(int fd);

// What a wait for input found: bytes to read, nothing yet, or a hang-up.
enum class InputState { kReadable, kQuiet, kClosed };
// Waits up to `timeout_ms` for input; kQuiet also when a signal interrupts.
InputState WaitForInput(int fd, int timeout_ms);

// The terminal guard: enters the program's mode and puts the terminal back in
// Restore(), in its destructor, at exit and on a crash signal. A suspend
// (SIGTSTP) restores the terminal while stopped; resuming and resizing ask for
// a whole redraw. One guard at a time.
class TerminalGuard {
 public:
  // `keyboard`: standard input is a terminal to put in the program's mode;
  // `screen`: standard output is a terminal whose cursor is hidden.
  // `check_wanted` is set when a redraw is wanted.
  TerminalGuard(bool keyboard, bool screen, std::atomic<bool>* check_wanted);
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

}  // namespace tarnsift::console
