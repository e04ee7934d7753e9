#include "console/console.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/thread_start.h"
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

int ScreenWidth(bool on_terminal) {
  if (!on_terminal) return kColumns;
  int columns = TerminalSizeOf(kStandardOutput).columns;
  return columns > 0 && columns < kColumns ? columns : kColumns;
}

int ShownRows() {
  int rows = TerminalSizeOf(kStandardOutput).rows;
  return rows > 0 && rows < kRows ? rows : kRows;
}

// Sets the check-wanted flag at the frame rate until stopped.
class Pacer {
 public:
  explicit Pacer(std::atomic<bool>* check_wanted) {
    if (check_wanted == nullptr) return;
    thread_ = StartThreadWithoutSignals([this, check_wanted] {
      std::unique_lock lock(mutex_);
      while (!wake_.wait_for(lock, kFrameInterval, [this] { return stopping_; })) {
        check_wanted->store(true);
      }
    });
  }
  ~Pacer() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

struct Console::Impl {
  Impl(std::atomic<bool>* check_wanted, const std::atomic<int>* stop_signal)
      : stop(stop_signal),
        keyboard_tty(IsTerminal(kStandardInput)),
        screen_tty(IsTerminal(kStandardOutput)),
        screen(ScreenWidth(screen_tty)),
        shown(screen.width()),
        guard(keyboard_tty, screen_tty, check_wanted),
        keyboard(guard.KeyboardInProgramMode()) {
    style.utf8 = LocaleIsUtf8(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG"));
    if (keyboard_tty || screen_tty) pacer = std::make_unique<Pacer>(check_wanted);
  }

  void Present();
  void WritePlainScreen();

  const std::atomic<int>* stop;
  bool keyboard_tty;
  bool screen_tty;
  TextConsole screen;
  TextConsole shown;  // the model as the terminal shows it
  bool whole_frame = true;
  FrameStyle style;
  Clock::time_point last_frame{};
  TerminalGuard guard;
  Keyboard keyboard;
  std::unique_ptr<Pacer> pacer;
  std::string report;  // failure reports kept for the plain-text screen
  bool finished = false;
};

void Console::Impl::Present() {
  last_frame = Clock::now();
  int bells = screen.TakeBells();
  if (!screen_tty || finished) return;
  if (guard.TakeRedraw()) whole_frame = true;
  std::string frame;
  if (whole_frame) {
    style.rows = ShownRows();
    frame = FullFrame(screen, style);
  } else if (screen.generation() != shown.generation()) {
    frame = ChangedCells(screen, shown, style);
  }
  frame.append(static_cast<std::size_t>(bells), '\a');  // BEL
  if (frame.empty()) return;
  WriteAll(kStandardOutput, frame);
  shown = screen;
  whole_frame = false;
}

void Console::Impl::WritePlainScreen() {
  // A closed or broken standard output is not the run's failure.
  WriteAll(kStandardOutput, PlainScreenText(screen) + report);
}

Console::Console(std::atomic<bool>* check_wanted, const std::atomic<int>* stop)
    : impl_(std::make_unique<Impl>(check_wanted, stop)) {
  // The takeover: the screen found is cleared and the model drawn on it.
  impl_->Present();
}

Console::~Console() {
  impl_->pacer.reset();
  Finish();
  Restore();
}

TextConsole& Console::screen() { return impl_->screen; }

void Console::PresentIfDue() {
  if (!impl_->screen_tty) return;
  if (Clock::now() - impl_->last_frame >= kFrameDue) impl_->Present();
}

void Console::Present() { impl_->Present(); }

std::optional<std::string> Console::PollKey() {
  // Once the terminal is put back, a read could wait for a whole line.
  if (!impl_->guard.KeyboardInProgramMode()) return std::nullopt;
  return impl_->keyboard.Poll();
}

bool Console::Interactive() const { return impl_->keyboard_tty && impl_->screen_tty; }

void Console::WaitForKey() {
  impl_->Present();
  if (!impl_->guard.KeyboardInProgramMode()) return;
  impl_->keyboard.Wait([this] {
    if (impl_->stop != nullptr && impl_->stop->load() != 0) return true;
    impl_->Present();  // a resize or resume during the wait redraws
    return false;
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
  if (impl_->screen_tty) {
    impl_->Present();
    WriteAll(kStandardOutput, ClosingSequence(impl_->screen, impl_->style));
  } else {
    impl_->WritePlainScreen();
  }
  impl_->finished = true;
}

void Console::Restore() { impl_->guard.Restore(); }

}  // namespace tarnsift::console
