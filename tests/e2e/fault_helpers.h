// Faults caused for real in end-to-end tests: caller logs whose trimmed form
// follows a simple rule, a slow writer for an input pipe, and the privilege,
// mount and immutable-file set-ups, each undone on every path.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/program_runner.h"
#include "e2e/tmux_session.h"

namespace tarnsift::e2e {

// The dump pattern of the logs below; there is no keep pattern.
inline constexpr char kDumpWord[] = "DUMP";

// A configuration that copies `in` to `out`, leaving out the lines that hold
// kDumpWord.
inline std::string Job(const std::string& in, const std::string& out = "out.log") {
  return "FI=" + in + "\r\nFO=" + out + "\r\nLD=" + kDumpWord + "\r\n";
}

// `lines` CR LF lines of lengths 0 to 120 or so, the same on every call;
// when `dump_every` is not 0, every line whose number is a multiple of it
// holds the dump pattern.
inline std::string CallerLog(std::size_t lines, std::size_t dump_every = 0) {
  std::string log;
  log.reserve(lines * 64);
  std::uint32_t state = 12345;
  for (std::size_t n = 1; n <= lines; ++n) {
    state = state * 1103515245u + 12345u;
    std::string line = n % 37 == 0 ? "" : std::to_string(n) + " caller ";
    if (dump_every != 0 && n % dump_every == 0) line += kDumpWord;
    if (!line.empty()) line.resize(std::max<std::size_t>((state >> 16) % 121, line.size()), 'a');
    log += line + "\r\n";
  }
  return log;
}

// What the dump/keep filter makes of a CR LF log with the dump pattern and no
// keep pattern: the log without its dump lines.
inline std::string WithoutDumpLines(const std::string& log) {
  std::string kept;
  for (std::size_t start = 0; start < log.size();) {
    const std::size_t end = log.find("\r\n", start) + 2;
    const std::string_view line(log.data() + start, end - start);
    if (line.find(kDumpWord) == std::string_view::npos) kept += line;
    start = end;
  }
  return kept;
}

// `output` is `expected` cut after one of its CR LF line ends (or empty).
inline ::testing::AssertionResult IsWholeLinePrefix(const std::string& output,
                                                    const std::string& expected) {
  if (output.size() > expected.size() || expected.compare(0, output.size(), output) != 0) {
    return ::testing::AssertionFailure()
           << "the output (" << output.size() << " bytes) is not a prefix of the expected "
           << expected.size() << " bytes";
  }
  if (!output.empty() && !output.ends_with("\r\n")) {
    return ::testing::AssertionFailure()
           << "the output (" << output.size() << " bytes) ends inside a line";
  }
  return ::testing::AssertionSuccess();
}

// The failure report: the last line of the plain-text screen.
inline std::string ReportLine(const std::string& output) {
  if (output.empty() || output.back() != '\n') return "(no line end) " + output;
  const auto start = output.rfind('\n', output.size() - 2);
  const std::size_t from = start == std::string::npos ? 0 : start + 1;
  return output.substr(from, output.size() - 1 - from);
}

inline bool IsRoot() { return geteuid() == 0; }

// Runs `command` with sh in `folder`, off a terminal.
inline ProgramResult RunShellIn(const std::filesystem::path& folder, const std::string& command) {
  return RunProgramIn(folder, {"-c", command}, "/bin/sh");
}

// The words that run a command as the user nobody, with no extra groups.
inline std::string AsNobody() { return "setpriv --reuid=65534 --regid=65534 --clear-groups "; }

// Why the program cannot be run as nobody here, or empty. Under the emulator
// the program is a script that nobody must read, which a build folder inside
// a private one (a clone under a 0700 home) does not allow.
inline std::string WhyNobodyCannotRun() {
  if (!IsRoot()) return "needs root to run the program as nobody (setpriv)";
  if (TARNSIFT_EMULATED &&
      RunShellIn("/", AsNobody() + "test -r " + ShellQuote(TARNSIFT_BINARY)).exit_status != 0) {
    return "nobody may not read the emulated program in this build folder";
  }
  return {};
}

// Whether this process may mount a tmpfs in a private mount namespace.
inline bool CanMountPrivately(const std::filesystem::path& folder) {
  std::filesystem::create_directory(folder / ".mount-probe");
  const bool can = RunShellIn(folder,
                              "unshare -m sh -c 'mount -t tmpfs -o size=64k tmpfs "
                              ".mount-probe' 2>/dev/null")
                       .exit_status == 0;
  std::filesystem::remove(folder / ".mount-probe");
  return can;
}

// Marks a file immutable (chattr +i) and always takes the mark off again.
class ImmutableMark {
 public:
  explicit ImmutableMark(const std::filesystem::path& file) : file_(file) {
    marked_ = std::system(("chattr +i " + ShellQuote(file.string()) + " 2>/dev/null").c_str()) == 0;
  }
  ~ImmutableMark() {
    if (!marked_) return;
    [[maybe_unused]] const int ignored =
        std::system(("chattr -i " + ShellQuote(file_.string())).c_str());
  }
  ImmutableMark(const ImmutableMark&) = delete;
  ImmutableMark& operator=(const ImmutableMark&) = delete;
  bool marked() const { return marked_; }

