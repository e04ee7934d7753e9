#include "console/console.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/file_identity.h"
#include "base/stop.h"
#include "base/stop_io.h"
#include "console/ansi_frame.h"
#include "console/frame_output.h"
#include "console/keyboard.h"
#include "console/plain_screen.h"
#include "console/terminal_posix.h"

namespace tarnsift::console {
namespace {

constexpr std::chrono::milliseconds kFrameInterval{33};
// A frame is due a little before the pacer's tick, so that every tick shows one.
constexpr std::chrono::milliseconds kFrameDue{30};

// The longest the end waits for a paste to stop arriving.
constexpr std::chrono::milliseconds kPasteDrainLimit{2000};

constexpr int kStandardError = 2;
constexpr std::string_view kErrorPrefix = "tarnsift: ";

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

// The keys' terminal, when keys are `wanted` and the screen is a terminal:
// standard input's, else the controlling terminal; closed after the guard has
// put it back.
class KeyboardTerminal {
 public:
  explicit KeyboardTerminal(bool wanted)
      : fd_(wanted ? OpenKeyboard() : -1), opened_(fd_ > kStandardInput) {}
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

// The screen's own open file on standard output's terminal, non-blocking from
// the open, so that no frame changes the flags of the one the shell shares;
// standard output itself where the terminal cannot be opened again.
class ScreenFile {
 public:
  explicit ScreenFile(bool wanted)
      : fd_(wanted && IsTerminal(kStandardOutput) ? OpenOwnWriter(kStandardOutput) : -1) {}
  ~ScreenFile() {
    if (fd_ >= 0) close(fd_);
  }
  ScreenFile(const ScreenFile&) = delete;
  ScreenFile& operator=(const ScreenFile&) = delete;
  int fd() const { return fd_ >= 0 ? fd_ : kStandardOutput; }

