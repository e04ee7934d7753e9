// Runs a program, or a function in a forked child, inside a new
// pseudo-terminal of a given size: keys are written to it, everything it
// draws is collected, and the terminal's settings can be read before and
// after. For tests of the terminal display, the keyboard and their clean-up.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnsift::test_support {

// A termios as text, in the spirit of `stty -g`, to compare settings.
inline std::string SettingsText(const termios& mode) {
  char text[64];
  std::snprintf(text, sizeof text, "%x:%x:%x:%x", static_cast<unsigned>(mode.c_iflag),
                static_cast<unsigned>(mode.c_oflag), static_cast<unsigned>(mode.c_cflag),
                static_cast<unsigned>(mode.c_lflag));
  std::string result = text;
  for (cc_t ch : mode.c_cc) result.append(":").append(std::to_string(static_cast<unsigned>(ch)));
  return result;
}

class PtySession {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts `argv` in `directory` (empty: the current one) in a terminal of
  // rows x columns. The child waits until Release(), so keys written before
  // that are typed ahead of the program's start.
  static PtySession Program(const std::vector<std::string>& argv, int rows, int columns,
                            const std::string& directory = {}) {
    return PtySession(rows, columns, [argv, directory] {
      if (!directory.empty() && chdir(directory.c_str()) != 0) return 126;
      std::vector<char*> args;
      for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      return 127;
    });
  }

  // Runs `body` in a forked child in the terminal; its result is the exit
  // status. As with Program, it starts at Release().
  static PtySession Function(std::function<int()> body, int rows, int columns) {
    return PtySession(rows, columns, std::move(body));
  }

