// Where a run's words go: failure reports also on standard error when that
// is not where standard output goes, and an output file that is standard
// output itself gets its lines and nothing else, whatever the shell made of
// it (a file, a file appended to, a pipe, the terminal).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "e2e/child_process.h"
#include "e2e/fault_helpers.h"
#include "e2e/program_runner.h"
#include "support/pty_session.h"

namespace tarnsift::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

const std::string kProgram = ShellQuote(TARNSIFT_BINARY);

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Standard output is the same whatever standard error is; standard error
// gets the message line once, and never where standard output already has it
// nor when it is the output file (it then holds the lines before the failure).
TEST(FailureReports, ReachStandardErrorOnceWhereverItGoes) {
  const ScratchFolder dir;
  dir.Write("in.log", "one\r\n");
  dir.Write("bad.cfg", Job("in.log", "nodir/out.log"));
  const std::string lines_before = "one\r\ntwo\r\nthree\r\n";
  dir.Write("mix.log", lines_before + std::string(40000, 'x'));
  dir.Write("se.cfg", Job("mix.log", "/dev/stderr"));
  dir.Write("inc.cfg", std::string("FI=in.log\r\nLD=") + kDumpWord + "\r\n");
  dir.Write("tarnsift.cfg", "FO=out.log\r\n");
  const std::string no_input = "No INPUT file specified";
  const std::string no_output = "No OUTPUT file specified";
  const std::string no_output_line = "tarnsift: " + no_output + ": inc.cfg\n";
  const std::string too_long = "Illegal function call: mix.log line 4";
  const std::string path_report = "Path not found: nodir/out.log";
  const std::string not_found = "TARNSIFT.CFG not found in this directory";
  const std::string path_line = "tarnsift: " + path_report + "\n";
  const std::string config_line = "tarnsift: configuration file not found: trim.cgf\n";
  const struct {
    const char* what;
    std::string args;
    std::string redirections;
    std::string shown;       // on standard output, once
    std::string error_line;  // what err.txt holds; "-" for no such file
    std::string after{};     // what follows standard output's text in out.txt
  } cases[] = {
      {"output on standard error", "se.cfg", "> out.txt 2> err.txt", too_long, lines_before},
      {"output on standard error, quiet", "se.cfg /NS", "> out.txt 2> err.txt", too_long,
       lines_before},
      {"separate files", "bad.cfg", "> out.txt 2> err.txt", path_report, path_line},
      {"quiet, separate files", "bad.cfg /NS", "> out.txt 2> err.txt", path_report, path_line},
      {"output discarded", "bad.cfg /NS", "> /dev/null 2>> err.txt", path_report, path_line},
      {"one file", "bad.cfg", "> out.txt 2>&1", path_report, "-"},
      {"one file opened twice", "bad.cfg", ">> out.txt 2>> out.txt", path_report, "-"},
      {"no configuration", "trim.cgf", "> out.txt 2> err.txt", not_found, config_line},
      // The text names TARNSIFT.CFG, so the line naming the path typed is no copy.
      {"no configuration, one file", "trim.cgf", "> out.txt 2>&1", not_found, "-", config_line},
      {"no configuration, one file opened twice", "trim.cgf", ">> out.txt 2>> out.txt", not_found,
       "-", config_line},
      {"a setting missing", "inc.cfg /NS", "> /dev/null 2>> err.txt", no_output, no_output_line},
      {"a setting missing, one file", "inc.cfg", "> out.txt 2>&1", no_output, "-"},
      {"a setting missing, default configuration", "/NS", "> out.txt 2> err.txt", no_input,
       "tarnsift: " + no_input + ": tarnsift.cfg\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"out.txt", "err.txt", "ref.txt"}) fs::remove(dir / name);
    const ProgramResult reference =
        RunShellIn(dir.path(), kProgram + " " + c.args + " > ref.txt 2> /dev/null");
    const ProgramResult r =
        RunShellIn(dir.path(), kProgram + " " + c.args + " " + c.redirections + "; echo $?");
    EXPECT_EQ(r.output, std::to_string(reference.exit_status) + "\n");
    EXPECT_EQ(Count(dir.Read("ref.txt"), c.shown), 1u) << dir.Read("ref.txt");
    if (c.redirections.find("out.txt") != std::string::npos) {
      EXPECT_EQ(dir.Read("out.txt"), dir.Read("ref.txt") + c.after) << "standard output changed";
    }
    if (c.error_line == "-") {
      EXPECT_FALSE(fs::exists(dir / "err.txt"));
    } else {
      EXPECT_EQ(dir.Read("err.txt"), c.error_line);
    }
  }
}

// The not-found text names the default file: the line naming the path is
// left out under 2>&1 only when that is the path looked for, and on the
// terminal it comes below the text, where the prompt would.
TEST(FailureReports, NotFoundNamesAPathTypedWhereverStandardErrorGoes) {
  const ScratchFolder dir;
  const ProgramResult typed = RunShellIn(dir.path(), kProgram + " trim.cgf /NS > out.txt 2>&1");
  EXPECT_EQ(typed.exit_status, 2);
  const std::string text = dir.Read("out.txt");
  EXPECT_EQ(text.substr(text.find("Default is")),
            "Default is TARNSIFT.CFG in the current directory\n"
            "tarnsift: configuration file not found: trim.cgf\n");
  const ProgramResult by_default = RunShellIn(dir.path(), kProgram + " /NS > out.txt 2>&1");
  EXPECT_EQ(by_default.exit_status, 2);
  EXPECT_EQ(dir.Read("out.txt").find("tarnsift:"), std::string::npos) << dir.Read("out.txt");

  PtySession session = InTerminal(dir.path(), {"trim.cgf"});
  session.Release();
  EXPECT_EQ(session.Wait(milliseconds{5000}), 2);
  const std::string& shown = session.output();
  const auto line = shown.find("tarnsift: configuration file not found: trim.cgf\r");
  ASSERT_NE(line, std::string::npos) << shown;
  EXPECT_LT(shown.find("Default is TARNSIFT.CFG"), line);
  EXPECT_LT(shown.rfind("\x1b[?25h", line), line) << "written before the screen was closed";
}

// In the terminal the report is on the screen; standard error gets it only
// when it goes elsewhere.
TEST(FailureReports, ReachStandardErrorBesideTheTerminal) {
  const ScratchFolder dir;
  dir.Write("bad.cfg", Job("in.log", "nodir/out.log"));
  dir.Write("in.log", "one\r\n");
  for (const bool apart : {false, true}) {
    SCOPED_TRACE(apart ? "standard error to a file" : "standard error the terminal");
    fs::remove(dir / "err.txt");
    const std::string err = (dir / "err.txt").string();
    PtySession session = InTerminal(dir.path(), {"bad.cfg"}, [apart, err] {
      if (apart) dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    });
    session.Release();
    ASSERT_TRUE(session.ReadUntil("Hit any key to return to system", milliseconds{5000}))
        << session.output();
    session.Type("x");
    EXPECT_EQ(session.Wait(milliseconds{5000}), 1);
    EXPECT_NE(session.output().find("Path not found: nodir/out.log"), std::string::npos);
    EXPECT_EQ(session.output().find("tarnsift:"), std::string::npos) << "the report twice";
    if (apart) {
      EXPECT_EQ(dir.Read("err.txt"), "tarnsift: Path not found: nodir/out.log\n");
    }
  }
}

class OutputOnStandardOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    // Several chunks, so that the file's aligned writes start at an offset.
    log_ = CallerLog(30000, 7);
    dir_.Write("in.log", log_);
    dir_.Write("ref.cfg", Job("in.log", "ref.log"));
    dir_.Write("job.cfg", Job("in.log", "/dev/stdout"));
    ASSERT_EQ(RunProgramIn(dir_.path(), {"ref.cfg", "/NS"}).exit_status, 0);
    trimmed_ = dir_.Read("ref.log");
    ASSERT_EQ(trimmed_, WithoutDumpLines(log_));
  }
  ScratchFolder dir_;
  std::string log_;
  std::string trimmed_;
};

