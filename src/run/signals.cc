#include "run/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

namespace tarnsift::run {

std::atomic<bool> g_check_wanted{false};
std::atomic<int> g_stop_signal{0};
std::atomic<std::int64_t> g_stop_time_ns{0};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
                  std::atomic<std::int64_t>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");

namespace {

// Default action "terminate" or "core". Left out: the crash signals (the
// terminal guard restores the terminal and lets them act), SIGTRAP (a
// debugger's), SIGKILL, and SIGPIPE and SIGXFSZ, which are ignored.
constexpr int kStopSignals[] = {SIGTERM,   SIGHUP,  SIGINT,  SIGQUIT, SIGUSR1,   SIGUSR2, SIGALRM,
                                SIGVTALRM, SIGPROF, SIGXCPU, SIGPWR,  SIGSTKFLT, SIGIO,   SIGSYS};

void RecordStopSignal(int signal_number) {
  const int saved_errno = errno;
  if (g_stop_signal.load() == 0) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);  // the steady clock's own
    std::int64_t none = 0;
    g_stop_time_ns.compare_exchange_strong(none, now.tv_sec * 1'000'000'000LL + now.tv_nsec);
  }
  int none = 0;
  g_stop_signal.compare_exchange_strong(none, signal_number);
  g_check_wanted.store(true);
  errno = saved_errno;
}

void Ignore(int signal_number) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(signal_number, &ignore, nullptr);
}

// Keeps a signal ignored when the parent asked for it (nohup, a background
// job of a script), as the shell's own commands do.
void RecordUnlessIgnored(int signal_number) {
  struct sigaction old {};
  if (sigaction(signal_number, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
  struct sigaction action {};
  action.sa_handler = RecordStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(signal_number, &action, nullptr);
}

}  // namespace

void InstallStopSignalHandlers() {
  for (const int signal_number : kStopSignals) RecordUnlessIgnored(signal_number);
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
    RecordUnlessIgnored(signal_number);
  }
  Ignore(SIGPIPE);
  Ignore(SIGXFSZ);
}

void EnsureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open() takes the lowest free number, which is this one.
      const int opened = open("/dev/null", O_RDWR);
      if (opened > 2) close(opened);
    }
  }
}

std::string StopSignalName(int signal_number) {
  switch (signal_number) {
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGUSR1: return "SIGUSR1";
    case SIGUSR2: return "SIGUSR2";
    case SIGALRM: return "SIGALRM";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGXCPU: return "SIGXCPU";
    case SIGPWR: return "SIGPWR";
    case SIGSTKFLT: return "SIGSTKFLT";
    case SIGIO: return "SIGIO";
    case SIGSYS: return "SIGSYS";
    default: break;
  }
  if (signal_number < SIGRTMIN || signal_number > SIGRTMAX) {
    return "signal " + std::to_string(signal_number);
  }
  // The shell counts the lower half up from SIGRTMIN, the rest down from SIGRTMAX.
  const int above_min = signal_number - SIGRTMIN;
  if (above_min <= (SIGRTMAX - SIGRTMIN) / 2) {
    return above_min == 0 ? "SIGRTMIN" : "SIGRTMIN+" + std::to_string(above_min);
  }
  const int below_max = SIGRTMAX - signal_number;
  return below_max == 0 ? "SIGRTMAX" : "SIGRTMAX-" + std::to_string(below_max);
}
std::span<const int> StopSignals() { return kStopSignals; }

}  // namespace tarnsift::run
