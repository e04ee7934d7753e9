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
#include <cerrno>
#include <cstdlib>

#include "base/stop_io.h"

namespace tarnsift::console {
namespace {

// What the signal handlers and the exit hook need; touched by them only
// through async-signal-safe calls.
struct GuardState {
  termios saved{};
  termios program{};
  volatile sig_atomic_t active = 0;
  volatile sig_atomic_t keyboard = 0;
  int keyboard_fd = -1;
  volatile sig_atomic_t screen = 0;
  volatile sig_atomic_t redraw = 0;
  Stop* stop = nullptr;
};
GuardState g_state;

// SCS "ESC ( B" (G0 back to ASCII), SGR 0, DECTCEM set (cursor shown).
constexpr char kRestoreBytes[] = "\x1b(B\x1b[0m\x1b[?25h";
// DECTCEM reset: cursor hidden.
constexpr char kHideCursor[] = "\x1b[?25l";

constexpr std::array<int, 6> kCrashSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr std::array<int, 3> kModeSignals = {SIGTSTP, SIGCONT, SIGWINCH};
std::array<struct sigaction, kCrashSignals.size()> g_old_crash{};
std::array<struct sigaction, kModeSignals.size()> g_old_mode{};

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

// Async-signal-safe: tcsetattr and write only.
void PutTerminalBack() {
  if (g_state.keyboard) tcsetattr(g_state.keyboard_fd, TCSANOW, &g_state.saved);
  if (g_state.screen) WriteRaw(kRestoreBytes, sizeof kRestoreBytes - 1);
}

void EnterProgramMode() {
  if (g_state.keyboard) tcsetattr(g_state.keyboard_fd, TCSANOW, &g_state.program);
  if (g_state.screen) WriteRaw(kHideCursor, sizeof kHideCursor - 1);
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
  raise(SIGTSTP);  // stops here until SIGCONT
  pthread_sigmask(SIG_BLOCK, &tstp, nullptr);
  sigaction(SIGTSTP, &our_action, nullptr);
  if (g_state.active) EnterProgramMode();
  RequestRedraw();
  errno = saved_errno;
}

void OnRedrawSignal(int) { RequestRedraw(); }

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
  Install(SIGCONT, OnRedrawSignal, SA_RESTART, &g_old_mode[1]);
  Install(SIGWINCH, OnRedrawSignal, SA_RESTART, &g_old_mode[2]);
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

termios ProgramMode(termios mode) {
  // No ECHO, no ICANON (bytes as typed), no ISIG (Ctrl-C and Ctrl-Z are keys),
  // no IEXTEN (Ctrl-V and Ctrl-O are keys), no IXON (Ctrl-S and Ctrl-Q are
  // keys), no ICRNL (Enter is 13), no BRKINT (a break is dropped).
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
  mode.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | BRKINT | ISTRIP);
  // VMIN 0, VTIME 0: a read returns at once with what is there.
  mode.c_cc[VMIN] = 0;
  mode.c_cc[VTIME] = 0;
  return mode;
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
  std::array<char, 512> buffer;
  for (;;) {
    ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
    if (static_cast<std::size_t>(got) < buffer.size()) break;
  }
  return bytes;
}

void DiscardTypedAhead(int fd) { tcflush(fd, TCIFLUSH); }

InputState WaitForInput(int fd, int timeout_ms) {
  pollfd watched{fd, POLLIN, 0};
  int ready = poll(&watched, 1, timeout_ms);
  if (ready <= 0) return InputState::kQuiet;
  if (watched.revents & POLLIN) return InputState::kReadable;
  return InputState::kClosed;  // POLLHUP, POLLERR or POLLNVAL without input
}

TerminalGuard::TerminalGuard(int keyboard_fd, bool screen, Stop* stop) {
  g_state.stop = stop;
  g_state.redraw = 0;
  g_state.keyboard = 0;
  g_state.keyboard_fd = keyboard_fd;
  if (keyboard_fd >= 0 && tcgetattr(keyboard_fd, &g_state.saved) == 0) {
    g_state.program = ProgramMode(g_state.saved);
    g_state.keyboard = 1;
  }
  g_state.screen = screen ? 1 : 0;
  if (!g_state.keyboard && !g_state.screen) return;
  InstallHandlers();
  g_state.active = 1;
  // TCSANOW, not TCSAFLUSH: keys typed before the start must still count.
  if (g_state.keyboard) tcsetattr(keyboard_fd, TCSANOW, &g_state.program);
  if (g_state.screen) WriteAll(kStandardOutput, kHideCursor, stop);
}

TerminalGuard::~TerminalGuard() { Restore(); }

void TerminalGuard::Restore() {
  if (!g_state.active) return;
  // Inactive first, so that a suspend arriving now does not re-enter the mode.
  g_state.active = 0;
  if (g_state.keyboard) tcsetattr(g_state.keyboard_fd, TCSANOW, &g_state.saved);
  if (g_state.screen) WriteAll(kStandardOutput, kRestoreBytes, g_state.stop);
  RemoveHandlers();
  g_state.stop = nullptr;
}

bool TerminalGuard::KeyboardInProgramMode() const { return g_state.active && g_state.keyboard; }

bool TerminalGuard::TakeRedraw() {
  if (!g_state.redraw) return false;
  g_state.redraw = 0;
  return true;
}

int OpenKeyboardOfScreen() {
  // tcgetsid answers only for the controlling terminal.
  if (!IsTerminal(kStandardOutput) || tcgetsid(kStandardOutput) != getsid(0)) return -1;
  // A background job that changed the settings would be stopped (SIGTTOU).
  if (tcgetpgrp(kStandardOutput) != getpgrp()) return -1;
  return open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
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
