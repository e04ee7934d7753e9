// Faults caused for real: a full disk, files that cannot be written or read,
// overlong lines, stop signals, a resize and a suspension mid-copy, and a
// standard output that is closed or broken. Each run must end with its
// message and exit status, the input untouched and the output whole lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/child_process.h"
#include "e2e/fault_helpers.h"
#include "e2e/program_runner.h"
#include "e2e/tmux_session.h"

namespace tarnsift::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kProgram = ShellQuote(TARNSIFT_BINARY);

std::string Words(const std::vector<std::string>& args) {
  std::string words;
  for (const auto& a : args) {
    words += ' ';
    words += ShellQuote(a);
  }
  return words;
}

class FaultTest : public ::testing::Test {
 protected:
  // Why a test that mounts a tmpfs cannot run here, or "" when it can.
  std::string NoPrivateMounts() {
    if (!IsRoot()) return "needs root to mount a tmpfs in a private mount namespace";
    if (!CanMountPrivately(dir_.path())) return "unshare -m with mount -t tmpfs is not permitted";
    return "";
  }
  // Runs `inner` (sh) in a private mount namespace with a tmpfs on "mnt".
  ProgramResult RunOnTmpfs(const std::string& mount_options, const std::string& inner) {
    fs::create_directory(dir_ / "mnt");
    const std::string script = "mount -t tmpfs -o " + mount_options + " tmpfs mnt && " + inner;
    return RunShellIn(dir_.path(), "exec unshare -m sh -c " + ShellQuote(script));
  }
  ScratchFolder dir_;
};

TEST_F(FaultTest, FullDiskCutsTheOutputBackToTheLastWholeLine) {
  if (const std::string why = NoPrivateMounts(); !why.empty()) GTEST_SKIP() << why;
  // Lines of many lengths, so the disk fills up in the middle of one: after
  // many blocks, or only when the last block is written at the close.
  const struct { std::size_t disk_size, lines; } cases[] = {{65536, 8000}, {4096, 150}};
  for (const auto& c : cases) {
    const std::string log = CallerLog(c.lines, 7);
    dir_.Write("in.log", log);
    dir_.Write("job.cfg", Job("in.log", "mnt/out.log"));
    for (const auto& args : kBothModes) {
      const ProgramResult r =
          RunOnTmpfs("size=" + std::to_string(c.disk_size),
                     kProgram + Words(args) + "; s=$?; cp mnt/out.log out.saved; exit $s");
      EXPECT_EQ(r.exit_status, 1) << c.disk_size;
      EXPECT_EQ(ReportLine(r.output), "Disk full: mnt/out.log");
      const std::string out = dir_.Read("out.saved");
      EXPECT_TRUE(IsWholeLinePrefix(out, WithoutDumpLines(log))) << c.disk_size;
      EXPECT_GT(out.size(), c.disk_size / 2) << "the disk should fill after many lines";
      EXPECT_LE(out.size(), c.disk_size);
      EXPECT_EQ(dir_.Read("in.log"), log);
    }
  }
}

