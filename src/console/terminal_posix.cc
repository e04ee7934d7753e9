#include "console/terminal_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "base/signal_mask.h"
#include "base/stop_io.h"

namespace tarnsift::console {
namespace {

// What the signal handlers and the exit hook need; touched by them only
// through async-signal-safe calls.
struct GuardState {
  termios saved{};    // as found when the terminal was first taken
  termios program{};  // the program's mode
  int keyboard_fd = -1;
  int terminal_fd = -1;           // whose foreground process group is followed
  FrameOutput* output = nullptr;  // the guard's own writes; handlers write to standard output
  volatile sig_atomic_t active = 0;
  volatile sig_atomic_t keyboard = 0;  // saved and program are known
  volatile sig_atomic_t screen = 0;
  // In the foreground with the terminal taken: the keys in the program's
  // mode, frames drawn. A job in the background leaves the terminal alone.
  volatile sig_atomic_t owned = 0;
  volatile sig_atomic_t cursor_hidden = 0;
  volatile sig_atomic_t redraw = 0;
  // The prompt's place as row * 2 + scroll (0: none), in one word, since a
  // crash may come on a worker.
  std::atomic<int> prompt_place{0};
  Stop* stop = nullptr;
};
static_assert(std::atomic<int>::is_always_lock_free, "read by the signal handlers");
GuardState g_state;

// SCS "ESC ( B" (G0 back to ASCII), SGR 0, DECTCEM set (cursor shown).
constexpr char kRestoreBytes[] = "\x1b(B\x1b[0m\x1b[?25h";
// DECTCEM reset: cursor hidden.
constexpr char kHideCursor[] = "\x1b[?25l";

constexpr std::array<int, 5> kModeSignals = {SIGTSTP, SIGCONT, SIGWINCH, SIGTTIN, SIGTTOU};
std::array<struct sigaction, kCrashSignals.size()> g_old_crash{};
std::array<struct sigaction, kModeSignals.size()> g_old_mode{};

// Standard output itself, blocking as the shell keeps it: the screen's own
// file never waits, so a full terminal would drop the restore there.
void WriteRaw(const char* bytes, std::size_t size) {
  while (size > 0) {
    ssize_t written = write(kStandardOutput, bytes, size);
    // Only a stop signal interrupts (the others restart): a terminal that
    // takes nothing must not hold the handler.
    if (written <= 0) return;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
}

void OnRefusedChange(int) {}

// Only in the foreground: from the background the change would be made
// under the shell (SIGTTOU is ignored while the guard is active, so that a
// job in the background never stops). For the change itself SIGTTOU is
// caught instead, so that should the job have been put in the background
// just now the kernel refuses it (EINTR, or EIO). Async-signal-safe.
bool SetMode(const termios& mode) {
  if (!InForeground(g_state.terminal_fd)) return false;
  struct sigaction caught {};
  caught.sa_handler = OnRefusedChange;
  sigemptyset(&caught.sa_mask);
  struct sigaction before {};
  sigaction(SIGTTOU, &caught, &before);
  const bool set = tcsetattr(g_state.keyboard_fd, TCSANOW, &mode) == 0;
  sigaction(SIGTTOU, &before, nullptr);
  return set;
}

// The restore with the cursor at the prompt's place first, so that the
// shell's next line comes below the screen. Async-signal-safe.
void WriteRestoreAtPromptPlace() {
  char bytes[64];
  std::size_t size = 0;
  const auto put = [&bytes, &size](const char* text) {
    while (*text != '\0') bytes[size++] = *text++;
  };
  put("\x1b(B\x1b[0m");  // SCS: G0 as ASCII; SGR 0, so a scrolled-in row is plain
  const int place = g_state.prompt_place.load(std::memory_order_relaxed);
  if (place > 0) {
    char digits[12];
    int count = 0;
    for (int row = place / 2; row > 0 && count < 12; row /= 10)
      digits[count++] = static_cast<char>('0' + row % 10);
    put("\x1b[");  // CUP: row, column 1
    while (count > 0) bytes[size++] = digits[--count];
    put(";1H");
    if (place % 2 != 0) put("\r\n");
  }
  put("\x1b[?25h");  // DECTCEM set: cursor shown
  WriteRaw(bytes, size);
}

// Async-signal-safe: tcsetattr, sigaction and write only.
void PutTerminalBack() {
  if (g_state.keyboard && g_state.owned) SetMode(g_state.saved);
  if (g_state.cursor_hidden) {
    WriteRestoreAtPromptPlace();
    g_state.cursor_hidden = 0;
  }
}

void RequestRedraw() {
  g_state.redraw = 1;
  if (g_state.stop != nullptr) g_state.stop->AskForCheck();
}

void OnCrash(int signal_number) {
  // SA_RESETHAND has put back the default action; SA_NODEFER lets it act now.
  if (g_state.active) PutTerminalBack();
  raise(signal_number);
}

void OnSuspend(int) {
  int saved_errno = errno;
  if (g_state.active) PutTerminalBack();
  struct sigaction stop_action {};
  stop_action.sa_handler = SIG_DFL;
  struct sigaction our_action {};
  sigaction(SIGTSTP, &stop_action, &our_action);
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  pthread_sigmask(SIG_UNBLOCK, &tstp, nullptr);
  raise(SIGTSTP);  // stops here; SIGCONT's handler runs before it returns
  pthread_sigmask(SIG_BLOCK, &tstp, nullptr);
  sigaction(SIGTSTP, &our_action, nullptr);
  errno = saved_errno;
}

// However the stop came (SIGSTOP, SIGTSTP, a debugger), whoever held the
// terminal meanwhile may have set its own mode: the program's mode is set
// again at once, in the foreground; the cursor and the screen follow at the
// next frame.
void OnResume(int) {
  int saved_errno = errno;
  if (g_state.active && g_state.owned && g_state.keyboard) SetMode(g_state.program);
  RequestRedraw();
  errno = saved_errno;
}

void OnResize(int) { RequestRedraw(); }

void RestoreAtExit() {
  if (g_state.active) PutTerminalBack();
}

void Install(int signal_number, void (*handler)(int), int flags, struct sigaction* old) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, old);
}

void InstallHandlers() {
  for (std::size_t i = 0; i < kCrashSignals.size(); ++i) {
    Install(kCrashSignals[i], OnCrash, SA_RESETHAND | SA_NODEFER, &g_old_crash[i]);
  }
  // SA_RESTART: a resize must not make the copy's reads and writes fail. A
  // suspend the parent set to be ignored (a job without job control) stays so.
  sigaction(SIGTSTP, nullptr, g_old_mode.data());
  if (g_old_mode[0].sa_handler != SIG_IGN) Install(SIGTSTP, OnSuspend, SA_RESTART, nullptr);
  Install(SIGCONT, OnResume, SA_RESTART, &g_old_mode[1]);
  Install(SIGWINCH, OnResize, SA_RESTART, &g_old_mode[2]);
  // In the background a read of the terminal then fails and a write is
  // made: neither stops the run.
  Install(SIGTTIN, SIG_IGN, 0, &g_old_mode[3]);
  Install(SIGTTOU, SIG_IGN, 0, &g_old_mode[4]);
  static bool exit_hook = false;
  if (!exit_hook) exit_hook = std::atexit(RestoreAtExit) == 0;
}

void RemoveHandlers() {
  for (std::size_t i = 0; i < kCrashSignals.size(); ++i) {
    sigaction(kCrashSignals[i], &g_old_crash[i], nullptr);
  }
  for (std::size_t i = 0; i < kModeSignals.size(); ++i) {
    sigaction(kModeSignals[i], &g_old_mode[i], nullptr);
  }
}

// The handlers that act on the guard's state, held off while it changes.
sigset_t StateSignals() { return SignalSet({SIGTSTP, SIGCONT}); }

// No ECHO, no ICANON (bytes as typed), no ISIG (Ctrl-C and Ctrl-Z are keys),
// no IEXTEN (Ctrl-V and Ctrl-O are keys), no IXON (Ctrl-S and Ctrl-Q are
// keys), no ICRNL (Enter is 13), no BRKINT (a break is dropped).
constexpr tcflag_t kLocalFlagsCleared = ECHO | ICANON | ISIG | IEXTEN;
constexpr tcflag_t kInputFlagsCleared = IXON | ICRNL | INLCR | IGNCR | BRKINT | ISTRIP;

termios ProgramMode(termios mode) {
  mode.c_lflag &= ~kLocalFlagsCleared;
  mode.c_iflag &= ~kInputFlagsCleared;
  // VMIN 0, VTIME 0: a read returns at once with what is there.
  mode.c_cc[VMIN] = 0;
  mode.c_cc[VTIME] = 0;
  return mode;
}

// True when the terminal's settings `now` still have every field that the
// program's mode sets; the rest (speed, VINTR, ...) is anyone's.
bool InProgramMode(const termios& now) {
  return (now.c_lflag & kLocalFlagsCleared) == 0 && (now.c_iflag & kInputFlagsCleared) == 0 &&
         now.c_cc[VMIN] == 0 && now.c_cc[VTIME] == 0;
}

}  // namespace

