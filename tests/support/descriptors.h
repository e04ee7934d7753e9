// Descriptors for the tests of what the program leaves as it found it: one
// filled until it takes no more, a pseudo-terminal that nobody reads, and a
// watch on a descriptor's flags that sees even a moment's change.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace tarnsift::test_support {

// Writes into `fd` until it takes no more (a pipe's or a terminal's buffer
// full), then puts its file status flags back.
inline void FillUntilFull(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const std::string block(4096, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::fcntl(fd, F_SETFL, flags);
}

// A new pseudo-terminal that is nobody's controlling terminal: `screen` is
// the side a program writes to, `master` the other, which reads nothing
// unless the test does, so writes to `screen` soon wait. Either is -1 when
// it could not be opened.
struct TerminalPair {
  TerminalPair() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    screen = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~TerminalPair() {
    if (screen >= 0) ::close(screen);
    if (master >= 0) ::close(master);
  }
  TerminalPair(const TerminalPair&) = delete;
  TerminalPair& operator=(const TerminalPair&) = delete;

  int master = -1;
  int screen = -1;
};

// Reads the file status flags of `fd` over and over on a thread of its own,
// `pause` apart (none: without pause), until Finish.
class FlagsWatch {
 public:
  FlagsWatch(int fd, std::chrono::microseconds pause)
      : flags_(::fcntl(fd, F_GETFL)), thread_([this, fd, pause] {
          while (watching_.load()) {
            if (::fcntl(fd, F_GETFL) != flags_) changed_.store(true);
            if (pause.count() > 0) std::this_thread::sleep_for(pause);
          }
        }) {}
  ~FlagsWatch() { Finish(); }
  FlagsWatch(const FlagsWatch&) = delete;
  FlagsWatch& operator=(const FlagsWatch&) = delete;

  // The flags when the watch began.
  int flags() const { return flags_; }
  // Ends the watch; true when the flags were ever other than at its start.
  bool Finish() {
    watching_.store(false);
    if (thread_.joinable()) thread_.join();
    return changed_.load();
  }

 private:
  const int flags_;
  std::atomic<bool> watching_{true};
  std::atomic<bool> changed_{false};
  std::thread thread_;
};

}  // namespace tarnsift::test_support
