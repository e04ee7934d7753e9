// Signals, limits and a host that refuses threads, met by a real run in both
// modes: the run ends at a line boundary with its own exit status, the output
// whole lines, and a terminal given back exactly as it was found.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/child_process.h"
#include "e2e/fault_helpers.h"
#include "e2e/program_runner.h"
#include "e2e/tmux_session.h"
#include "run/signals.h"
#include "support/descriptors.h"
#include "support/pty_session.h"

namespace tarnsift::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test_support::FillUntilFull;
using test_support::FlagsWatch;
using test_support::TerminalPair;

const std::string kQuietNotice = "                        Tarn Sifter v1.0 Working.";

// What a stalled input delivers before a stop signal, and what the copy
// makes of it: the dump line's look-ahead has come, so all three are decided.
const std::string kFedWithDumpLine = std::string("one\r\ntwo ") + kDumpWord + "\r\nthree\r\n";
const std::string kFedKept = "one\r\nthree\r\n";

// A run whose input has stalled after kFedWithDumpLine, ended by a signal in
// each mode: the output holds the lines decided, the screen shows their
// counters and the summary, and the last line names the signal.
void ExpectStoppedBy(const fs::path& dir, int signal_number, const std::string& name,
                     const std::function<void()>& set_up = {}) {
  WriteFileBytes(dir / "job.cfg", Job("in.fifo"));
  const std::string stop_line = "Stopped by " + name + ".";
  const auto with_default = [signal_number, set_up] {
    signal(signal_number, SIG_DFL);  // as a shell would start it
    if (set_up) set_up();
  };
  const auto fresh_input = [&dir] {
    fs::remove(dir / "in.fifo");
    fs::remove(dir / "out.log");
    auto input = std::make_unique<StalledPipe>(dir / "in.fifo");
    input->Write(kFedWithDumpLine);
    return input;
  };
  const struct {
    const char* mode;
    std::vector<std::string> args;
    std::vector<std::string> shown;  // in order, each a line of its own
  } plain_modes[] = {
      {"quiet mode", {"job.cfg", "/NS"}, {kQuietNotice}},
      {"plain-text screen",
       {"job.cfg"},
       {"  Reading Line # 3", "  Writing Line # 2", "  Lines Deleted: 1"}},
  };
  for (const auto& m : plain_modes) {
    SCOPED_TRACE(m.mode);
    const auto input = fresh_input();
    const Capture capture(dir / "plain.out");
    const pid_t pid = SpawnProgram(dir, m.args, capture.fd(), with_default);
    ASSERT_TRUE(input->WaitUntilRead());
    kill(pid, signal_number);
    EXPECT_EQ(WaitForExit(pid), 128 + signal_number);
    EXPECT_EQ(ReadFileBytes(dir / "out.log"), kFedKept);
    const std::string text = std::string(1, '\n').append(capture.Text());
    std::size_t at = 0;
    for (const std::string& line : m.shown) {
      at = text.find("\n" + line + "\n", at);
      ASSERT_NE(at, std::string::npos) << line << " missing or out of order in" << text;
    }
    EXPECT_TRUE(text.ends_with("\n" + stop_line + "\n")) << text;
  }
  const auto input = fresh_input();
  PtySession session = InTerminal(dir, {"job.cfg"}, with_default);
  const std::string before = session.Settings();
  session.Release();
  ASSERT_TRUE(session.ReadUntil("Hit 'A' to abort anytime", milliseconds{5000}));
  ASSERT_TRUE(input->WaitUntilRead());
  kill(session.pid(), signal_number);
  EXPECT_EQ(session.Wait(milliseconds{10000}), 128 + signal_number) << "screen mode";
  EXPECT_EQ(ReadFileBytes(dir / "out.log"), kFedKept) << "screen mode";
  EXPECT_EQ(session.Settings(), before);
  EXPECT_TRUE(CursorLeftShown(session.output()));
  const std::size_t summary = session.output().rfind("Lines Deleted:");
  ASSERT_NE(summary, std::string::npos) << "screen mode";
  EXPECT_NE(session.output().find(stop_line + "\r", summary), std::string::npos);
  EXPECT_EQ(session.output().find("Hit any key"), std::string::npos);
}