bool IsTerminal(int fd) { return isatty(fd) == 1; }

TerminalSize TerminalSizeOf(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) != 0) return {};
  return {size.ws_row, size.ws_col};
}

namespace {

// Every tick asks the copy loop for a frame.
Stop* g_frame_stop = nullptr;
struct sigaction g_old_tick {};
timer_t g_frame_timer{};

void OnFrameTick(int) {
  if (g_frame_stop != nullptr) g_frame_stop->AskForCheck();
}

}  // namespace

bool WriteAll(int fd, std::string_view bytes, const Stop* stop) {
  return WriteWithGrace(fd, bytes, stop != nullptr ? *stop : Stop::Never()).end ==
         GraceWrite::End::kAll;
}

std::string ReadAvailable(int fd) {
  std::string bytes;
  std::array<char, 4096> buffer;  // what a terminal holds
  // Bounded, so that a flood of input cannot hold up the copy.
  for (int reads = 0; reads < 8; ++reads) {
    // Asked first: in a mode another program set (canonical, or VMIN above
    // 0) a read would wait for a line or a byte.
    pollfd watched{fd, POLLIN, 0};
    if (poll(&watched, 1, 0) <= 0 || (watched.revents & POLLIN) == 0) break;
    ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
    if (static_cast<std::size_t>(got) < buffer.size()) break;
  }
  return bytes;
}