TEST_F(FaultTest, DevFullIsADiskFull) {
  const std::string log = CallerLog(2000, 5);
  dir_.Write("in.log", log);
  dir_.Write("job.cfg", Job("in.log", "/dev/full"));
  for (const auto& args : kBothModes) {
    const ProgramResult r = RunProgramIn(dir_.path(), args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(ReportLine(r.output), "Disk full: /dev/full");
    EXPECT_EQ(dir_.Read("in.log"), log);
  }
}

// As root, permission bits do not stop a write: these run as nobody.
TEST_F(FaultTest, FilesNobodyMayTouchArePermissionDenied) {
  if (const std::string why = WhyNobodyCannotRun(); !why.empty()) GTEST_SKIP() << why;
  const std::string log = CallerLog(300, 4);
  const auto mode = [&](const std::string& name, mode_t bits) {
    ASSERT_EQ(chmod((dir_ / name).c_str(), bits), 0) << name;
  };
  mode(".", 0755);
  dir_.Write("in.log", log);
  dir_.Write("secret.log", log);
  mode("secret.log", 0);
  dir_.Write("readonly.log", "old\r\n");
  mode("readonly.log", 0444);
  fs::create_directory(dir_ / "locked");
  mode("locked", 0700);
  fs::create_directory(dir_ / "shut");
  mode("shut", 0755);
  const struct {
    std::string in, out, report;
  } cases[] = {
      {"in.log", "readonly.log", "Permission denied: readonly.log"},
      {"in.log", "locked/out.log", "Permission denied: locked/out.log"},
      {"in.log", "shut/out.log", "Permission denied: shut/out.log"},
      {"secret.log", "out.log", "Permission denied: secret.log"},
      // Not writable by this user: only the look before the open can tell.
      {"readonly.log", "readonly.log", "File already open: readonly.log"},
  };
  for (const auto& c : cases) {
    dir_.Write("job.cfg", Job(c.in, c.out));
    for (const auto& args : kBothModes) {
      const ProgramResult r =
          RunShellIn(dir_.path(), "exec " + AsNobody() + kProgram + Words(args));
      EXPECT_EQ(r.exit_status, 1) << c.report;
      EXPECT_EQ(ReportLine(r.output), c.report);
    }
    EXPECT_EQ(dir_.Read("readonly.log"), "old\r\n");
    EXPECT_FALSE(fs::exists(dir_ / "out.log")) << c.report;
    EXPECT_FALSE(fs::exists(dir_ / "shut/out.log")) << c.report;
  }
  EXPECT_EQ(dir_.Read("in.log"), log);
  mode("secret.log", 0400);
  EXPECT_EQ(dir_.Read("secret.log"), log);
}

TEST_F(FaultTest, ReadOnlyFileSystemIsPermissionDenied) {
  if (const std::string why = NoPrivateMounts(); !why.empty()) GTEST_SKIP() << why;
  const std::string log = CallerLog(300, 4);
  dir_.Write("in.log", log);
  for (const std::string out : {"mnt/old.log", "mnt/new.log"}) {
    dir_.Write("job.cfg", Job("in.log", out));
    const ProgramResult r = RunOnTmpfs(
        "size=64k",
        "printf 'old\\r\\n' > mnt/old.log && mount -o remount,ro mnt && " + kProgram +
            " job.cfg /NS; s=$?; cat mnt/old.log > old.saved; ls mnt > listing; exit $s");
    EXPECT_EQ(r.exit_status, 1) << out;
    EXPECT_EQ(ReportLine(r.output), "Permission denied: " + out);
    EXPECT_EQ(dir_.Read("old.saved"), "old\r\n");
    EXPECT_EQ(dir_.Read("listing"), "old.log\n");
  }
  EXPECT_EQ(dir_.Read("in.log"), log);
}

TEST_F(FaultTest, ImmutableOutputIsPermissionDenied) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to mark a file immutable (chattr +i)";
  const std::string log = CallerLog(300, 4);
  dir_.Write("in.log", log);
  dir_.Write("job.cfg", Job("in.log", "kept.log"));
  dir_.Write("kept.log", "old\r\n");
  ImmutableMark mark(dir_ / "kept.log");
  if (!mark.marked()) GTEST_SKIP() << "chattr +i does not work on " << dir_.path();
  for (const auto& args : kBothModes) {
    const ProgramResult r = RunProgramIn(dir_.path(), args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(ReportLine(r.output), "Permission denied: kept.log");
  }
  EXPECT_EQ(dir_.Read("kept.log"), "old\r\n");
  EXPECT_EQ(dir_.Read("in.log"), log);
}

// Two runs of one job at once: the second, on one processor or on all,
// finds the output in use by the first and fails at once with the file as
// the first left it; the first then finishes its copy whole.
TEST_F(FaultTest, ASecondRunOnTheSameOutputIsRefused) {
  const std::string fed = CallerLog(3000, 4);
  const std::size_t first_part = fed.find("\r\n", 60000) + 2;
  dir_.Write("first.cfg", Job("in.fifo", "out.log"));
  dir_.Write("in.log", CallerLog(300, 3));
  dir_.Write("second.cfg", Job("in.log", "out.log"));
  const Capture first_output(dir_ / "first.txt");
  StalledPipe input(dir_ / "in.fifo");
  const pid_t first = SpawnProgram(dir_.path(), {"first.cfg", "/NS"}, first_output.fd());
  // Two writes within the pipe's room: the first run then holds 64 KiB or
  // more of lines in its output, and waits for the rest.
  input.Write(fed.substr(0, first_part));
  ASSERT_TRUE(input.WaitUntilRead());
  input.Write(fed.substr(first_part, 60000));
  ASSERT_TRUE(input.WaitUntilRead());
  const std::string in_file = dir_.Read("out.log");
  ASSERT_GE(in_file.size(), 65536U);
  for (const std::string cpus : {"taskset -c 0 ", ""}) {
    const ProgramResult r = RunShellIn(dir_.path(), cpus + kProgram + " second.cfg /NS");
    EXPECT_EQ(r.exit_status, 1) << cpus;
    EXPECT_EQ(ReportLine(r.output), "Path/File access error: out.log (in use by another run)")
        << cpus;
    EXPECT_EQ(dir_.Read("out.log"), in_file) << cpus;
  }
  for (std::size_t at = first_part + 60000; at < fed.size(); at += 60000) {
    input.Write(fed.substr(at, 60000));
    ASSERT_TRUE(input.WaitUntilRead());
  }
  input.Close();
  EXPECT_EQ(WaitForExit(first), 0) << first_output.Text();
  EXPECT_EQ(dir_.Read("out.log"), WithoutDumpLines(fed));
}

TEST_F(FaultTest, OverlongConfigurationLineIsAnIllegalFunctionCall) {
  const std::string log = CallerLog(50, 4);
  dir_.Write("in.log", log);
  for (const std::size_t length : {32767u, 32768u, 100000u}) {
    // The FO line after the long one shows whether reading went on past it.
    const std::string job =
        Job("in.log", "out.log") + ";" + std::string(length - 1, 'z') + "\r\nFO=after.log\r\n";
    dir_.Write("job.cfg", job);
    for (const auto& args : kBothModes) {
      const ProgramResult r = RunProgramIn(dir_.path(), args);
      if (length <= 32767) {
        EXPECT_EQ(r.exit_status, 0) << "a line of 32,767 characters is allowed";
        EXPECT_EQ(dir_.Read("after.log"), WithoutDumpLines(log));
      } else {
        EXPECT_EQ(r.exit_status, 1) << length;
        EXPECT_EQ(ReportLine(r.output),
                  "Illegal function call: job.cfg line 4 is longer than 32,767 characters");
        EXPECT_FALSE(fs::exists(dir_ / "after.log"));
      }
      EXPECT_FALSE(fs::exists(dir_ / "out.log"));
      fs::remove(dir_ / "after.log");
    }
    EXPECT_EQ(dir_.Read("job.cfg"), job);
  }
  EXPECT_EQ(dir_.Read("in.log"), log);
}

TEST_F(FaultTest, OverlongLineFarIntoALargeInputEndsAfterTheLinesDecided) {
  // Some megabytes of lines first, so the long line comes after many blocks;
  // the line before it is no dump line, so it is decided before the failure.
  const std::string head = CallerLog(60000, 3) + "last decided\r\n";
  const std::string log = head + std::string(40000, 'L') + "\r\nafter\r\n";
  dir_.Write("in.log", log);
  dir_.Write("job.cfg", Job("in.log", "out.log"));
  for (const auto& args : kBothModes) {
    const ProgramResult r = RunProgramIn(dir_.path(), args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(ReportLine(r.output),
              "Illegal function call: in.log line 60002 is longer than 32,767 characters");
    EXPECT_EQ(dir_.Read("out.log"), WithoutDumpLines(head));
  }
  EXPECT_EQ(dir_.Read("in.log"), log);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// Under an address-space limit a run either copies everything or reports
// "Out of memory" before writing anything, never aborts, on one processor
// or all; a limit that lets a run through lets every larger one through,
// and one that lets a run on two processors through lets one on one through.
TEST_F(FaultTest, MemoryLimitEndsInAWholeCopyOrAReport) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer runtime needs more address space than any limit";
  if (TARNSIFT_EMULATED) GTEST_SKIP() << "the address-space limit would be the emulator's";
  // Its last line no dump line, whose look-ahead every one of the many runs
  // would await at the end.
  const std::string log = CallerLog(59999, 5);
  dir_.Write("in.log", log);
  dir_.Write("job.cfg", Job("in.log", "out.log"));
  const std::string expected = WithoutDumpLines(log);
  const bool have_taskset = RunShellIn(dir_.path(), "command -v taskset").exit_status == 0;
  const bool two_processors =
      have_taskset && RunShellIn(dir_.path(), "taskset -c 0-1 true").exit_status == 0;
  // The smallest limit that let the run through, by processors.
  std::map<std::string, int> fitted_from;
  for (const std::string cpus : {"", "taskset -c 0-1 ", "taskset -c 0 "}) {
    if (!cpus.empty() && !have_taskset) continue;
    if (cpus == "taskset -c 0-1 " && !two_processors) continue;
    bool fitted = false;
    // Fine steps from the smallest limit that loads the program: just above
    // it, the C++ runtime has no memory set aside to raise a failure with.
    int loaded_at = 0;
    for (int kib = 4 * 1024; kib <= 40 * 1024;
         kib += loaded_at == 0 || kib < loaded_at + 1024 ? 32 : 512) {
      const std::string where = cpus + "ulimit -v " + std::to_string(kib);
      fs::remove(dir_ / "out.log");
      const ProgramResult r =
          RunShellIn(dir_.path(), "ulimit -v " + std::to_string(kib) + " && exec " + cpus +
                                      kProgram + " job.cfg /NS");
      if (r.exit_status == 127 && !fitted) continue;  // too little to load the program
      if (loaded_at == 0) loaded_at = kib;
      if (r.exit_status == 0) {
        if (!fitted) fitted_from[cpus] = kib;
        fitted = true;
        EXPECT_EQ(dir_.Read("out.log"), expected) << where;
        continue;
      }
      EXPECT_FALSE(fitted) << where << ": failed where a smaller limit did not";
      EXPECT_EQ(r.exit_status, 1) << where << "\n" << r.output;
      EXPECT_EQ(ReportLine(r.output), "Out of memory") << where;
      EXPECT_EQ(dir_.Read("out.log"), "") << where;
    }
    EXPECT_TRUE(fitted) << cpus << "no limit up to 40 MiB let the run through";
  }
  // A lone thread takes no more room than the main thread beside workers.
  if (fitted_from.contains("taskset -c 0 ") && fitted_from.contains("taskset -c 0-1 ")) {
    EXPECT_LE(fitted_from["taskset -c 0 "], fitted_from["taskset -c 0-1 "])
        << "one processor needs more address space than two";
  }
  EXPECT_EQ(dir_.Read("in.log"), log);
}

// Known fault, reported: a stop signal that comes while the input pipe has
// nothing to read does not end the run; the read is retried, so the program
// waits for more input (for ever, if none comes) before it stops.
TEST_F(FaultTest, StopSignalWhileTheInputWaitsEndsTheRunAtOnce) {
  const struct {
    std::string before_stall, output;
  } cases[] = {
      {"one\r\ntwo\r\n", "one\r\ntwo\r\n"},  // stalled between lines
      {"one\r\ntw", "one\r\n"},              // stalled inside a line
  };
  for (const auto& c : cases) {
    dir_.Write("job.cfg", Job("in.fifo", "out.log"));
    fs::remove(dir_ / "in.fifo");
    const std::string log = c.before_stall + "o\r\nthree\r\n";
    PipeFeeder feeder(dir_ / "in.fifo", log, c.before_stall.size(), std::chrono::seconds(3));
    const ProgramResult r = RunShellIn(dir_.path(), kProgram +
                                                        " job.cfg /NS & sleep 0.5; kill -TERM $!;"
                                                        " wait $!; echo $? > status");
    EXPECT_EQ(feeder.written(), c.before_stall.size()) << "ended only when more input came";
    EXPECT_EQ(dir_.Read("status"), "143\n");
    EXPECT_EQ(dir_.Read("out.log"), c.output);
  }
}

// The output is a pipe whose reader has stopped reading: a stop signal still
// ends the run, after a short grace and without a failure report.
TEST_F(FaultTest, StopSignalWhileTheOutputPipeIsFullEndsTheRun) {
  const std::string log = CallerLog(60000, 5);
  dir_.Write("in.log", log);
  dir_.Write("job.cfg", Job("in.log", "out.fifo"));
  const std::string script =
      "mkfifo out.fifo; (exec 3<out.fifo; touch reading; sleep 20) & reader=$!; " + kProgram +
      " job.cfg /NS & p=$!; while [ ! -e reading ]; do sleep 0.05; done; sleep 0.5;"
      " kill -TERM $p; wait $p; echo $? > status; kill $reader && echo waiting > reader";
  const ProgramResult r = RunShellIn(dir_.path(), script);
  EXPECT_EQ(dir_.Read("status"), "143\n");
  EXPECT_EQ(dir_.Read("reader"), "waiting\n") << "the run ended only when the reader went away";
  EXPECT_EQ(r.output.find("error"), std::string::npos) << r.output;
}

// A pipe whose reading end is already closed: every write to it fails.
class BrokenPipe {
 public:
  BrokenPipe() {
    if (pipe(ends_) == 0) close(ends_[0]);
  }
  ~BrokenPipe() { close(ends_[1]); }
  BrokenPipe(const BrokenPipe&) = delete;
  BrokenPipe& operator=(const BrokenPipe&) = delete;
  int fd() const { return ends_[1]; }

 private:
  int ends_[2] = {-1, -1};
};

TEST_F(FaultTest, BrokenOrClosedStandardOutputDoesNotStopTheCopy) {
  const std::string log = CallerLog(20000, 6);
  dir_.Write("in.log", log);
  dir_.Write("job.cfg", Job("in.log", "out.log"));
  const std::string job = dir_.Read("job.cfg");
  BrokenPipe broken;
  const std::string redirections[] = {
      ">&" + std::to_string(broken.fd()),  // the reader gone before the start
      "| head -c1 >/dev/null",             // the reader gone after one byte
      "| true",
      ">&-",
  };
  for (const auto& stdout_to : redirections) {
    for (const auto& args : kBothModes) {
      const std::string how = stdout_to + Words(args);
      const ProgramResult r = RunShellIn(
          dir_.path(), "{ " + kProgram + Words(args) + "; echo $? > status; } " + stdout_to);
      EXPECT_EQ(r.output, "") << how;
      EXPECT_EQ(dir_.Read("status"), "0\n") << how;
      EXPECT_EQ(dir_.Read("out.log"), WithoutDumpLines(log)) << how;
      EXPECT_EQ(dir_.Read("job.cfg"), job) << how;
      fs::remove(dir_ / "out.log");
      fs::remove(dir_ / "status");
    }
  }
  EXPECT_EQ(dir_.Read("in.log"), log);
}

TEST_F(FaultTest, FailureReportOnABrokenPipeStillEndsInAFailure) {
  dir_.Write("job.cfg", Job("missing.log", "out.log"));
  BrokenPipe broken;
  for (const auto& args : kBothModes) {
    const ProgramResult r = RunShellIn(
        dir_.path(), "exec " + kProgram + Words(args) + " >&" + std::to_string(broken.fd()));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.output, "tarnsift: File not found: missing.log\n") << "standard error only";
    EXPECT_FALSE(fs::exists(dir_ / "out.log"));
  }
}

// In a real terminal (tmux), with the program fed through a slow pipe so
// that the copy is certainly running when the fault comes.
class TerminalFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  }
  void TearDown() override {
    // A program that outlived a failed test is ended by its own pid.
    if (pid_ > 0 && !fs::exists(folder_ / "exit.status")) kill(pid_, SIGKILL);
  }
  // The shell line for tmux: `run`, with the exit status of its last command
  // and the terminal settings before and after written beside the job.
  static std::string Around(const std::string& run) {
    return "stty -g > stty.before; " + run +
           "; echo $? > exit.status.tmp; stty -g > stty.after; mv exit.status.tmp exit.status;"
           " sleep 60";
  }
  // The program on `args`, its pid written to the file "pid" first.
  static std::string RecordingPid(const std::string& args) {
    return "sh -c " +
           ShellQuote("echo $$ > pid.tmp; mv pid.tmp pid; exec " + kProgram + " " + args);
  }
  // Starts the job in `folder`: the input pipe fed with `log` and tmux
  // running `command`; waits until a good part of the log has been read.
  void Start(const fs::path& folder, const std::string& log, const std::string& command) {
    folder_ = folder;
    fs::create_directories(folder);
    WriteFileBytes(folder / "job.cfg", Job("in.fifo", "out.log"));
    feeder_ = std::make_unique<PipeFeeder>(folder / "in.fifo", log);
    tmux_ = std::make_unique<TmuxSession>(folder, command, 80, 25);
    ASSERT_TRUE(TmuxSession::WaitForFile(folder / "pid"));
    pid_ = std::stoi(ReadFileBytes(folder / "pid"));
    ASSERT_TRUE(feeder_->WaitForWritten(std::size_t{512} * 1024))
        << "the program does not read its input";
    ASSERT_TRUE(tmux_->WaitForText("Tarn Sifter v1.0"));
  }
  // Ends the feed at once and waits for the program's exit status.
  int Finish() {
    feeder_->Hurry();
    if (!TmuxSession::WaitForFile(folder_ / "exit.status")) return -1;
    return std::stoi(ReadFileBytes(folder_ / "exit.status"));
  }
  std::string CursorShown() const {
    return tmux_->Tmux("display-message -p -t t '#{cursor_flag}'");
  }
  std::string PaneTty() const {
    std::string tty = tmux_->Tmux("display-message -p -t t '#{pane_tty}'");
    while (!tty.empty() && tty.back() == '\n') tty.pop_back();
    return tty;
  }
  std::string LiveSettings() const { return RunAndRead("stty -g -F " + PaneTty()); }
  // Erases the terminal's screen behind the program's back.
  void ClearTerminal() const {
    WriteFileBytes(PaneTty(), "\x1b[H\x1b[2J");  // CUP home, ED 2: erase all
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  void ExpectWholeStatusScreen() const {
    const std::string shown = tmux_->CaptureText();
    std::string missing;
    for (const char* text :
         {"the Quennel Works presents:", "Tarn Sifter v1.0", "Reading From: IN.FIFO",
          "Writing To: OUT.LOG", "Reading Line #", "Writing Line #", "First 10 dump lines of",
          "Hit 'A' to abort anytime"}) {
      if (shown.find(text) == std::string::npos) missing += std::string(" \"") + text + "\"";
    }
    EXPECT_EQ(missing, "") << "missing from the screen:\n" << shown;
  }
  void ExpectTerminalAsItWas() const {
    EXPECT_EQ(ReadFileBytes(folder_ / "stty.before"), ReadFileBytes(folder_ / "stty.after"));
    EXPECT_EQ(CursorShown(), "1\n") << "the cursor is left hidden";
  }

  ScratchFolder dir_;
  fs::path folder_;
  pid_t pid_ = 0;
  std::unique_ptr<PipeFeeder> feeder_;
  std::unique_ptr<TmuxSession> tmux_;
};