 private:
  std::filesystem::path file_;
  bool marked_ = false;
};

// Writes `bytes` into a named pipe from a thread, a block at a time with a
// pause after each, so that the program reading it is certainly mid-copy.
// Never blocks for good: it gives up when no reader comes or when stopped.
class PipeFeeder {
 public:
  PipeFeeder(const std::filesystem::path& fifo, std::string bytes, std::size_t block = 16384,
             std::chrono::milliseconds pause = std::chrono::milliseconds(5))
      : bytes_(std::move(bytes)), block_(block), pause_(pause) {
    std::signal(SIGPIPE, SIG_IGN);
    mkfifo(fifo.c_str(), 0644);
    thread_ = std::thread([this, fifo] { Run(fifo); });
  }
  ~PipeFeeder() {
    stop_ = true;
    thread_.join();
  }
  PipeFeeder(const PipeFeeder&) = delete;
  PipeFeeder& operator=(const PipeFeeder&) = delete;

  // Bytes written into the pipe so far.
  std::size_t written() const { return written_; }
  // Whether every byte was written and the pipe closed.
  bool done() const { return done_; }
  // Writes the rest without pauses, then closes the pipe.
  void Hurry() { hurry_ = true; }
  // Waits until at least `count` bytes are written.
  bool WaitForWritten(std::size_t count, double seconds = 20) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (written_ < count) {
      if (std::chrono::steady_clock::now() > until || done_) return written_ >= count;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  void Run(const std::filesystem::path& fifo) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int fd = -1;
    // O_NONBLOCK: opening fails with ENXIO until the program opens its end.
    while (!stop_ && (fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0) {
      if (std::chrono::steady_clock::now() > until) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    while (!stop_ && written_ < bytes_.size()) {
      const std::size_t size = std::min(block_, bytes_.size() - written_);
      if (!WriteBlock(fd, bytes_.data() + written_, size)) break;
      written_ += size;
      Pause();
    }
    if (fd >= 0) close(fd);
    done_ = written_ == bytes_.size();
  }
  void Pause() const {
    const auto until = std::chrono::steady_clock::now() + pause_;
    while (!stop_ && !hurry_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  bool WriteBlock(int fd, const char* data, std::size_t size) {
    while (size > 0 && !stop_) {
      pollfd ready{fd, POLLOUT, 0};
      if (poll(&ready, 1, 50) <= 0) continue;
      const ssize_t n = write(fd, data, size);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n < 0) return false;  // EPIPE: the program has gone
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return size == 0;
  }

  std::string bytes_;
  std::size_t block_;
  std::chrono::milliseconds pause_;
  std::atomic<std::size_t> written_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> hurry_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace tarnsift::e2e
