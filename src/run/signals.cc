#include "run/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace tarnsift::run {

namespace {

// What the handler records into; set before any handler is installed.
Stop* g_recorder = nullptr;

// Default action "terminate" or "core". Left out: the crash signals (the
// terminal guard restores the terminal and lets them act), SIGTRAP (a
// debugger's), SIGKILL, and SIGPIPE and SIGXFSZ, which are ignored.
constexpr int kStopSignals[] = {SIGTERM,   SIGHUP,  SIGINT,  SIGQUIT, SIGUSR1,   SIGUSR2, SIGALRM,
                                SIGVTALRM, SIGPROF, SIGXCPU, SIGPWR,  SIGSTKFLT, SIGIO,   SIGSYS};

void RecordStopSignal(int signal_number) { g_recorder->Record(signal_number); }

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

Stop& RunStop() {
  // Never destroyed: a signal may still come while the process ends.
  static Stop* const kStop = new Stop();
  return *kStop;
}

void InstallStopSignalHandlers() {
  g_recorder = &RunStop();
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