// Some megabytes: at the feeder's pace the copy runs for seconds.
const std::string& LargeLog() {
  static const std::string kLog = CallerLog(100000, 5);
  return kLog;
}

TEST_F(TerminalFaultTest, StopSignalMidCopyLeavesWholeLinesAndTheTerminalAsItWas) {
  const std::string expected = WithoutDumpLines(LargeLog());
  for (const int signal_number : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sigabbrev_np(signal_number));
    Start(dir_ / sigabbrev_np(signal_number), LargeLog(), Around(RecordingPid("job.cfg")));
    if (HasFatalFailure()) return;
    EXPECT_EQ(CursorShown(), "0\n") << "the cursor is shown during the copy";
    ASSERT_EQ(kill(pid_, signal_number), 0);
    EXPECT_EQ(Finish(), 128 + signal_number);
    EXPECT_FALSE(feeder_->done()) << "the copy ended before the signal";
    const std::string out = ReadFileBytes(folder_ / "out.log");
    EXPECT_TRUE(IsWholeLinePrefix(out, expected));
    EXPECT_GT(out.size(), 0u);
    EXPECT_LT(out.size(), expected.size());
    ExpectTerminalAsItWas();
    tmux_.reset();
    feeder_.reset();
  }
}

TEST_F(TerminalFaultTest, ResizedTerminalIsRedrawnWhole) {
  Start(dir_.path(), LargeLog(), Around(RecordingPid("job.cfg")));
  if (HasFatalFailure()) return;
  ClearTerminal();
  ASSERT_EQ(tmux_->CaptureText().find("Tarn Sifter"), std::string::npos)
      << "the copy redraws more than what changes, so a resize shows nothing";
  tmux_->Tmux("resize-window -t t -x 100 -y 30");
  EXPECT_TRUE(tmux_->WaitForText("Quennel Works", 5)) << tmux_->CaptureText();
  ExpectWholeStatusScreen();
  EXPECT_EQ(Finish(), 0);
  EXPECT_EQ(ReadFileBytes(folder_ / "out.log"), WithoutDumpLines(LargeLog()));
  ExpectTerminalAsItWas();
}