// The bytes on standard output are those the same run writes into a file,
// after what the shell's >> kept; nothing else is written anywhere.
TEST_F(OutputOnStandardOutput, GetsItsLinesAndNothingElse) {
  const struct {
    const char* what;
    std::string before_program, after_arguments;  // the shell command around the run
    std::string before;                           // got.log before the run
  } cases[] = {
      {"a file", "", " > got.log 2> err.txt; echo $? > status", ""},
      {"a file appended to", "", " >> got.log 2> err.txt; echo $? > status", "earlier\r\n"},
      {"a pipe", "{ ", " 2> err.txt; echo $? > status; } | cat > got.log", ""},
      {"a pipe, errors with it", "{ ", " 2>&1; echo $? > status; } | cat > got.log", ""},
  };
  for (const auto& c : cases) {
    for (const std::string args : {"job.cfg /NS", "job.cfg"}) {
      SCOPED_TRACE(std::string(c.what) + ", " + args);
      dir_.Write("got.log", c.before);
      fs::remove(dir_ / "err.txt");
      const ProgramResult r =
          RunShellIn(dir_.path(), c.before_program + kProgram + " " + args + c.after_arguments);
      EXPECT_EQ(r.output, "");
      EXPECT_EQ(dir_.Read("status"), "0\n");
      EXPECT_TRUE(dir_.Read("got.log") == c.before + trimmed_) << "the output differs";
      if (fs::exists(dir_ / "err.txt")) {
        EXPECT_EQ(dir_.Read("err.txt"), "");
      }
    }
  }
  EXPECT_EQ(dir_.Read("in.log"), log_);
}