  PtySession(PtySession&& other) noexcept
      : master_(other.master_),
        pid_(other.pid_),
        gate_(other.gate_),
        report_(other.report_),
        job_(other.job_),
        status_(other.status_),
        output_(std::move(other.output_)) {
    other.master_ = other.gate_ = other.report_ = -1;
    other.pid_ = other.job_ = -1;
  }
  PtySession& operator=(PtySession&&) = delete;
  ~PtySession() {
    if (pid_ > 0 && status_ < 0) {
      if (job_ > 0) kill(job_, SIGKILL);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (gate_ >= 0) close(gate_);
    if (report_ >= 0) close(report_);
    if (master_ >= 0) close(master_);
  }

  // The program's process (signals go here).
  pid_t pid() const { return job_; }
  const std::string& output() const { return output_; }

  // Lets the child go on (programs run only after this). Keys typed before
  // meet the terminal's normal settings: Ctrl-C there is still a signal.
  void Release() {
    if (gate_ < 0) return;
    close(gate_);
    gate_ = -1;
  }

  // Types bytes at the terminal; a paste larger than the terminal holds is
  // typed as the program takes it (for ten seconds at most), its output read
  // meanwhile so that it never waits for the screen.
  void Type(std::string_view bytes) {
    const auto deadline = Clock::now() + std::chrono::seconds{10};
    while (!bytes.empty() && Clock::now() < deadline) {
      ssize_t written = write(master_, bytes.data(), bytes.size());
      if (written < 0 && errno == EAGAIN) {
        ReadSome(Clock::now() + std::chrono::milliseconds{5});
        continue;
      }
      if (written <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
  }

  // The terminal's settings, and new ones set from outside, as a shell sets
  // its own when a job stops.
  termios Mode() const {
    termios mode{};
    tcgetattr(master_, &mode);
    return mode;
  }
  void SetMode(const termios& mode) { tcsetattr(master_, TCSANOW, &mode); }

  // The terminal's current settings, as the program sees them.
  std::string Settings() const {
    termios mode{};
    if (tcgetattr(master_, &mode) != 0) return "unreadable";
    return SettingsText(mode);
  }

  // Suspends the terminal's output (as XOFF or Scroll Lock do: the program's
  // writes wait, or fail with EAGAIN) or resumes it.
  void SuspendOutput(bool suspended) const {
    const int slave = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0 || tcflow(slave, suspended ? TCOOFF : TCOON) != 0) {
      std::perror("tcflow");
    }
    if (slave >= 0) close(slave);
  }

  // Changes the terminal's size; the program gets SIGWINCH.
  void Resize(int rows, int columns) {
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(columns);
    ioctl(master_, TIOCSWINSZ, &size);
  }

  // Collects output until `needle` has appeared after `from` (an offset in
  // output()) or the time is up; true when it appeared.
  bool ReadUntil(std::string_view needle, std::chrono::milliseconds timeout, std::size_t from = 0) {
    auto deadline = Clock::now() + timeout;
    while (output_.find(needle, from) == std::string::npos) {
      if (!ReadSome(deadline)) return output_.find(needle, from) != std::string::npos;
    }
    return true;
  }

  // Collects output for a while (e.g. to see that nothing more comes).
  void ReadFor(std::chrono::milliseconds time) {
    auto deadline = Clock::now() + time;
    while (ReadSome(deadline)) {
    }
  }

  // Reads what the program draws at `bytes_per_second` for `time`: a slow link.
  void ReadSlowly(int bytes_per_second, std::chrono::milliseconds time) {
    constexpr int kStepMs = 20;
    const auto step = static_cast<std::size_t>(std::max(1, bytes_per_second * kStepMs / 1000));
    const auto deadline = Clock::now() + time;
    std::vector<char> buffer(step);
    while (Clock::now() < deadline) {
      const ssize_t got = read(master_, buffer.data(), step);
      if (got > 0) output_.append(buffer.data(), static_cast<std::size_t>(got));
      poll(nullptr, 0, kStepMs);
    }
  }

  // Releases the child, waits for it to end, collecting its output; its exit status
  // (128 + signal when killed), or -1 when the time ran out.
  int Wait(std::chrono::milliseconds timeout) {
    Release();
    auto deadline = Clock::now() + timeout;
    while (status_ < 0) {
      bool more = ReadSome(std::min(deadline, Clock::now() + std::chrono::milliseconds{20}));
      int raw = 0;
      if (waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        ReadFor(std::chrono::milliseconds{50});
      } else if (!more && Clock::now() >= deadline) {
        return -1;
      }
    }
    return status_;
  }

  // As Wait, but nothing the child draws is read: a terminal that has
  // stopped taking output.
  int WaitWithoutReading(std::chrono::milliseconds timeout) {
    Release();
    const auto deadline = Clock::now() + timeout;
    while (status_ < 0 && Clock::now() < deadline) {
      int raw = 0;
      if (waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      } else {
        poll(nullptr, 0, 10);
      }
    }
    return status_;
  }

  // Waits until the job has stopped (after SIGTSTP); true if it did.
  bool WaitStopped(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      char event = 0;
      if (read(report_, &event, 1) == 1 && event == 'S') return true;
      ReadSome(std::min(deadline, Clock::now() + std::chrono::milliseconds{10}));
    }
    return false;
  }

 private:
  // The child in the terminal is a session leader whose process group is
  // orphaned, so a stop signal would be discarded; the job runs in its own
  // foreground group beneath it, like a job a shell starts. The leader passes
  // on the job's stops and its exit status.
  PtySession(int rows, int columns, std::function<int()> body) {
    int gate[2];
    int report[2];
    if (pipe2(gate, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) return;
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(columns);
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      close(gate[1]);
      close(report[0]);
      LeadTheJob(gate[0], report[1], body);
    }
    close(gate[0]);
    close(report[1]);
    gate_ = gate[1];
    report_ = report[0];
    if (read(report_, &job_, sizeof job_) != sizeof job_) job_ = -1;
    fcntl(report_, F_SETFL, fcntl(report_, F_GETFL) | O_NONBLOCK);
    if (master_ >= 0) fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  }

  [[noreturn]] static void LeadTheJob(int gate, int report, const std::function<int()>& body) {
    pid_t job = fork();
    if (job == 0) {
      setpgid(0, 0);
      char ignored;
      while (read(gate, &ignored, 1) > 0) {
      }
      close(gate);
      close(report);
      _exit(body());
    }
    close(gate);
    setpgid(job, job);
    tcsetpgrp(STDIN_FILENO, job);
    if (write(report, &job, sizeof job) != sizeof job) _exit(125);
    for (;;) {
      int raw = 0;
      if (waitpid(job, &raw, WUNTRACED | WCONTINUED) < 0) _exit(125);
      if (WIFSTOPPED(raw) || WIFCONTINUED(raw)) {
        char event = WIFSTOPPED(raw) ? 'S' : 'C';
        if (write(report, &event, 1) != 1) _exit(125);
      } else {
        _exit(WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw));
      }
    }
  }

  // Reads what is there, waiting until `deadline`; false when nothing came.
  bool ReadSome(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd watched{master_, POLLIN, 0};
    if (poll(&watched, 1, static_cast<int>(std::max<long long>(0, left.count()))) <= 0) {
      return false;
    }
    char buffer[4096];
    ssize_t got = read(master_, buffer, sizeof buffer);
    if (got <= 0) {
      // EIO once the child has closed the terminal: wait out the time quietly.
      poll(nullptr, 0, static_cast<int>(std::min<long long>(left.count(), 5)));
      return false;
    }
    output_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  int gate_ = -1;
  int report_ = -1;
  pid_t job_ = -1;
  int status_ = -1;
  std::string output_;
};

}  // namespace tarnsift::test_support