// Every signal whose default action ends the process stops the run as
// the A key does; the crash signals are the terminal guard's. The program's
// own list is the one tried, after it is checked to hold every such signal.
TEST(StopSignals, EveryTerminatingSignalStopsTheRunCleanly) {
  std::vector<int> signals(run::StopSignals().begin(), run::StopSignals().end());
  const int not_stops[] = {SIGCHLD, SIGCONT,  SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU,
                           SIGURG,  SIGWINCH, SIGKILL, SIGSEGV, SIGBUS,  SIGILL,
                           SIGFPE,  SIGABRT,  SIGTRAP, SIGPIPE, SIGXFSZ};
  for (int signal_number = 1; signal_number < SIGRTMIN; ++signal_number) {
    if (std::find(std::begin(not_stops), std::end(not_stops), signal_number) !=
        std::end(not_stops)) {
      continue;
    }
    // Numbers between the last named signal and SIGRTMIN are the C library's own.
    if (sigabbrev_np(signal_number) == nullptr) continue;
    EXPECT_TRUE(std::find(signals.begin(), signals.end(), signal_number) != signals.end())
        << "not a stop signal: SIG" << sigabbrev_np(signal_number);
  }
  signals.push_back(SIGRTMIN);
  signals.push_back(SIGRTMAX);
  const ScratchFolder dir;
  for (const int signal_number : signals) {
    // qemu-user delivers a real-time signal sent to it as another one.
    if (TARNSIFT_EMULATED && signal_number >= SIGRTMIN) {
      std::cout << "real-time signal " << signal_number << " left out under the emulator\n";
      continue;
    }
    // The names are the shell's, as tests/run/signals_test.cc checks.
    const std::string name = run::StopSignalName(signal_number);
    SCOPED_TRACE(name);
    const fs::path folder = dir / std::to_string(signal_number);
    fs::create_directory(folder);
    ExpectStoppedBy(folder, signal_number, name);
    if (HasFatalFailure()) return;
  }
}

// Held open by the test while the run goes on: the other end of a named pipe.
class HeldOpen {
 public:
  HeldOpen(const fs::path& path, int flags) : fd_(open(path.c_str(), flags | O_CLOEXEC)) {}
  ~HeldOpen() { close(fd_); }
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;

 private:
  int fd_;
};

// A named pipe that the test keeps writing lines into, one every 2 ms, so
// that the counters change at every frame.
class FedPipe {
 public:
  explicit FedPipe(const fs::path& path)
      : pipe_(path), feeder_([this] {
          while (feeding_.load()) {
            pipe_.Write("line\r\n");
            std::this_thread::sleep_for(milliseconds{2});
          }
        }) {}
  ~FedPipe() {
    feeding_.store(false);
    feeder_.join();
  }
  FedPipe(const FedPipe&) = delete;
  FedPipe& operator=(const FedPipe&) = delete;

 private:
  StalledPipe pipe_;
  std::atomic<bool> feeding_{true};
  std::thread feeder_;
};