 private:
  int fd_;
};

}  // namespace

void WriteErrorLine(std::string_view text, OutputStream output_stream, const Stop* stop) {
  if (output_stream == OutputStream::kStandardError) return;
  if (SameOpenFile(kStandardError, kStandardOutput) &&
      (output_stream != OutputStream::kStandardOutput || !IsTerminal(kStandardOutput))) {
    return;
  }
  std::string line(kErrorPrefix);
  line.append(PlainText(text)).append(1, '\n');
  WriteAll(kStandardError, line, stop);
}

struct Console::Impl {
  Impl(Stop& run_stop, OutputStream output_is)
      : stop(run_stop),
        output_stream(output_is),
        has_screen(output_is != OutputStream::kStandardOutput),
        keyboard_tty(has_screen && IsTerminal(kStandardInput)),
        // Another session's terminal (a run under setsid) is drawn on as
        // from the background: its shell has the screen.
        screen_tty(has_screen && IsControllingTerminal(kStandardOutput) &&
                   !IsDumbTerminal(std::getenv("TERM"))),
        screen(ScreenWidth(screen_tty)),
        shown(screen.width()),
        screen_file(has_screen),
        keyboard_terminal(has_screen),
        output(screen_file.fd(), stop),
        guard(keyboard_terminal.fd(),
              screen_tty ? TerminalGuard::Screen::kDrawn : TerminalGuard::Screen::kNotDrawn,
              &output, &stop),
        keyboard(keyboard_terminal.fd()) {
    style.utf8 = LocaleIsUtf8(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG"));
    if (keyboard.fd() >= 0 || screen_tty) pacer.emplace(&stop, kFrameInterval);
  }

  enum class Wait { kNever, kInGrace };
  void Present(Wait wait = Wait::kNever);
  void WritePlainScreen(std::string_view last_line);

  // The output file's waits and the screen's share its one grace.
  Stop& stop;
  OutputStream output_stream;
  bool has_screen;  // the output is not standard output: a screen is shown, keys read
  bool keyboard_tty;
  bool screen_tty;  // standard output is the controlling terminal and shows control sequences
  ScreenModel screen;
  ScreenModel shown;  // the model as the terminal shows it
  bool whole_frame = true;
  FrameStyle style;
  Clock::time_point last_frame{};
  ScreenFile screen_file;              // declared before the guard that writes to it
  KeyboardTerminal keyboard_terminal;  // declared before the guard that puts it back
  FrameOutput output;                  // the screen's bytes, the guard's among them
  TerminalGuard guard;
  Keyboard keyboard;
  std::optional<FrameTimer> pacer;
  std::string report;                          // failure reports kept for the plain-text screen
  std::vector<std::string> error_lines_after;  // written after the screen, prefixed
  std::vector<RowSpan> kept;
  // The failure reports' rows, numbered when the model had scrolled
  // `report_scrolled` rows.
  std::vector<RowSpan> report_rows;
  std::uint64_t report_scrolled = 0;
  bool finished = false;

  // The report rows where they stand now; those scrolled off are left out.
  std::vector<RowSpan> ReportRowsNow() const {
    const auto moved = static_cast<int>(screen.rows_scrolled() - report_scrolled);
    std::vector<RowSpan> rows;
    for (RowSpan span : report_rows) {
      span.row -= moved;
      if (span.row >= 1) rows.push_back(span);
    }
    return rows;
  }
};

// A frame the terminal does not take now is dropped unless `wait`: the next
// one is made against what the terminal shows, so a terminal that has
// stopped taking output never holds up the copy.
void Console::Impl::Present(Wait wait) {
  last_frame = Clock::now();
  guard.FollowForeground();
  if (!guard.Drawing() || finished) {
    screen.TakeBells();
    return;
  }
  if (wait == Wait::kNever && !output.Ready()) return;
  const int bells = screen.TakeBells();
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
  if (wait == Wait::kInGrace) {
    output.Write(frame);
  } else if (!output.Offer(frame)) {
    return;
  }
  shown = screen;
  whole_frame = false;
  const PromptPlace place = PromptPlaceOf(screen, style);
  guard.SetPromptPlace(place.row, place.scroll);
}

void Console::Impl::WritePlainScreen(std::string_view last_line) {
  std::string text = PlainScreenText(screen) + report;
  for (const std::string& line : error_lines_after) text.append(line).append(1, '\n');
  if (!last_line.empty()) text.append(PlainText(last_line)).append(1, '\n');
  // A closed or broken standard output is not the run's failure.
  output.Write(text);
}

Console::Console(Stop& stop, OutputStream output_stream)
    : impl_(std::make_unique<Impl>(stop, output_stream)) {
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

ScreenModel& Console::screen() { return impl_->screen; }

void Console::PresentIfDue() {
  if (!impl_->screen_tty && impl_->keyboard.fd() < 0) return;
  if (Clock::now() - impl_->last_frame >= kFrameDue) impl_->Present();
}

void Console::Present() { impl_->Present(); }

bool Console::TakeKeys(const std::function<bool(Key)>& sought) {
  // Never once the terminal is put back, nor from the background.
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

void Console::WaitForKey(std::string_view prompt) {
  ScreenModel& screen = impl_->screen;
  const ScreenModel before = screen;
  screen.Print("");
  // The prompt's line ends after the key, so nothing scrolls while it waits.
  screen.PrintWithoutLineEnd(prompt);
  // Below the terminal's last row no one would see what the wait is for.
  if (screen.row() > ScreenSize().rows) {
    screen = before;
    return;
  }
  const bool keys = impl_->guard.KeyboardInProgramMode();
  // Keys typed before the prompt shows are dropped, never one typed after.
  if (keys) impl_->keyboard.DropTypedAhead();
  impl_->Present();
  if (!keys) return;
  impl_->keyboard.Wait(impl_->stop, [this] {
    impl_->Present();                              // a resize or resume during the wait redraws
    return !impl_->guard.KeyboardInProgramMode();  // sent to the background
  });
  screen.Print("");
}

void Console::ReportFailure(std::string_view report) {
  WriteErrorLine(report);
  if (!impl_->has_screen) return;
  if (impl_->screen_tty) {
    ScreenModel& screen = impl_->screen;
    screen.Print("");
    const int first = screen.row();
    const std::uint64_t scrolled = screen.rows_scrolled();
    screen.Print(report);
    impl_->report_rows = impl_->ReportRowsNow();
    impl_->report_scrolled = screen.rows_scrolled();
    const int top = first - static_cast<int>(screen.rows_scrolled() - scrolled);
    for (int row = std::max(top, 1); row < screen.row(); ++row) {
      impl_->report_rows.push_back({row, 1, kColumns});
    }
    impl_->Present();
    return;
  }
  impl_->report += PlainText(report) + '\n';
}

void Console::WriteErrorLine(std::string_view text) {
  console::WriteErrorLine(text, impl_->output_stream, &impl_->stop);
}

void Console::WriteErrorLineBesideScreen(std::string_view text) {
  if (impl_->output_stream == OutputStream::kNone &&
      SameOpenFile(kStandardError, kStandardOutput)) {
    impl_->error_lines_after.push_back(std::string(kErrorPrefix) + PlainText(text));
    return;
  }
  WriteErrorLine(text);
}

void Console::KeepInView(std::span<const RowSpan> spans) {
  impl_->kept.assign(spans.begin(), spans.end());
}

void Console::Finish(std::string_view last_line) {
  if (impl_->finished) return;
  if (!impl_->has_screen) {
    if (!last_line.empty()) WriteErrorLine(last_line);
    impl_->finished = true;
    return;
  }
  impl_->Present(Impl::Wait::kInGrace);
  if (impl_->guard.Drawing()) {
    std::vector<RowSpan> kept = impl_->kept;
    for (const RowSpan& span : impl_->ReportRowsNow()) kept.push_back(span);
    std::string closing = ClosingSequence(impl_->screen, impl_->style, kept);
    // The closing sequence leaves the cursor on an empty row; CR LF, as raw output.
    for (const std::string& line : impl_->error_lines_after) closing.append(line).append("\r\n");
    if (!last_line.empty()) closing.append(last_line).append("\r\n");
    impl_->output.Write(closing);
    impl_->guard.SetPromptPlace(0, false);  // the cursor stands there now
    if (impl_->output.gave_up()) {
      // What the terminal still holds unsent is frames it never showed, one
      // of them torn: dropped, they make room for the whole last screen and
      // the cursor's return, for when it takes output again.
      DiscardUnsentOutput(impl_->screen_file.fd());
      impl_->output.WriteWhatFitsInstead(FullFrame(impl_->screen, impl_->style) + closing);
    }
  } else {
    impl_->WritePlainScreen(last_line);
  }
  // Lost with the screen that was not taken, the line naming the stop still
  // reaches standard error when that is another file.
  if (impl_->output.gave_up() && !last_line.empty()) WriteErrorLine(last_line);
  impl_->finished = true;
}

void Console::Restore() {
  if (impl_->guard.KeyboardInProgramMode()) {
    // After a stop only within its grace.
    auto deadline = Clock::now() + kPasteDrainLimit;
    if (const auto grace_end = impl_->stop.GraceEnd()) deadline = std::min(deadline, *grace_end);
    impl_->keyboard.DropRestOfPaste(deadline);
  }
  impl_->guard.Restore();
}

}  // namespace tarnsift::console
