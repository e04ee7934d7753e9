// The program in a terminal it shares with a shell and other programs, as an
// operator meets it: pastes, keys over a slow link, job control, runs in the
// background and a dumb terminal. The run's input is a pipe that stalls, so
// that every key and signal meets a copy that is certainly still going.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/child_process.h"
#include "e2e/program_runner.h"
#include "support/descriptors.h"
#include "support/pty_session.h"

namespace tarnsift::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

const char kJob[] = "FI=in.fifo\r\nFO=out.log\r\nLD=X\r\n";

// The program as a shell's foreground job, `set_up` run in it first, then
// what the shell would read next from the terminal: the bytes left typed
// there, written to "leftover".
PtySession ProgramThenShell(const fs::path& dir, const std::function<void()>& set_up = {}) {
  return PtySession::Function(
      [dir, set_up] {
        if (chdir(dir.c_str()) != 0) return 126;
        const pid_t job = fork();
        if (job == 0) {
          if (set_up) set_up();
          execl(TARNSIFT_BINARY, TARNSIFT_BINARY, "job.cfg", static_cast<char*>(nullptr));
          _exit(127);
        }
        int status = 0;
        waitpid(job, &status, 0);
        termios mode{};
        tcgetattr(0, &mode);
        termios at_once = mode;
        at_once.c_lflag &= ~static_cast<tcflag_t>(ICANON);
        at_once.c_cc[VMIN] = 0;
        at_once.c_cc[VTIME] = 0;
        tcsetattr(0, TCSANOW, &at_once);
        std::string left;
        char buffer[4096];
        for (ssize_t got; (got = read(0, buffer, sizeof buffer)) > 0;) left.append(buffer, got);
        tcsetattr(0, TCSANOW, &mode);
        WriteFileBytes(dir / "leftover", left);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      },
      25, 80);
}

PtySession JobInTerminal(const fs::path& dir) { return InTerminal(dir, {"job.cfg"}); }

// A run of kJob in a folder of its own, started there by `start`, whose
// input is a pipe that holds kFed and then stalls: the copy is certainly
// still going when a key or a signal comes.
struct StalledRun {
  explicit StalledRun(const std::function<PtySession(const fs::path&)>& start = JobInTerminal)
      : session(start(WithJob(dir))) {
    input.Write(kFed);
  }

  // Lets the run start and waits until it shows the status screen and has
  // read what the pipe holds.
  ::testing::AssertionResult ReleasedAndCopying() {
    session.Release();
    if (!session.ReadUntil("Hit 'A' to abort anytime", milliseconds{5000})) {
      return ::testing::AssertionFailure() << "no status screen";
    }
    if (!input.WaitUntilRead()) return ::testing::AssertionFailure() << "the input was not read";
    return ::testing::AssertionSuccess();
  }

  // A key typed, a line more fed, then the input's end, to a run that leaves
  // the terminal to the shell: the line is copied, the run ends with status
  // 0, and the terminal keeps the shell's settings, `shell`, throughout.
  void FedToTheEndLeavingTheTerminal(const std::string& shell) {
    session.Type("a");  // left for the shell
    input.Write("three\r\n");
    ASSERT_TRUE(input.WaitUntilRead());
    EXPECT_EQ(session.Settings(), shell);
    input.Close();
    EXPECT_EQ(session.Wait(milliseconds{5000}), 0);
    EXPECT_EQ(dir.Read("out.log"), kFed + "three\r\n");
  }

  const ScratchFolder dir;
  PtySession session;
  // Opened after the fork, so that only the test holds the pipe's writing end.
  StalledPipe input{dir / "in.fifo"};

 private:
  static const fs::path& WithJob(const ScratchFolder& dir) {
    dir.Write("job.cfg", kJob);
    return dir.path();
  }
};