// Wherever the run waits for another process, or reads a zero fill that
// never ends, SIGTERM ends it within the grace, with the lines decided before
// it in the output; standard output, which the shell shares, never turns
// non-blocking.
TEST(StopSignals, EndTheRunWhereverItWaits) {
  using Prepare = std::function<std::shared_ptr<void>(const ScratchFolder&)>;
  const std::string big_log = CallerLog(200000);
  const struct {
    const char* what;
    std::string config;                 // FI and FO
    Prepare prepare;                    // makes the files; returns what is held during the run
    std::optional<std::string> output;  // none: the output is never opened
    bool screen = false;                // the plain screen, into a full standard output
    bool terminal = false;              // the screen's frames, on a terminal as standard output
  } cases[] = {
      {"the configuration, a named pipe that stays silent", "",
       [](const ScratchFolder& dir) { return std::make_shared<StalledPipe>(dir / "job.fifo"); },
       std::nullopt},
      {"the input, a named pipe that never had a writer", Job("in.fifo"),
       [](const ScratchFolder& dir) {
         mkfifo((dir / "in.fifo").c_str(), 0600);
         return nullptr;
       },
       std::nullopt},
      {"the input, a named pipe that stays silent", Job("in.fifo"),
       [](const ScratchFolder& dir) {
         auto input = std::make_shared<StalledPipe>(dir / "in.fifo");
         input->Write(kFed);
         return input;
       },
       kFed},
      {"the output, a named pipe that never had a reader", Job("in.log", "out.fifo"),
       [](const ScratchFolder& dir) {
         dir.Write("in.log", kFed);
         mkfifo((dir / "out.fifo").c_str(), 0600);
         return nullptr;
       },
       std::nullopt},
      {"the output, a named pipe whose reader takes nothing", Job("in.log", "out.fifo"),
       [&](const ScratchFolder& dir) {
         dir.Write("in.log", big_log);
         mkfifo((dir / "out.fifo").c_str(), 0600);
         return std::make_shared<HeldOpen>(dir / "out.fifo", O_RDONLY | O_NONBLOCK);
       },
       std::nullopt},
      {"the output, standard output that nobody reads", Job("in.log", "/dev/stdout"),
       [&](const ScratchFolder& dir) {
         dir.Write("in.log", big_log);
         return nullptr;
       },
       std::nullopt},
      {"the screen, standard output that takes nothing", Job("in.log"),
       [&](const ScratchFolder& dir) {
         dir.Write("in.log", kFed);
         return nullptr;
       },
       kFed, true},
      {"the input, a log with a hole that has no end", Job("in.log"),
       [](const ScratchFolder& dir) {
         dir.Write("in.log", "first line\r\nhead of");
         fs::resize_file(dir / "in.log", std::uintmax_t{1} << 40);
         return nullptr;
       },
       "first line\r\n"},
      {"the input, a device of zero bytes", Job("/dev/zero"), nullptr, ""},
      {"the screen, a terminal drawn on at every frame", Job("in.fifo"),
       [](const ScratchFolder& dir) { return std::make_shared<FedPipe>(dir / "in.fifo"); },
       std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ScratchFolder dir;
    const std::string config = c.config.empty() ? "job.fifo" : "job.cfg";
    if (!c.config.empty()) dir.Write(config, c.config);
    const std::shared_ptr<void> held = c.prepare ? c.prepare(dir) : nullptr;
    // Standard output is a pipe that is read only after the run, or a
    // terminal that nobody reads, made the run's controlling one so that
    // frames are drawn on it.
    int ends[2];
    std::optional<TerminalPair> terminal;
    if (c.terminal) {
      terminal.emplace();
      ASSERT_GE(terminal->screen, 0);
      ends[0] = terminal->master;
      ends[1] = terminal->screen;
    } else {
      ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    }
    if (c.screen) FillUntilFull(ends[1]);
    const std::vector<std::string> args = c.screen || c.terminal
                                              ? std::vector<std::string>{config}
                                              : std::vector<std::string>{config, "/NS"};
    const bool terminal_case = c.terminal;
    const pid_t pid = SpawnProgram(dir.path(), args, ends[1], [terminal_case] {
      setenv("TERM", "xterm", 1);
      if (terminal_case && setsid() >= 0) ioctl(STDOUT_FILENO, TIOCSCTTY, 0);
    });
    // A frame's write lasts microseconds: the terminal is watched without pause.
    FlagsWatch flags(ends[1], std::chrono::microseconds{c.terminal ? 0 : 500});
    std::this_thread::sleep_for(milliseconds{400});
    kill(pid, SIGTERM);
    const int status = WaitForExit(pid, 5);
    const bool changed = flags.Finish();
    if (!terminal) {
      close(ends[0]);
      close(ends[1]);
    }
    terminal.reset();
    EXPECT_EQ(status, 128 + SIGTERM) << "the stop was not acted on";
    EXPECT_FALSE(changed) << "standard output turned non-blocking";
    if (c.output) {
      EXPECT_EQ(dir.Read("out.log"), *c.output);
    } else if (c.config.find("out.log") != std::string::npos && !c.terminal) {
      EXPECT_FALSE(fs::exists(dir / "out.log")) << "the output was opened";
    }
  }
}

// A stop signal during a failure's key wait ends the wait, but the run had
// already ended in the failure: its exit status and its last line stand.
TEST(StopSignals, DuringAFailuresKeyWaitEndOnlyTheWait) {
  const ScratchFolder dir;
  dir.Write("job.cfg", Job("missing.log"));
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    PtySession session =
        InTerminal(dir.path(), {"job.cfg"}, [signal_number] { signal(signal_number, SIG_DFL); });
    const std::string before = session.Settings();
    session.Release();
    ASSERT_TRUE(session.ReadUntil("Hit any key to return to system", milliseconds{5000}))
        << session.output();
    kill(session.pid(), signal_number);
    EXPECT_EQ(session.Wait(milliseconds{5000}), 1);
    EXPECT_NE(session.output().find("File not found: missing.log"), std::string::npos);
    EXPECT_EQ(session.output().find("Stopped by"), std::string::npos) << session.output();
    EXPECT_EQ(session.Settings(), before);
    EXPECT_TRUE(CursorLeftShown(session.output()));
  }
}

