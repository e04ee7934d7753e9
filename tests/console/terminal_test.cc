// The console on a real (pseudo-)terminal: the takeover, the keyboard in the
// program's mode, the closing frame, and the terminal put back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "base/failure.h"
#include "console/console.h"
#include "console/terminal_posix.h"
#include "support/descriptors.h"
#include "support/pty_session.h"
#include "support/watchdog.h"

namespace tarnsift::console {
namespace {

using std::chrono::milliseconds;
using test_support::PtySession;

// Sends the bytes to the test through a pipe the child inherited.
class ResultPipe {
 public:
  ResultPipe() { EXPECT_EQ(pipe(fds_), 0); }
  ~ResultPipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  void Send(const std::string& bytes) const {
    if (write(fds_[1], bytes.data(), bytes.size()) < 0) _exit(99);
  }
  std::string Received() {
    close(fds_[1]);
    fds_[1] = -1;
    std::string bytes;
    char buffer[256];
    ssize_t got;
    while ((got = read(fds_[0], buffer, sizeof buffer)) > 0) bytes.append(buffer, got);
    return bytes;
  }

 private:
  int fds_[2] = {-1, -1};
};

// A key as text: its byte, or NUL and its code when it is extended.
std::string KeyText(Key key) {
  if (!key.extended()) return std::string(1, key.byte());
  return std::string{'\0', static_cast<char>(key.code())};
}

// Every key waiting, as text; "none" when there is none.
std::string TakeKeyText(Console& console) {
  std::string keys;
  console.TakeKeys([&keys](Key key) {
    keys += KeyText(key);
    return false;
  });
  return keys.empty() ? "none" : keys;
}

// Takes keys as the copy loop does until `count` keys came or two seconds
// passed.
std::string TakeKeys(Console& console, Stop& stop, int count) {
  std::string keys;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds{2};
  while (count > 0 && std::chrono::steady_clock::now() < until) {
    if (stop.check_wanted()) {
      stop.ClearCheck();
      console.PresentIfDue();
    }
    console.TakeKeys([&](Key key) {
      keys += KeyText(key);
      --count;
      return false;
    });
    std::this_thread::sleep_for(milliseconds{1});
  }
  return keys;
}

// A child in a pseudo-terminal of `rows` by `columns` that runs `body` on a
// console of its own, made after `set_up`; its exit status is what `body`
// returns.
PtySession OnConsole(int rows, int columns, const std::function<int(Console&, Stop&)>& body,
                     const std::function<void()>& set_up = {}) {
  return PtySession::Function(
      [body, set_up] {
        if (set_up) set_up();
        Stop stop;
        Console console(stop);
        return body(console, stop);
      },
      rows, columns);
}

TEST(TerminalConsole, KeysTypedAheadAndControlKeysArriveAsKeys) {
  ResultPipe result;
  auto session = OnConsole(25, 80, [&result](Console& console, Stop& stop) {
    result.Send(TakeKeys(console, stop, 2));  // typed before the start
    result.Send("|");
    // Only then are more keys typed, so that none of them is taken with these.
    console.screen().Print("taken");
    console.Present();
    result.Send(TakeKeys(console, stop, 4));
    return console.Interactive() ? 0 : 3;
  });
  std::string before = session.Settings();
  session.Type("a\x1b[A");
  session.Release();
  ASSERT_TRUE(session.ReadUntil("\x1b[2J", milliseconds{2000}));
  ASSERT_TRUE(session.ReadUntil("taken", milliseconds{2000}));
  std::size_t shown = session.output().size();
  session.Type(
      "\x03\x1a"
      "b");
  std::this_thread::sleep_for(milliseconds{5});
  session.Type("\x1b");  // a lone Escape
  EXPECT_EQ(session.Wait(milliseconds{5000}), 0);
  EXPECT_EQ(result.Received(), std::string("a\0H|\x03\x1a"
                                           "b\x1b",
                                           8));
  EXPECT_EQ(session.output().find('b', shown), std::string::npos);  // not echoed
  EXPECT_EQ(session.Settings(), before);
}

TEST(TerminalConsole, TakesOverTheScreenAndLeavesTheCursorAtTheModelsCursor) {
  auto session = OnConsole(
      30, 100,
      [](Console& console, Stop&) {
        console.screen().MoveCursor(3, 5);
        console.screen().Print("hello \xC4");
        console.ReportFailure("Disk full: out.log");
        return 0;
      },
      [] {
        unsetenv("LC_ALL");
        setenv("LC_CTYPE", "C.UTF-8", 1);
      });
  EXPECT_EQ(session.Wait(milliseconds{5000}), 0);
  const std::string& out = session.output();
  std::size_t hide = out.find("\x1b[?25l");
  ASSERT_NE(hide, std::string::npos);
  EXPECT_LT(hide, out.find("\x1b[2J"));
  EXPECT_NE(out.find("hello ─"), std::string::npos);
  EXPECT_NE(out.find("Disk full: out.log"), std::string::npos);
  // Closing: colours reset, cursor where the model's stands (row 6 after the
  // report), cursor shown; then the guard's restore.
  std::string closing = "\x1b[0m\x1b[6;1H\x1b[?25h";
  EXPECT_NE(out.find(closing), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 6), "\x1b[?25h");
}

TEST(TerminalConsole, CrashSignalPutsTheTerminalBack) {
  auto session = OnConsole(
      25, 80,
      [](Console&, Stop&) {
        std::abort();
        return 0;
      },
      [] {
        rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
      });
  std::string before = session.Settings();
  EXPECT_EQ(session.Wait(milliseconds{5000}), 128 + SIGABRT);
  EXPECT_EQ(session.Settings(), before);
  std::string out = session.output();
  // qemu-user reports the crash itself, after the program's last bytes.
  if (TARNSIFT_EMULATED) out = out.substr(0, out.rfind("qemu: uncaught target signal"));
  ASSERT_GE(out.size(), 6u);
  EXPECT_EQ(out.substr(out.size() - 6), "\x1b[?25h");
}

TEST(TerminalConsole, NarrowShortTerminal) {
  ResultPipe result;
  auto session = OnConsole(10, 40, [&result](Console& console, Stop&) {
    result.Send(std::to_string(console.screen().width()));
    console.screen().MoveCursor(11, 1);
    console.screen().Print("below the terminal");
    try {
      console.screen().MoveCursor(1, 41);
    } catch (const Failure& failure) {
      result.Send(std::string(" ").append(failure.ReportText()));
    }
    return 0;
  });
  EXPECT_EQ(session.Wait(milliseconds{5000}), 0);
  EXPECT_EQ(result.Received(), "40 Illegal function call: needs 41 columns, the terminal has 40");
  EXPECT_EQ(session.output().find("below"), std::string::npos);
  EXPECT_EQ(session.output().find("\x1b[11;"), std::string::npos);
}

TEST(TerminalConsole, ResizeRedrawsAndSuspendRestoresUntilResumed) {
  auto session = OnConsole(25, 80, [](Console& console, Stop& stop) {
    console.screen().Print("status");
    for (int round = 0; round < 10'000; ++round) {
      if (stop.check_wanted()) {
        stop.ClearCheck();
        console.PresentIfDue();
      }
      if (console.TakeKeys([](Key key) { return key == Key::Ordinary('q'); })) return 0;
      std::this_thread::sleep_for(milliseconds{1});
    }
    return 4;
  });
  std::string before = session.Settings();
  session.Release();
  ASSERT_TRUE(session.ReadUntil("status", milliseconds{2000}));
  std::size_t mark = session.output().size();
  session.Resize(30, 90);
  EXPECT_TRUE(session.ReadUntil("\x1b[2J", milliseconds{2000}, mark));
  EXPECT_TRUE(session.ReadUntil("status", milliseconds{2000}, mark));

  kill(session.pid(), SIGTSTP);
  ASSERT_TRUE(session.WaitStopped(milliseconds{2000}));
  EXPECT_EQ(session.Settings(), before);
  mark = session.output().size();
  kill(session.pid(), SIGCONT);
  EXPECT_TRUE(session.ReadUntil("status", milliseconds{2000}, mark));
  EXPECT_NE(session.Settings(), before);
  session.Type("q");
  EXPECT_EQ(session.Wait(milliseconds{5000}), 0);
  EXPECT_EQ(session.Settings(), before);
}

// The stop of the key wait below comes from a timer's signal: a thread
// started in a child forked from the test's threads can deadlock in the
// sanitizers' allocator.
Stop* g_timed_stop = nullptr;
void RecordTimedStop(int) { g_timed_stop->Record(SIGTERM); }

TEST(TerminalConsole, WaitForKeyDropsEarlierKeysAndEndsOnAStopSignal) {
  ResultPipe result;
  auto session = OnConsole(25, 80, [&result](Console& console, Stop& stop) {
    // Until "x" has been typed.
    for (int n = 0, waiting = 0; n < 2000 && waiting == 0; ++n) {
      std::this_thread::sleep_for(milliseconds{1});
      if (ioctl(0, FIONREAD, &waiting) != 0) waiting = 0;
    }
    console.screen().Print("waiting");
    console.WaitForKey("Hit any key");
    result.Send(TakeKeyText(console));
    g_timed_stop = &stop;
    struct sigaction action {};
    action.sa_handler = RecordTimedStop;
    sigaction(SIGALRM, &action, nullptr);
    itimerval in_a_while{};
    in_a_while.it_value.tv_usec = 100000;
    setitimer(ITIMER_REAL, &in_a_while, nullptr);
    console.WaitForKey("Hit any key");
    return 0;
  });
  session.Release();
  ASSERT_TRUE(session.ReadUntil("\x1b[2J", milliseconds{2000}));
  session.Type("x");
  ASSERT_TRUE(session.ReadUntil("waiting", milliseconds{2000}));
  std::this_thread::sleep_for(milliseconds{50});
  session.Type("yz");
  EXPECT_EQ(session.Wait(milliseconds{5000}), 0);
  EXPECT_EQ(result.Received(), "z");  // x dropped, y the key waited for
}

// After a stop, a reader that takes nothing is given up at the end of the
// grace, and one that has room still gets what it has room for; the
// descriptor is left blocking, as the shell that shares it expects.
TEST(WriteAll, GivesUpAtTheEndOfTheGraceAndLeavesTheDescriptorAlone) {
  const test_support::WaitBound bound(
      std::chrono::seconds{10}, "the write to a full pipe to give up at the end of the grace");
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  test_support::FillUntilFull(ends[1]);
  const int flags = fcntl(ends[1], F_GETFL);
  Stop stop(milliseconds{0});
  stop.Record(SIGTERM);
  EXPECT_FALSE(WriteAll(ends[1], "more", &stop));
  EXPECT_EQ(fcntl(ends[1], F_GETFL), flags);
  std::string taken(4096, '\0');
  ASSERT_GT(read(ends[0], taken.data(), taken.size()), 0);
  EXPECT_TRUE(WriteAll(ends[1], "more", &stop));
  EXPECT_EQ(fcntl(ends[1], F_GETFL), flags);
  close(ends[0]);
  close(ends[1]);
}

}  // namespace
}  // namespace tarnsift::console