void DiscardTypedAhead(int fd) { tcflush(fd, TCIFLUSH); }

void DiscardUnsentOutput(int fd) { tcflush(fd, TCOFLUSH); }

InputState WaitForInput(int fd, int timeout_ms) {
  pollfd watched{fd, POLLIN, 0};
  int ready = poll(&watched, 1, timeout_ms);
  if (ready <= 0) return InputState::kQuiet;
  if (watched.revents & POLLIN) return InputState::kReadable;
  return InputState::kClosed;  // POLLHUP, POLLERR or POLLNVAL without input
}

bool InForeground(int fd) {
  // -1 also for a terminal that is not the controlling one: no job control.
  const pid_t group = tcgetpgrp(fd);
  return group < 0 || group == getpgrp();
}

TerminalGuard::TerminalGuard(int keyboard_fd, Screen screen, FrameOutput* output, Stop* stop) {
  g_state.stop = stop;
  g_state.redraw = 0;
  g_state.prompt_place.store(0);
  g_state.keyboard = 0;
  g_state.owned = 0;
  g_state.cursor_hidden = 0;
  g_state.keyboard_fd = keyboard_fd;
  g_state.terminal_fd = keyboard_fd >= 0 ? keyboard_fd : kStandardOutput;
  g_state.screen = screen == Screen::kDrawn ? 1 : 0;
  g_state.output = output;
  if (keyboard_fd < 0 && screen == Screen::kNotDrawn) return;
  InstallHandlers();
  g_state.active = 1;
  FollowForeground();
}

TerminalGuard::~TerminalGuard() { Restore(); }