// In a real terminal the counters and the summary stand as after the A key,
// and the stop line takes the row where the shell's prompt would have come.
TEST(StopSignals, StopLineStandsWhereThePromptWouldCome) {
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  const ScratchFolder dir;
  dir.Write("job.cfg", Job("in.fifo"));
  StalledPipe input(dir / "in.fifo");
  input.Write(kFedWithDumpLine);
  const std::string program = ShellQuote(TARNSIFT_BINARY);
  TmuxSession tmux(
      dir.path(),
      "sh -c 'echo $$ > run.pid; exec \"$0\" job.cfg' " + program + "; echo exit $?; sleep 60", 80,
      25);
  ASSERT_TRUE(tmux.WaitForText("Hit 'A' to abort anytime")) << tmux.CaptureText();
  ASSERT_TRUE(input.WaitUntilRead());
  kill(std::stoi(dir.Read("run.pid")), SIGTERM);
  ASSERT_TRUE(tmux.WaitForText("exit 143")) << tmux.CaptureText();
  std::vector<std::string> rows;
  std::istringstream lines(tmux.CaptureText());
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  rows.resize(25);
  EXPECT_EQ(rows[9], "  Reading Line # 3");
  EXPECT_EQ(rows[10], "  Writing Line # 2");
  EXPECT_EQ(rows[12], "  Lines Deleted: 1");
  EXPECT_EQ(rows[19], "       Hit 'A' to abort anytime");
  EXPECT_EQ(rows[20], "Stopped by SIGTERM.");
  EXPECT_EQ(rows[21], "exit 143");
}

// nohup, or a background job of a script: a signal ignored from the start
// stays ignored, and the run goes on to the end of its input. So does a
// suspend (SIGTSTP) ignored by a parent without job control, although the
// terminal guard would otherwise take it.
TEST(StopSignals, SignalIgnoredByTheParentStaysIgnored) {
  const ScratchFolder dir;
  dir.Write("job.cfg", Job("in.fifo"));
  for (const int signal_number : {SIGHUP, SIGTSTP}) {
    SCOPED_TRACE(sigabbrev_np(signal_number));
    fs::remove(dir / "in.fifo");
    fs::remove(dir / "out.log");
    const auto ignored = [signal_number] { signal(signal_number, SIG_IGN); };
    if (signal_number == SIGHUP) {
      StalledPipe input(dir / "in.fifo");
      input.Write(kFed);
      const Capture capture(dir / "quiet.out");
      const pid_t pid = SpawnProgram(dir.path(), {"job.cfg", "/NS"}, capture.fd(), ignored);
      ASSERT_TRUE(input.WaitUntilRead());
      kill(pid, signal_number);
      input.Write("three\r\n");
      input.Close();
      EXPECT_EQ(WaitForExit(pid), 0);
    } else {
      PtySession session = InTerminal(dir.path(), {"job.cfg"}, ignored);
      // Made after the terminal's processes, so that none of them holds it open.
      StalledPipe input(dir / "in.fifo");
      input.Write(kFed);
      session.Release();
      ASSERT_TRUE(input.WaitUntilRead());
      kill(session.pid(), signal_number);
      EXPECT_FALSE(session.WaitStopped(milliseconds{500})) << "the run was suspended";
      input.Write("three\r\n");
      input.Close();
      EXPECT_EQ(session.Wait(milliseconds{10000}), 0);
    }
    EXPECT_EQ(dir.Read("out.log"), kFed + "three\r\n");
  }
}