// Every key waiting is taken at each look: an A behind a long paste stops
// the copy at once, and nothing of the paste is left for the shell.
TEST(SharedTerminal, PastesAreTakenWhole) {
  const struct {
    const char* what;
    std::string paste;
    bool typed_ahead;
    int exit_status;
  } cases[] = {
      {"A amid keys typed ahead", std::string(1500, 'x') + "A" + std::string(1500, 'y'), true, 3},
      {"A after a paste", std::string(3000, 'x') + "A", false, 3},
      {"a paste five times the terminal's buffer", std::string(21600, 'x'), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StalledRun run([](const fs::path& dir) { return ProgramThenShell(dir); });
    auto& [dir, session, input] = run;
    if (c.typed_ahead) session.Type(c.paste);
    session.Release();
    ASSERT_TRUE(session.ReadUntil("Hit 'A' to abort anytime", milliseconds{5000}));
    if (!c.typed_ahead) {
      ASSERT_TRUE(input.WaitUntilRead());
      session.Type(c.paste);
      session.ReadFor(milliseconds{1000});  // some 30 looks, to take the last of it
      input.Close();
    }
    EXPECT_EQ(session.Wait(milliseconds{5000}), c.exit_status);
    EXPECT_TRUE(kFed.starts_with(dir.Read("out.log")));
    if (!c.typed_ahead) {
      EXPECT_EQ(dir.Read("out.log"), kFed);
    }
    EXPECT_EQ(dir.Read("leftover").size(), 0u) << "left for the shell";
  }
}

// Keys that never stop coming after the A (a key stuck down, a noisy line)
// hold the end for two seconds at most: the rest is then left for the shell.
TEST(SharedTerminal, KeysThatNeverStopHoldTheEndTwoSecondsAtMost) {
  StalledRun run;
  auto& session = run.session;
  ASSERT_TRUE(run.ReleasedAndCopying());
  session.Type("a");
  const auto typed = std::chrono::steady_clock::now();
  int status = -1;
  while (status < 0 && std::chrono::steady_clock::now() - typed < std::chrono::seconds{6}) {
    session.Type("x");
    session.ReadFor(milliseconds{30});
    status = session.Wait(milliseconds{0});
  }
  EXPECT_EQ(status, 3) << "still running while the keys came";
  EXPECT_LT(std::chrono::steady_clock::now() - typed, std::chrono::milliseconds{4000});
}

// Over a slow link the bytes of a cursor key arrive apart: still one key,
// never the A key; the A key alone still stops the copy.
TEST(SharedTerminal, CursorKeysSplitByASlowLinkAreNotTheAKey) {
  const struct {
    std::vector<std::string> parts;
    int gap_ms;
  } keys[] = {
      {{"\x1b", "[A"}, 50},      {{"\x1b", "[A"}, 500},        {{"\x1b[", "A"}, 500},
      {{"\x1b", "O", "A"}, 300}, {{"\x1b", "[1;5", "A"}, 300},
  };
  StalledRun run;
  auto& [dir, session, input] = run;
  ASSERT_TRUE(run.ReleasedAndCopying());
  for (const auto& key : keys) {
    for (const std::string& part : key.parts) {
      session.Type(part);
      session.ReadFor(milliseconds{key.gap_ms});
    }
  }
  session.ReadFor(milliseconds{1500});
  EXPECT_EQ(session.output().find("Lines Deleted:"), std::string::npos)
      << "stopped by a cursor key";
  session.Type("A");
  EXPECT_EQ(session.Wait(milliseconds{5000}), 3);
  EXPECT_EQ(dir.Read("out.log"), kFed);
}

// However the run was stopped, resuming sets the program's mode again (the
// shell may have set its own meanwhile) and redraws the screen; SIGTTIN and
// SIGTTOU do not stop it. A mode another program set without any stop
// (stty from another shell) is put back at the next frame in the same way,
// so that the keys typed are the run's and none is left for the shell.
TEST(SharedTerminal, ResumedAfterAnyStop) {
  const struct {
    int signal_number;  // 0: another program set its mode, no signal
    bool stops;
  } cases[] = {{SIGSTOP, true}, {SIGTSTP, true}, {SIGTTIN, false}, {SIGTTOU, false}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal_number != 0 ? sigabbrev_np(c.signal_number) : "no signal");
    StalledRun run;
    auto& [dir, session, input] = run;
    const termios shell = session.Mode();
    ASSERT_TRUE(run.ReleasedAndCopying());
    const std::string program_mode = session.Settings();
    if (c.signal_number != 0) kill(session.pid(), c.signal_number);
    EXPECT_EQ(session.WaitStopped(milliseconds{c.stops ? 2000 : 300}), c.stops);
    if (c.signal_number == SIGTSTP) {
      EXPECT_EQ(session.Settings(), SettingsText(shell)) << "put back while stopped";
    }
    session.SetMode(shell);  // as a shell sets its own
    const std::size_t mark = session.output().size();
    if (c.signal_number != 0) kill(session.pid(), SIGCONT);
    input.Write("three\r\n");
    ASSERT_TRUE(input.WaitUntilRead()) << "the copy waits for a key";
    EXPECT_TRUE(session.ReadUntil("\x1b[2J", milliseconds{2000}, mark)) << "not redrawn";
    EXPECT_EQ(session.Settings(), program_mode);
    // Not a whole line: in the shell's mode it would wait there for the shell.
    session.Type("a");
    EXPECT_EQ(session.Wait(milliseconds{5000}), 3);
    EXPECT_EQ(dir.Read("out.log"), kFed + "three\r\n");
    EXPECT_EQ(session.Settings(), SettingsText(shell));
  }
}

