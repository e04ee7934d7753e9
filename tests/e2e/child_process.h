// The built program as a child whose set-up the test chooses (limits, signal
// dispositions, environment, standard descriptors), off a terminal or in one,
// and an input pipe that stalls after the bytes written to it, so that a
// signal or a key meets a run that is certainly waiting.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/program_runner.h"
#include "support/pty_session.h"

namespace tarnsift::e2e {

// Starts `args` of the program in `folder` with standard input on /dev/null,
// standard output and error on `output_fd`, after `set_up` has run in the
// child. Returns the child's pid.
inline pid_t SpawnProgram(const std::filesystem::path& folder, const std::vector<std::string>& args,
                          int output_fd, const std::function<void()>& set_up = {}) {
  // Made before the fork: another thread of the test may hold the
  // allocator's lock then, and the child would wait for it for ever.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(TARNSIFT_BINARY));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (chdir(folder.c_str()) != 0) _exit(126);
  const int in = open("/dev/null", O_RDONLY);
  dup2(in, 0);
  dup2(output_fd, 1);
  dup2(output_fd, 2);
  if (set_up) set_up();
  execv(TARNSIFT_BINARY, argv.data());
  _exit(127);
}

// The child's exit status (128 + signal when killed); -1 when it had not
// ended after `seconds`, and it is then killed.
inline int WaitForExit(pid_t pid, double seconds = 20) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// What the tests write into a stalled pipe before they act on the run.
inline const std::string kFed = "one\r\ntwo\r\n";

// A named pipe held open for writing by the test: the program opens it at
// once, reads what was written and then waits for more.
class StalledPipe {
 public:
  explicit StalledPipe(const std::filesystem::path& path) {
    mkfifo(path.c_str(), 0600);
    fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);  // a reader may open it without waiting
  }
  ~StalledPipe() { Close(); }
  StalledPipe(const StalledPipe&) = delete;
  StalledPipe& operator=(const StalledPipe&) = delete;

  void Write(const std::string& bytes) const {
    if (write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      ADD_FAILURE() << "short write into the pipe";
    }
  }
  // Waits until the reader has taken every byte, then a little more, so that
  // it is waiting for the next; false when it did not read them.
  bool WaitUntilRead(double seconds = 10) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int unread = 1;
    while (ioctl(fd_, FIONREAD, &unread) == 0 && unread > 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    return true;
  }
  // The end of the input.
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The program on `args` in `dir`, in a terminal of 25 x 80, after `set_up`.
inline PtySession InTerminal(const std::filesystem::path& dir, const std::vector<std::string>& args,
                             const std::function<void()>& set_up = {}) {
  return PtySession::Function(
      [dir, args, set_up] {
        if (chdir(dir.c_str()) != 0) return 126;
        if (set_up) set_up();
        std::vector<char*> argv{const_cast<char*>(TARNSIFT_BINARY)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(TARNSIFT_BINARY, argv.data());
        return 127;
      },
      25, 80);
}

// A file that collects a child's standard output and error.
class Capture {
 public:
  explicit Capture(const std::filesystem::path& path)
      : path_(path), fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {}
  ~Capture() { close(fd_); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  int fd() const { return fd_; }
  std::string Text() const { return ReadFileBytes(path_); }

 private:
  std::filesystem::path path_;
  int fd_;
};

// Where the cursor was left: the last DECTCEM sequence in the bytes shown.
inline bool CursorLeftShown(const std::string& shown) {
  const auto hidden = shown.rfind("\x1b[?25l");
  const auto visible = shown.rfind("\x1b[?25h");
  return visible != std::string::npos && (hidden == std::string::npos || visible > hidden);
}

}  // namespace tarnsift::e2e