// The file-size limit fails a write like a full disk, on the main thread
// (kept runs written straight from the read buffer) as on the write-behind
// thread, and at the close.
TEST(FileSizeLimit, IsADiskFullWithTheOutputCutToWholeLines) {
  const struct {
    const char* path;
    std::size_t lines, dump_every;
    rlim_t limit;
  } cases[] = {
      {"written from the read buffer", 6000, 0, 51200},
      {"written behind from the buffer", 20000, 7, 300000},
      {"written at the close", 150, 7, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const ScratchFolder dir;
    const std::string log = CallerLog(c.lines, c.dump_every);
    ASSERT_GT(WithoutDumpLines(log).size(), c.limit);
    dir.Write("in.log", log);
    dir.Write("job.cfg", Job("in.log"));
    const rlim_t limit = c.limit;
    const auto limited = [limit] {
      signal(SIGXFSZ, SIG_DFL);  // a Python or shell parent may have ignored it
      const rlimit file_size{limit, limit};
      setrlimit(RLIMIT_FSIZE, &file_size);
    };
    const auto expect_cut = [&](const char* mode) {
      const std::string out = dir.Read("out.log");
      EXPECT_TRUE(IsWholeLinePrefix(out, WithoutDumpLines(log))) << mode;
      EXPECT_GT(out.size(), c.limit / 2) << mode;
      EXPECT_LE(out.size(), c.limit) << mode;
    };
    {
      const Capture capture(dir / "quiet.out");
      const pid_t pid = SpawnProgram(dir.path(), {"job.cfg", "/NS"}, capture.fd(), limited);
      EXPECT_EQ(WaitForExit(pid), 1);
      EXPECT_EQ(ReportLine(capture.Text()), "Disk full: out.log");
      expect_cut("quiet mode");
    }
    {
      fs::remove(dir / "out.log");
      const Capture capture(dir / "plain.out");
      const pid_t pid = SpawnProgram(dir.path(), {"job.cfg"}, capture.fd(), limited);
      EXPECT_EQ(WaitForExit(pid), 1);
      expect_cut("plain text");
      const std::string out = dir.Read("out.log");
      const std::string written =
          "  Writing Line # " + std::to_string(std::count(out.begin(), out.end(), '\n')) + "\n";
      EXPECT_NE(capture.Text().find(written), std::string::npos)
          << "the counter is the lines in the file:\n"
          << capture.Text();
    }
    fs::remove(dir / "out.log");
    PtySession session = InTerminal(dir.path(), {"job.cfg"}, limited);
    const std::string before = session.Settings();
    session.Release();
    ASSERT_TRUE(session.ReadUntil("Hit any key to return to system", milliseconds{10000}))
        << session.output();
    EXPECT_NE(session.output().find("Disk full: out.log"), std::string::npos);
    session.Type("x");
    EXPECT_EQ(session.Wait(milliseconds{10000}), 1);
    expect_cut("screen mode");
    EXPECT_EQ(session.Settings(), before);
    EXPECT_TRUE(CursorLeftShown(session.output()));
    EXPECT_EQ(dir.Read("in.log"), log);
  }
}

// A shim whose pthread_create always fails with EAGAIN, as under a tight
// process limit; it leaves a mark each time it is asked.
constexpr char kNoThreadsShim[] = R"(#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>
int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*body)(void*), void* arg) {
  (void)thread; (void)attr; (void)body; (void)arg;
  const char* mark = getenv("NO_THREADS_MARK");
  if (mark != NULL) close(open(mark, O_WRONLY | O_CREAT, 0600));
  return EAGAIN;
}
)";

class WithoutHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string cc = TARNSIFT_TEST_CC;
    const std::string probe = "command -v " + cc.substr(0, cc.find(' ')) + " >/dev/null 2>&1";
    if (std::system(probe.c_str()) != 0) {
      GTEST_SKIP() << "needs a C compiler (" << cc << ") to build the pthread_create shim";
    }
    dir_.Write("no_threads.c", kNoThreadsShim);
    const std::string build = cc + " -shared -fPIC -o " +
                              ShellQuote((dir_ / "no_threads.so").string()) + " " +
                              ShellQuote((dir_ / "no_threads.c").string());
    ASSERT_EQ(std::system(build.c_str()), 0);
  }
  // Set-up for a child that can start no thread.
  std::function<void()> NoThreads() const {
    const std::string shim = (dir_ / "no_threads.so").string();
    const std::string mark = (dir_ / "thread.asked").string();
    return [shim, mark] {
      // Under the emulator, only the program's own loader may take it.
      if (TARNSIFT_EMULATED) {
        setenv("QEMU_SET_ENV", ("LD_PRELOAD=" + shim).c_str(), 1);
      } else {
        setenv("LD_PRELOAD", shim.c_str(), 1);
      }
      setenv("NO_THREADS_MARK", mark.c_str(), 1);
      // A sanitizer runtime would refuse to come after the shim.
      const char* asan = std::getenv("ASAN_OPTIONS");
      const std::string options = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
      setenv("ASAN_OPTIONS", options.c_str(), 1);
    };
  }
  ScratchFolder dir_;
};

TEST_F(WithoutHelpers, RunWithoutThreadsIsTheSame) {
  // Large enough for reads ahead and writes behind on second threads.
  const std::string log = CallerLog(100000, 5);
  dir_.Write("in.log", log);
  dir_.Write("job.cfg", Job("in.log"));
  {
    const Capture capture(dir_ / "quiet.out");
    const pid_t pid = SpawnProgram(dir_.path(), {"job.cfg", "/NS"}, capture.fd(), NoThreads());
    EXPECT_EQ(WaitForExit(pid), 0);
    EXPECT_EQ(capture.Text(), kQuietNotice + "\n");
    EXPECT_EQ(dir_.Read("out.log"), WithoutDumpLines(log));
    EXPECT_TRUE(fs::exists(dir_ / "thread.asked")) << "the shim was not used";
  }
  fs::remove(dir_ / "out.log");
  PtySession session = InTerminal(dir_.path(), {"job.cfg"}, NoThreads());
  const std::string before = session.Settings();
  EXPECT_EQ(session.Wait(milliseconds{20000}), 0);
  EXPECT_EQ(session.output().find("terminate called"), std::string::npos) << session.output();
  EXPECT_NE(session.output().find("Lines Deleted:"), std::string::npos);
  EXPECT_EQ(dir_.Read("out.log"), WithoutDumpLines(log));
  EXPECT_EQ(session.Settings(), before);
  EXPECT_TRUE(CursorLeftShown(session.output()));
}

// The signal mask blocked for a thread that never started is given back.
TEST_F(WithoutHelpers, StopSignalStillEndsARunWithoutThreads) {
  const fs::path folder = dir_ / "run";
  fs::create_directory(folder);
  ExpectStoppedBy(folder, SIGTERM, "SIGTERM", NoThreads());
}

// No timer for the frames (no signal may be queued): the copy loop then
// draws and reads the keys after every line.
TEST(WithoutFrameTimer, TheAKeyStillStopsTheCopy) {
  const ScratchFolder dir;
  dir.Write("job.cfg", Job("in.fifo"));
  StalledPipe input(dir / "in.fifo");
  input.Write(kFed);
  PtySession session = InTerminal(dir.path(), {"job.cfg"}, [] {
    const rlimit none{0, 0};
    setrlimit(RLIMIT_SIGPENDING, &none);
  });
  const std::string before = session.Settings();
  session.Release();
  ASSERT_TRUE(input.WaitUntilRead());
  session.Type("a");
  EXPECT_EQ(session.Wait(milliseconds{10000}), 3);
  EXPECT_EQ(dir.Read("out.log"), kFed);
  EXPECT_NE(session.output().find("Lines Deleted:"), std::string::npos);
  EXPECT_EQ(session.Settings(), before);
}