// Output to a pipe (a pager, tee): the terminal's settings are not touched,
// so a pager that saves and restores them finds the shell's, and Ctrl-C is
// the interrupt it always is.
TEST(SharedTerminal, OutputToAPipeLeavesTheTerminalToOthers) {
  StalledRun run([](const fs::path& dir) {
    const std::string plain = (dir / "plain.out").string();
    return InTerminal(dir, {"job.cfg"}, [plain] {
      const int out = open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      close(out);
    });
  });
  auto& [dir, session, input] = run;
  const std::string before = session.Settings();
  session.Release();
  ASSERT_TRUE(input.WaitUntilRead());
  EXPECT_EQ(session.Settings(), before);
  session.Type("a\x03");
  EXPECT_EQ(session.Wait(milliseconds{5000}), 128 + SIGINT);
  EXPECT_EQ(dir.Read("out.log"), kFed);
  EXPECT_EQ(session.Settings(), before);
}

// A small job-control shell in the terminal, with TOSTOP set so that a job
// writing from the background would be stopped: it runs the program as a
// job of its own, in the background from the start (given the terminal,
// still running, when the test asks with the file "fg"), or in the
// foreground until the test asks (the file "stop") for the program to be
// stopped, the terminal taken back with the shell's settings and the job
// continued in the background ("bg"; the file "background" then). The job
// has a second process, as a pipeline would. The shell's exit status is the
// program's, 99 when the program was stopped in the background, 98 when the
// other process of its job was.
PtySession ShellWithJob(const fs::path& dir, bool foreground_first, int columns = 80) {
  return PtySession::Function(
      [dir, foreground_first] {
        if (chdir(dir.c_str()) != 0) return 126;
        termios shell{};
        tcgetattr(0, &shell);
        shell.c_lflag |= TOSTOP;
        tcsetattr(0, TCSANOW, &shell);
        signal(SIGTTOU, SIG_IGN);  // taking the terminal back from a job
        const pid_t job = fork();
        if (job == 0) {
          setpgid(0, 0);
          signal(SIGTTOU, SIG_DFL);
          execl(TARNSIFT_BINARY, TARNSIFT_BINARY, "job.cfg", static_cast<char*>(nullptr));
          _exit(127);
        }
        setpgid(job, job);
        const pid_t partner = fork();
        if (partner == 0) {
          setpgid(0, job);
          signal(SIGTTOU, SIG_DFL);
          pause();
          _exit(0);
        }
        setpgid(partner, job);
        int status = 0;
        bool ended = false;
        if (!foreground_first) {
          while (!fs::exists(dir / "fg")) {
            if (waitpid(job, &status, WNOHANG | WUNTRACED) == job) {
              ended = true;
              break;
            }
            std::this_thread::sleep_for(milliseconds{10});
          }
          if (!ended) tcsetpgrp(0, job);
        } else {
          tcsetpgrp(0, job);
          for (int i = 0; i < 1000 && !fs::exists(dir / "stop"); ++i) {
            std::this_thread::sleep_for(milliseconds{10});
          }
          kill(job, SIGSTOP);
          waitpid(job, &status, WUNTRACED);
          tcsetpgrp(0, getpgrp());
          tcsetattr(0, TCSANOW, &shell);
          kill(job, SIGCONT);
          WriteFileBytes(dir / "background", "");
        }
        if (!ended) waitpid(job, &status, WUNTRACED);
        int partner_status = 0;
        const bool partner_stopped =
            waitpid(partner, &partner_status, WNOHANG | WUNTRACED) == partner &&
            WIFSTOPPED(partner_status);
        kill(partner, SIGKILL);
        if (WIFSTOPPED(status)) {
          kill(job, SIGKILL);
          return 99;
        }
        if (partner_stopped) return 98;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      },
      25, columns);
}

