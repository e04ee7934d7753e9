#include "console/console.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/stop.h"
#include "console/ansi_frame.h"
#include "console/keyboard.h"
#include "console/plain_screen.h"
#include "console/terminal_posix.h"

namespace tarnsift::console {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kFrameInterval{33};
// A frame is due a little before the pacer's tick, so that every tick shows one.
constexpr std::chrono::milliseconds kFrameDue{30};

// A run in the background is drawn as plain text, whatever the terminal's
// width; it is cut to the width of the moment if it comes to the foreground.
int ScreenWidth(bool on_terminal) {
  if (!on_terminal || !InForeground(kStandardOutput)) return kColumns;
  int columns = TerminalSizeOf(kStandardOutput).columns;
  return columns > 0 && columns < kColumns ? columns : kColumns;
}

// The terminal's size now; 80 by 25 where it is not known.
TerminalSize ScreenSize() {
  TerminalSize size = TerminalSizeOf(kStandardOutput);
  if (size.rows <= 0) size.rows = kRows;
  if (size.columns <= 0) size.columns = kColumns;
  return size;
}

// A terminal that can show no control sequence (an editor's shell buffer, a
// serial console): it gets the plain-text screen, as a file would.
bool IsDumbTerminal(const char* term) { return term != nullptr && std::strcmp(term, "dumb") == 0; }

// The keys' terminal, when the screen is a terminal: standard input's, else
// the controlling terminal; closed after the guard has put it back.
class KeyboardTerminal {
 public:
  KeyboardTerminal() : fd_(OpenKeyboard()), opened_(fd_ > kStandardInput) {}
  ~KeyboardTerminal() {
    if (opened_) close(fd_);
  }
  KeyboardTerminal(const KeyboardTerminal&) = delete;
  KeyboardTerminal& operator=(const KeyboardTerminal&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
  bool opened_;
};

}  // namespace

struct Console::Impl {
  explicit Impl(Stop& run_stop)
      : stop(run_stop),
        keyboard_tty(IsTerminal(kStandardInput)),
        screen_tty(IsTerminal(kStandardOutput) && !IsDumbTerminal(std::getenv("TERM"))),
        screen(ScreenWidth(screen_tty)),
        shown(screen.width()),
        guard(keyboard_terminal.fd(), screen_tty, &stop),
        keyboard(keyboard_terminal.fd()) {
    style.utf8 = LocaleIsUtf8(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG"));
    if (keyboard.fd() >= 0 || screen_tty) pacer.emplace(&stop, kFrameInterval);
  }

  void Present();
  void WritePlainScreen();
  void Write(std::string_view bytes) const;

  // The output file's waits and the screen's share its one grace.
  Stop& stop;
  bool keyboard_tty;
  bool screen_tty;  // standard output is a terminal that shows control sequences
  TextConsole screen;
  TextConsole shown;  // the model as the terminal shows it
  bool whole_frame = true;
  FrameStyle style;
  Clock::time_point last_frame{};
  KeyboardTerminal keyboard_terminal;  // declared before the guard that puts it back
  TerminalGuard guard;
  Keyboard keyboard;
  std::optional<FrameTimer> pacer;
  std::string report;  // failure reports kept for the plain-text screen
  bool finished = false;
};

void Console::Impl::Present() {
  last_frame = Clock::now();
  int bells = screen.TakeBells();
  guard.FollowForeground();
  if (!guard.Drawing() || finished) return;
  if (guard.TakeRedraw()) whole_frame = true;
  // Asked at every frame: a resize may come after the frame that its signal
  // asked for.
  const TerminalSize size = ScreenSize();
  if (size.rows != style.rows || size.columns != style.columns) whole_frame = true;
  style.rows = size.rows;
  style.columns = size.columns;
  std::string frame;
  if (whole_frame) {
    frame = FullFrame(screen, style);
  } else if (screen.generation() != shown.generation()) {
    frame = ChangedCells(screen, shown, style);
  }
  frame.append(static_cast<std::size_t>(bells), '\a');  // BEL
  if (frame.empty()) return;
  Write(frame);
  shown = screen;
  whole_frame = false;
}

void Console::Impl::WritePlainScreen() { Write(PlainScreenText(screen) + report); }

// A closed or broken standard output is not the run's failure.
void Console::Impl::Write(std::string_view bytes) const { WriteAll(kStandardOutput, bytes, &stop); }

Console::Console(Stop& stop) : impl_(std::make_unique<Impl>(stop)) {
  // The takeover: the screen found is cleared and the model drawn on it.
  impl_->Present();
}

Console::~Console() {
  impl_->pacer.reset();
  try {
    Finish();
  } catch (const std::bad_alloc&) {
    // The terminal is put back all the same.
  }
  Restore();
}

TextConsole& Console::screen() { return impl_->screen; }

void Console::PresentIfDue() {
  if (!impl_->screen_tty && impl_->keyboard.fd() < 0) return;
  if (Clock::now() - impl_->last_frame >= kFrameDue) impl_->Present();
}

void Console::Present() { impl_->Present(); }

std::optional<std::string> Console::PollKey() {
  // Never once the terminal is put back, nor from the background.
  if (!impl_->guard.KeyboardInProgramMode()) return std::nullopt;
  return impl_->keyboard.Poll();
}

bool Console::TakeKeys(const std::function<bool(const std::string&)>& sought) {
  if (!impl_->guard.KeyboardInProgramMode()) return false;
  return impl_->keyboard.TakeWaiting(sought);
}

bool Console::Unpaced() const {
  return (impl_->keyboard.fd() >= 0 || impl_->screen_tty) &&
         !(impl_->pacer && impl_->pacer->running());
}

bool Console::Interactive() const {
  return impl_->keyboard_tty && impl_->guard.KeyboardInProgramMode() && impl_->guard.Drawing();
}

void Console::WaitForKey() {
  const bool keys = impl_->guard.KeyboardInProgramMode();
  // Keys typed before the prompt shows are dropped, never one typed after.
  if (keys) impl_->keyboard.DropTypedAhead();
  impl_->Present();
  if (!keys) return;
  impl_->keyboard.Wait([this] {
    if (impl_->stop.stopped()) return true;
    impl_->Present();                              // a resize or resume during the wait redraws
    return !impl_->guard.KeyboardInProgramMode();  // sent to the background
  });
}

void Console::ReportFailure(std::string_view report) {
  if (impl_->screen_tty) {
    impl_->screen.Print("");
    impl_->screen.Print(report);
    impl_->Present();
    return;
  }
  impl_->report += PlainText(report) + '\n';
}

void Console::Finish() {
  if (impl_->finished) return;
  impl_->Present();
  if (impl_->guard.Drawing()) {
    impl_->Write(ClosingSequence(impl_->screen, impl_->style));
  } else {
    impl_->WritePlainScreen();
  }
  impl_->finished = true;
}

void Console::Restore() { impl_->guard.Restore(); }

}  // namespace tarnsift::console