void TerminalGuard::FollowForeground() {
  if (!g_state.active) return;
  const bool foreground = InForeground(g_state.terminal_fd);
  // Another program (stty from another shell) may have set its own mode with
  // no stop to tell of it: the keys would wait for a line and echo. Set
  // again as after a resume.
  termios now{};
  if (foreground && g_state.owned && g_state.keyboard &&
      tcgetattr(g_state.keyboard_fd, &now) == 0 && !InProgramMode(now)) {
    const SignalsHeld held(StateSignals());
    if (SetMode(g_state.program)) RequestRedraw();
  }
  const bool cursor_due = g_state.owned && g_state.screen && !g_state.cursor_hidden;
  if (foreground == (g_state.owned != 0) && !cursor_due) return;
  const SignalsHeld held(StateSignals());
  if (g_state.owned && !foreground) {
    // Whoever holds the terminal now has set its own mode; only the cursor
    // hidden for the screen is shown again.
    g_state.owned = 0;
    // Not taken now, the cursor is shown at the end.
    if (g_state.cursor_hidden && g_state.output->Offer(kRestoreBytes)) g_state.cursor_hidden = 0;
    return;
  }
  if (!g_state.owned) {
    if (!g_state.keyboard && g_state.keyboard_fd >= 0 &&
        tcgetattr(g_state.keyboard_fd, &g_state.saved) == 0) {
      g_state.program = ProgramMode(g_state.saved);
      g_state.keyboard = 1;
    }
    // TCSANOW, not TCSAFLUSH: keys typed before the start must still count.
    if (g_state.keyboard && !SetMode(g_state.program)) return;  // in the background after all
    g_state.owned = 1;
    RequestRedraw();
  }
  // Not taken now, the cursor is hidden at a later frame.
  if (g_state.screen && !g_state.cursor_hidden && g_state.output->Offer(kHideCursor)) {
    g_state.cursor_hidden = 1;
  }
}

void TerminalGuard::Restore() {
  if (!g_state.active) return;
  // Inactive first, so that a suspend arriving now does not act on the state.
  g_state.active = 0;
  if (g_state.keyboard && g_state.owned) SetMode(g_state.saved);
  if (g_state.cursor_hidden) g_state.output->Write(kRestoreBytes);
  g_state.owned = 0;
  g_state.cursor_hidden = 0;
  RemoveHandlers();
  g_state.stop = nullptr;
}

bool TerminalGuard::KeyboardInProgramMode() const {
  return g_state.active && g_state.keyboard && g_state.owned;
}

bool TerminalGuard::Drawing() const { return g_state.active && g_state.screen && g_state.owned; }

bool TerminalGuard::TakeRedraw() {
  if (!g_state.redraw) return false;
  g_state.redraw = 0;
  return true;
}

void TerminalGuard::SetPromptPlace(int row, bool scroll) {
  g_state.prompt_place.store(row > 0 ? row * 2 + (scroll ? 1 : 0) : 0, std::memory_order_relaxed);
}

bool IsControllingTerminal(int fd) {
  // tcgetpgrp answers only for the controlling terminal (ENOTTY for any
  // other), and an emulator carries it where tcgetsid's session is wrong.
  return IsTerminal(fd) && tcgetpgrp(fd) >= 0;
}

namespace {

// A description of the terminal of its own, whose reads never wait.
int OpenWithoutBlocking(const char* path) {
  return open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

}  // namespace

int OpenKeyboard() {
  // Keys typed on another session's terminal (a run under setsid) are its
  // shell's.
  if (!IsControllingTerminal(kStandardOutput)) return -1;
  if (IsTerminal(kStandardInput)) {
    std::array<char, 256> name{};
    const int reopened = ttyname_r(kStandardInput, name.data(), name.size()) == 0
                             ? OpenWithoutBlocking(name.data())
                             : -1;
    return reopened >= 0 ? reopened : kStandardInput;
  }
  return OpenWithoutBlocking("/dev/tty");
}

FrameTimer::FrameTimer(Stop* stop, std::chrono::milliseconds interval) {
  if (stop == nullptr) return;
  g_frame_stop = stop;
  Install(SIGURG, OnFrameTick, SA_RESTART, &g_old_tick);
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGURG;
  if (timer_create(CLOCK_MONOTONIC, &event, &g_frame_timer) != 0) {
    sigaction(SIGURG, &g_old_tick, nullptr);
    g_frame_stop = nullptr;
    return;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(interval);
  itimerspec period{};
  period.it_interval.tv_sec = seconds.count();
  period.it_interval.tv_nsec =
      std::chrono::duration_cast<std::chrono::nanoseconds>(interval - seconds).count();
  period.it_value = period.it_interval;
  timer_settime(g_frame_timer, 0, &period, nullptr);
  running_ = true;
}

FrameTimer::~FrameTimer() {
  if (!running_) return;
  timer_delete(g_frame_timer);
  // A tick still pending meets SIGURG's own action: ignored.
  sigaction(SIGURG, &g_old_tick, nullptr);
  g_frame_stop = nullptr;
}

}  // namespace tarnsift::console