// Standard output is a pipe held open and never read: a stop signal still
// ends the run within the grace, whether the output file is that pipe or
// only the plain-text screen waits for it.
TEST(StalledStandardOutput, StopSignalEndsTheRunWithoutItsReader) {
  const struct {
    const char* what;
    std::string out;
    std::vector<std::string> args;
    bool prefill;  // the pipe is full before the start
  } cases[] = {
      {"output file, quiet", "/dev/stdout", {"job.cfg", "/NS"}, false},
      {"output file, plain screen", "/dev/stdout", {"job.cfg"}, false},
      {"plain screen only", "out.log", {"job.cfg"}, true},
  };
  const std::string log = CallerLog(60000, 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ScratchFolder dir;
    dir.Write("in.log", log);
    dir.Write("job.cfg", Job("in.log", c.out));
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    if (c.prefill) FillUntilFull(ends[1]);
    const pid_t pid = SpawnProgram(dir.path(), c.args, ends[1]);
    close(ends[1]);
    if (c.prefill) {
      // The copy itself ends; the screen's write then waits.
      for (int i = 0; i < 2000 && dir.Read("out.log").size() < WithoutDumpLines(log).size(); ++i) {
        std::this_thread::sleep_for(milliseconds{5});
      }
    }
    std::this_thread::sleep_for(milliseconds{300});
    kill(pid, SIGTERM);
    EXPECT_EQ(WaitForExit(pid, 8), 128 + SIGTERM) << "waited for the reader";
    close(ends[0]);
  }
}

// The terminal itself takes nothing more (a stalled connection, its buffer
// full, or output suspended) while the copy waits for its input: a stop
// signal ends the run within the grace, with its status, the line naming
// the signal goes to standard error (a file of its own here), and the
// settings are put back. A terminal whose buffer is full is left holding
// the whole last screen and the cursor's return in place of what it had
// not sent, for when it is read again.
TEST(StalledStandardOutput, StopSignalEndsTheRunOnATerminalThatTakesNothing) {
  for (const bool suspended : {false, true}) {
    SCOPED_TRACE(suspended ? "output suspended" : "the terminal's buffer full");
    const ScratchFolder dir;
    dir.Write("job.cfg", Job("in.fifo"));
    StalledPipe input(dir / "in.fifo");
    input.Write(kFed);
    const std::string errors = (dir / "errors.txt").string();
    PtySession session = InTerminal(dir.path(), {"job.cfg"}, [suspended, errors] {
      const int error_file = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(error_file, 2);
      close(error_file);
      if (suspended) return;
      // The terminal's buffer full, so that it takes no frame.
      FillUntilFull(STDOUT_FILENO);
    });
    const std::string before = session.Settings();
    if (suspended) session.SuspendOutput(true);
    session.Release();
    ASSERT_TRUE(input.WaitUntilRead()) << "the copy waited for the terminal";
    kill(session.pid(), SIGTERM);
    EXPECT_EQ(session.WaitWithoutReading(milliseconds{15000}), 128 + SIGTERM)
        << "waited for the terminal to take output";
    EXPECT_EQ(dir.Read("out.log"), kFed);
    EXPECT_EQ(dir.Read("errors.txt"), "tarnsift: Stopped by SIGTERM.\n");
    EXPECT_EQ(session.Settings(), before);
    if (suspended) continue;
    session.ReadFor(milliseconds{500});
    const std::string& shown = session.output();
    const std::size_t last_frame = shown.rfind("\x1b[2J");
    ASSERT_NE(last_frame, std::string::npos) << "no whole frame after the stop";
    const std::string end = shown.substr(last_frame);
    const std::size_t summary = end.find("Lines Deleted:");
    EXPECT_NE(summary, std::string::npos) << end;
    EXPECT_NE(end.find("Stopped by SIGTERM.\r"), std::string::npos) << end;
    EXPECT_NE(end.find("\x1b[?25h", summary), std::string::npos) << "the cursor shown: " << end;
  }
}

}  // namespace
}  // namespace tarnsift::e2e