// The shell keeps job control (set -m), so that the stop is not discarded
// as in an orphaned process group, and resumes the program with fg (SIGCONT)
// once the test has looked at the terminal.
TEST_F(TerminalFaultTest, SuspendedProgramGivesTheTerminalBackAndRedrawsOnResume) {
  Start(dir_.path(), LargeLog(),
        "set -m; " + Around(RecordingPid("job.cfg") +
                            "; echo $? > stop.status; while [ ! -e resume ]; do sleep 0.02; done;"
                            " fg >/dev/null"));
  if (HasFatalFailure()) return;
  const std::string original = ReadFileBytes(folder_ / "stty.before");
  EXPECT_NE(LiveSettings(), original) << "the keyboard is not in the program's mode";
  ASSERT_EQ(kill(pid_, SIGTSTP), 0);
  ASSERT_TRUE(TmuxSession::WaitForFile(folder_ / "stop.status"));
  EXPECT_EQ(ReadFileBytes(folder_ / "stop.status"), std::to_string(128 + SIGTSTP) + "\n");
  EXPECT_EQ(LiveSettings(), original) << "stopped with the terminal in the program's mode";
  EXPECT_EQ(CursorShown(), "1\n") << "stopped with the cursor hidden";
  ClearTerminal();
  ASSERT_EQ(tmux_->CaptureText().find("Tarn Sifter"), std::string::npos);

  WriteFileBytes(folder_ / "resume", "");
  EXPECT_TRUE(tmux_->WaitForText("Quennel Works", 5)) << tmux_->CaptureText();
  ExpectWholeStatusScreen();
  EXPECT_NE(LiveSettings(), original) << "resumed without the program's mode";
  EXPECT_EQ(CursorShown(), "0\n") << "resumed with the cursor shown";
  EXPECT_EQ(Finish(), 0);
  EXPECT_EQ(ReadFileBytes(folder_ / "out.log"), WithoutDumpLines(LargeLog()));
  ExpectTerminalAsItWas();
}