// A failure or a stop signal onto standard output: the lines decided before
// it and nothing else there; the report on standard error, unless that is
// the same file.
TEST_F(OutputOnStandardOutput, EndsOfARunGoToStandardErrorOnly) {
  const std::string head = CallerLog(3000, 7);
  dir_.Write("long.log", head + std::string(40000, 'L') + "\r\n");
  dir_.Write("long.cfg", Job("long.log", "/dev/stdout"));
  const std::string report =
      "Illegal function call: long.log line 3001 is longer than 32,767 characters";
  for (const bool apart : {true, false}) {
    SCOPED_TRACE(apart ? "standard error apart" : "standard error the same file");
    fs::remove(dir_ / "err.txt");
    const ProgramResult r =
        RunShellIn(dir_.path(), kProgram + " long.cfg > got.log " +
                                    (apart ? "2> err.txt" : "2>&1") + "; echo $?");
    EXPECT_EQ(r.output, "1\n");
    EXPECT_TRUE(dir_.Read("got.log") == WithoutDumpLines(head)) << "the output differs";
    if (apart) {
      EXPECT_EQ(dir_.Read("err.txt"), "tarnsift: " + report + "\n");
    }
  }
  dir_.Write("fifo.cfg", Job("in.fifo", "/dev/stdout"));
  StalledPipe input(dir_ / "in.fifo");
  input.Write("one\r\ntwo\r\n");
  const Capture got(dir_ / "got.log");
  const std::string err = (dir_ / "err.txt").string();
  const pid_t pid = SpawnProgram(dir_.path(), {"fifo.cfg"}, got.fd(), [err] {
    signal(SIGTERM, SIG_DFL);
    dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
  });
  ASSERT_TRUE(input.WaitUntilRead());
  kill(pid, SIGTERM);
  EXPECT_EQ(WaitForExit(pid), 128 + SIGTERM);
  EXPECT_EQ(got.Text(), "one\r\ntwo\r\n");
  EXPECT_EQ(dir_.Read("err.txt"), "tarnsift: Stopped by SIGTERM.\n");
}

// The terminal as standard output and as the output file: the trimmed lines
// as the terminal shows text, no screen, and the keyboard left alone.
TEST_F(OutputOnStandardOutput, TheTerminalShowsTheLinesAlone) {
  for (const std::string out : {"/dev/stdout", "/dev/tty"}) {
    SCOPED_TRACE(out);
    if (TARNSIFT_EMULATED && out == "/dev/tty") {
      std::cout << "/dev/tty left out: the emulator cannot tell the controlling terminal\n";
      continue;
    }
    dir_.Write("fifo.cfg", Job("in.fifo", out));
    fs::remove(dir_ / "in.fifo");
    // Opened after the terminal's session leader is forked, which would
    // otherwise hold the pipe open past its close.
    PtySession session = InTerminal(dir_.path(), {"fifo.cfg"});
    StalledPipe input(dir_ / "in.fifo");
    input.Write("one\r\n");
    const std::string before = session.Settings();
    session.Release();
    ASSERT_TRUE(session.ReadUntil("one", milliseconds{5000})) << session.output();
    ASSERT_TRUE(input.WaitUntilRead());
    EXPECT_EQ(session.Settings(), before) << "the terminal was taken over";
    session.Type("a");
    EXPECT_EQ(session.Wait(milliseconds{300}), -1) << "the A key was read";
    input.Write("two\r\n");
    input.Close();
    EXPECT_EQ(session.Wait(milliseconds{5000}), 0);
    EXPECT_NE(session.output().find("two"), std::string::npos) << session.output();
    EXPECT_EQ(session.output().find('\x1b'), std::string::npos) << session.output();
  }
}

// The terminal as the output file, standard error the same terminal: the
// report of a line too long and the line of a stop signal still come, after
// the lines written before them.
TEST(OutputOnTheTerminal, StillGetsTheReportAndTheStopLine) {
  if (TARNSIFT_EMULATED) GTEST_SKIP() << "the emulator cannot tell the controlling terminal";
  const ScratchFolder dir;
  dir.Write("long.log", "one\r\n" + std::string(40000, 'L') + "\r\n");
  dir.Write("long.cfg", Job("long.log", "/dev/tty"));
  dir.Write("fifo.cfg", Job("in.fifo", "/dev/tty"));
  const struct {
    const char* config;
    int exit_status;
    std::string last_line;  // as the terminal shows it
  } cases[] = {
      {"long.cfg", 1,
       "tarnsift: Illegal function call: long.log line 2 is longer than 32,767 characters\r\n"},
      {"fifo.cfg", 128 + SIGTERM, "tarnsift: Stopped by SIGTERM.\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    fs::remove(dir / "in.fifo");
    PtySession session = InTerminal(dir.path(), {c.config}, [] { signal(SIGTERM, SIG_DFL); });
    StalledPipe input(dir / "in.fifo");
    input.Write("one\r\n");
    session.Release();
    ASSERT_TRUE(session.ReadUntil("one", milliseconds{5000})) << session.output();
    if (c.exit_status == 128 + SIGTERM) {
      ASSERT_TRUE(input.WaitUntilRead());
      kill(session.pid(), SIGTERM);
    }
    EXPECT_EQ(session.Wait(milliseconds{5000}), c.exit_status);
    const std::string& shown = session.output();
    EXPECT_TRUE(shown.starts_with("one\r\r\n") && shown.ends_with(c.last_line)) << shown;
  }
}

}  // namespace
}  // namespace tarnsift::e2e