// A run in the background leaves the terminal alone: no settings changed, no
// key read, no frame drawn, never stopped; it ends with the plain-text screen,
// whatever the terminal's width, since it draws none.
TEST(SharedTerminal, BackgroundRunLeavesTheTerminalAlone) {
  const struct {
    const char* name;
    bool foreground_first;
    int columns;
  } cases[] = {
      {"started in the background", false, 80},
      {"stopped, then continued in the background", true, 80},
      {"started in the background in 60 columns", false, 60},
  };
  for (const auto& [name, foreground_first, columns] : cases) {
    SCOPED_TRACE(name);
    // Structured bindings are captured through copies of their own.
    StalledRun run([first = foreground_first, width = columns](const fs::path& dir) {
      return ShellWithJob(dir, first, width);
    });
    auto& [dir, session, input] = run;
    session.Release();
    ASSERT_TRUE(input.WaitUntilRead());
    if (foreground_first) {
      ASSERT_TRUE(session.ReadUntil("Hit 'A' to abort anytime", milliseconds{5000}));
      WriteFileBytes(dir / "stop", "");
      for (int i = 0; i < 500 && !fs::exists(dir / "background"); ++i) {
        session.ReadFor(milliseconds{10});
      }
      ASSERT_TRUE(fs::exists(dir / "background"));
    }
    session.ReadFor(milliseconds{300});
    const std::string shell = session.Settings();
    const std::size_t mark = session.output().size();
    ASSERT_NO_FATAL_FAILURE(run.FedToTheEndLeavingTheTerminal(shell));
    const std::string shown = session.output().substr(mark);
    EXPECT_EQ(shown.find("\x1b[2J"), std::string::npos) << "drawn from the background";
    EXPECT_EQ(shown.find("\x1b[?25l"), std::string::npos) << "drawn from the background";
    EXPECT_NE(shown.find("\r\n  Lines Deleted: 0\r\n"), std::string::npos)
        << "no plain-text screen";
    if (!foreground_first) {
      EXPECT_EQ(session.output().find('\x1b'), std::string::npos);
    }
    EXPECT_EQ(session.Settings(), shell);
  }
}