// The keyboard is the terminal while standard output is a pipe that breaks.
TEST_F(TerminalFaultTest, BrokenPipeFromATerminalCompletesTheCopy) {
  const std::string log = CallerLog(20000, 6);
  dir_.Write("in.log", log);
  std::string runs;
  const std::string pipes[] = {"| true", "| head -c1 >/dev/null"};
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i);
    dir_.Write("job" + n + ".cfg", Job("in.log", "out" + n + ".log"));
    runs += "{ " + kProgram + " job" + n + ".cfg" + (i % 2 ? " /NS" : "") + "; echo $? > status" +
            n + "; } " + pipes[i / 2] + "; ";
  }
  folder_ = dir_.path();
  tmux_ = std::make_unique<TmuxSession>(dir_.path(), Around(runs + "true"), 80, 25);
  ASSERT_TRUE(TmuxSession::WaitForFile(dir_ / "exit.status"));
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(dir_.Read("status" + n), "0\n") << n;
    EXPECT_EQ(dir_.Read("out" + n + ".log"), WithoutDumpLines(log)) << n;
    EXPECT_EQ(dir_.Read("job" + n + ".cfg"), Job("in.log", "out" + n + ".log"));
  }
  EXPECT_EQ(dir_.Read("in.log"), log);
  ExpectTerminalAsItWas();
}

}  // namespace
}  // namespace tarnsift::e2e