// Started in a session of its own (setsid) from a shell's terminal, the run
// has that terminal on standard output but not as its controlling one: it
// treats it as from the background, draws nothing, leaves a key typed for
// the shell and ends with the plain-text screen.
TEST(SharedTerminal, TerminalOfAnotherSessionIsLeftAlone) {
  const struct {
    const char* what;
    bool input_from_terminal;
  } cases[] = {
      {"standard input the terminal", true},
      {"standard input /dev/null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool input_from_terminal = c.input_from_terminal;
    StalledRun run([input_from_terminal](const fs::path& dir) {
      return ProgramThenShell(dir, [input_from_terminal] {
        if (!input_from_terminal) dup2(open("/dev/null", O_RDONLY), 0);
        setsid();
      });
    });
    auto& [dir, session, input] = run;
    const std::string shell = session.Settings();
    session.Release();
    ASSERT_TRUE(input.WaitUntilRead());
    ASSERT_NO_FATAL_FAILURE(run.FedToTheEndLeavingTheTerminal(shell));
    EXPECT_EQ(session.output().find('\x1b'), std::string::npos) << "drawn over the shell";
    EXPECT_NE(session.output().find("\r\n  Lines Deleted: 0\r\n"), std::string::npos)
        << "no plain-text screen";
    EXPECT_EQ(dir.Read("leftover"), "a");
    EXPECT_EQ(session.Settings(), shell);
  }
}

// A run started in the background and brought to the foreground while it
// runs takes the terminal then: the screen is drawn and the A key read.
TEST(SharedTerminal, BackgroundRunBroughtToTheForegroundTakesTheTerminal) {
  StalledRun run([](const fs::path& dir) { return ShellWithJob(dir, false); });
  auto& [dir, session, input] = run;
  session.Release();
  ASSERT_TRUE(input.WaitUntilRead());
  const std::string shell = session.Settings();
  EXPECT_EQ(session.output().find('\x1b'), std::string::npos);
  WriteFileBytes(dir / "fg", "");
  ASSERT_TRUE(session.ReadUntil("Hit 'A' to abort anytime", milliseconds{5000}));
  EXPECT_NE(session.Settings(), shell) << "the keys are not in the program's mode";
  session.Type("a");
  EXPECT_EQ(session.Wait(milliseconds{5000}), 3);
  EXPECT_EQ(dir.Read("out.log"), kFed);
  EXPECT_EQ(session.Settings(), shell);
}

// TERM=dumb: no control sequence at all, the plain-text screen at the end,
// and the keys still read from the terminal.
TEST(SharedTerminal, DumbTerminalGetsPlainTextAndStillTakesKeys) {
  StalledRun run([](const fs::path& dir) {
    return InTerminal(dir, {"job.cfg"}, [] { setenv("TERM", "dumb", 1); });
  });
  auto& [dir, session, input] = run;
  const std::string before = session.Settings();
  session.Release();
  ASSERT_TRUE(input.WaitUntilRead());
  EXPECT_NE(session.Settings(), before) << "the keys are not in the program's mode";
  session.Type("a");
  EXPECT_EQ(session.Wait(milliseconds{5000}), 3);
  EXPECT_EQ(dir.Read("out.log"), kFed);
  EXPECT_EQ(session.output().find('\x1b'), std::string::npos);
  EXPECT_NE(session.output().find("\r\n  Lines Deleted: 0\r\n"), std::string::npos)
      << session.output();
  EXPECT_EQ(session.Settings(), before);
}

// True while the process has `path` open.
bool HoldsFile(pid_t pid, const fs::path& path) {
  std::error_code error;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    if (fs::equivalent(fs::read_symlink(fd.path(), error), path, error)) return true;
  }
  return false;
}

// Waits for `done`, twenty seconds at most: an emulated run reads the gigabyte slowly.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(milliseconds{10});
  return done();
}

// Output suspended on the terminal (XOFF, Scroll Lock, a frozen link) from
// before the start or from the middle of the run: frames the terminal does
// not take are dropped, so the copy runs at its own pace and the A key still
// stops it; the last screen waits until output is resumed, then shows.
TEST(SharedTerminal, SuspendedOutputNeverHoldsTheCopy) {
  const struct {
    const char* what;
    bool fifo;  // else a sparse regular file, a gigabyte long, with a line at its end
    bool before_start;
    int exit_status;
  } cases[] = {
      {"regular file, suspended before the start", false, true, 0},
      {"regular file, suspended mid-run", false, false, 0},
      {"named pipe and the A key, suspended before the start", true, true, 3},
      {"named pipe and the A key, suspended mid-run", true, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ScratchFolder dir;
    const fs::path in = dir / (c.fifo ? "in.fifo" : "in.log");
    dir.Write("job.cfg", "FI=" + in.filename().string() + "\r\nFO=out.log\r\nLD=X\r\n");
    std::optional<StalledPipe> input;
    if (c.fifo) {
      input.emplace(in);
      input->Write(kFed);
    } else {
      dir.Write("in.log", kFed);
      fs::resize_file(in, std::uintmax_t{1} << 30);
      std::ofstream(in, std::ios::app) << "\r\nlast\r\n";
    }
    PtySession session = InTerminal(dir.path(), {"job.cfg"});
    const std::string before = session.Settings();
    if (c.before_start) session.SuspendOutput(true);
    session.Release();
    if (!c.before_start) {
      ASSERT_TRUE(session.ReadUntil("Hit 'A' to abort anytime", milliseconds{5000}));
      session.SuspendOutput(true);
    }
    const std::size_t mark = session.output().size();
    if (c.fifo) {
      ASSERT_TRUE(input->WaitUntilRead());
      session.Type("a");
    }
    const std::string copied = c.fifo ? kFed : kFed + "\r\nlast\r\n";
    EXPECT_TRUE(WaitFor([&] { return dir.Read("out.log") == copied; })) << dir.Read("out.log");
    EXPECT_TRUE(WaitFor([&] { return !HoldsFile(session.pid(), in); })) << "the copy did not end";
    session.ReadFor(milliseconds{100});
    EXPECT_EQ(session.output().size(), mark) << "written while output was suspended";
    session.SuspendOutput(false);
    EXPECT_EQ(session.Wait(milliseconds{10000}), c.exit_status);
    EXPECT_NE(session.output().find("Lines Deleted:", mark), std::string::npos);
    EXPECT_TRUE(CursorLeftShown(session.output()));
    EXPECT_EQ(session.Settings(), before);
  }
}

// Where a control sequence in `shown` is cut off by the next one, or npos:
// CSI runs from ESC [ through its parameters and intermediates to a final
// byte, SCS is ESC ( and one byte.
std::size_t FirstTornSequence(std::string_view shown) {
  for (std::size_t at = shown.find('\x1b'); at != std::string_view::npos;
       at = shown.find('\x1b', at + 1)) {
    std::size_t end = at + 1;
    if (end < shown.size() && shown[end] == '[') {
      do {
        ++end;
      } while (end < shown.size() && shown[end] >= 0x20 && shown[end] <= 0x3f);
      if (end >= shown.size() || shown[end] < 0x40 || shown[end] > 0x7e) return at;
    } else if (end < shown.size() && shown[end] == '(') {
      if (end + 1 >= shown.size() || shown[end + 1] == '\x1b') return at;
    } else {
      return at;
    }
  }
  return std::string_view::npos;
}

// A slow link (300 bytes a second) whose buffer is already full: the copy
// goes on at its own pace, the A key still stops it, and each frame the
// link takes goes out whole, no control sequence ever cut off by another;
// the last screen arrives in full.
TEST(SharedTerminal, SlowLinkGetsWholeFrames) {
  const ScratchFolder dir;
  dir.Write("job.cfg", kJob);
  StalledPipe input(dir / "in.fifo");
  PtySession session =
      InTerminal(dir.path(), {"job.cfg"}, [] { test_support::FillUntilFull(STDOUT_FILENO); });
  session.Release();
  std::string fed;
  for (int line = 1; line <= 20; ++line) {
    fed += "line " + std::to_string(line) + "\r\n";
    input.Write("line " + std::to_string(line) + "\r\n");
    session.ReadSlowly(300, milliseconds{150});
  }
  ASSERT_TRUE(input.WaitUntilRead(1)) << "the copy waited for the link";
  session.Type("a");
  EXPECT_EQ(session.Wait(milliseconds{10000}), 3);
  EXPECT_EQ(dir.Read("out.log"), fed);
  const std::string shown = session.output().substr(session.output().find('\x1b'));
  const std::size_t torn = FirstTornSequence(shown);
  EXPECT_EQ(torn, std::string::npos) << shown.substr(torn == std::string::npos ? 0 : torn, 40);
  EXPECT_NE(shown.find("Lines Deleted:"), std::string::npos);
  EXPECT_TRUE(CursorLeftShown(shown));
}

}  // namespace
}  // namespace tarnsift::e2e
