// The configuration file as operators write it: saved by a Linux editor,
// with paths too long for their field, or fed through a pipe that stalls.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e/child_process.h"
#include "e2e/fault_helpers.h"
#include "e2e/program_runner.h"

namespace tarnsift::e2e {
namespace {

namespace fs = std::filesystem;

TEST(Config, EditorsLineEndsAndByteOrderMark) {
  const struct {
    const char* name;
    std::string config;
  } cases[] = {
      {"CR LF", "FI=in.log\r\nFO=out.log\r\nLD=X\r\nLK=K\r\n"},
      {"LF (vim, nano)", "; trim\nFI=in.log\nFO=out.log\nLD=X\nLK=K\n"},
      {"mark and LF",
       "\xEF\xBB\xBF"
       "FI=in.log\nFO=out.log\nLD=X\nLK=K"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder dir;
    dir.Write("job.cfg", c.config);
    dir.Write("in.log", kExampleInput);
    const ProgramResult r = RunProgramIn(dir.path(), {"job.cfg", "/NS"});
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_EQ(dir.Read("out.log"), kExampleOutput);
  }
}

// The lone line feed stays inside an input line: only the configuration
// reads it as a line end.
TEST(Config, InputLogKeepsItsOwnLineRules) {
  ScratchFolder dir;
  dir.Write("job.cfg", "FI=in.log\nFO=out.log\nLD=X\n");
  dir.Write("in.log", "a\nX\nb\r\nc\r\n");
  const ProgramResult r = RunProgramIn(dir.path(), {"job.cfg", "/NS"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(dir.Read("out.log"), "c\r\n");
}

TEST(Config, PathLongerThanItsFieldEndsTheRunBeforeAnyFileIsOpened) {
  const std::string long_name = "calls-node2-trimmed-nightly.log";
  for (const bool input_too_long : {false, true}) {
    for (const auto& args : kBothModes) {
      ScratchFolder dir;
      dir.Write("in.log", kExampleInput);
      dir.Write(long_name, kExampleInput);
      const std::string in = input_too_long ? long_name : "in.log";
      const std::string out = input_too_long ? "out.log" : long_name;
      dir.Write("job.cfg", "FI=" + in + "\nFO=" + out + "\nLD=X\n");
      const ProgramResult r = RunProgramIn(dir.path(), args);
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(ReportLine(r.output),
                "Bad file name: " + long_name + " (longer than 30 characters)");
      EXPECT_FALSE(fs::exists(dir / "out.log"));
      EXPECT_FALSE(fs::exists(dir / long_name.substr(0, 30)));
      EXPECT_EQ(dir.Read(long_name), kExampleInput);
    }
  }
}

// A configuration pipe that stalls: a stop signal ends the run at once, as a
// stop signal, without a failure report.
TEST(Config, StopSignalWhileTheConfigurationPipeStalls) {
  const struct {
    const char* name;
    std::string before_stall;
    bool writer;  // false: nobody opens the pipe's other end
  } cases[] = {
      {"nobody writes", "", false},
      {"stalled between lines", "FI=in.log\nFO=out.log\n", true},
      {"stalled inside a line", "FI=in.log\nFO=out.log\nLD=", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder dir;
    dir.Write("in.log", kExampleInput);
    ASSERT_EQ(mkfifo((dir / "job.fifo").c_str(), 0600), 0);
    std::unique_ptr<PipeFeeder> feeder;
    if (c.writer) {
      feeder = std::make_unique<PipeFeeder>(dir / "job.fifo", c.before_stall + "X\n",
                                            c.before_stall.size(), std::chrono::seconds(3));
    }
    const ProgramResult r = RunShellIn(
        dir.path(), ShellQuote(TARNSIFT_BINARY) +
                        " job.fifo /NS & sleep 0.5; kill -TERM $!; wait $!; echo $? > status");
    if (feeder) {
      EXPECT_EQ(feeder->written(), c.before_stall.size()) << "ended only on more input";
    }
    EXPECT_EQ(dir.Read("status"), "143\n");
    EXPECT_EQ(r.output, "Stopped by SIGTERM.\n") << "nothing drawn before it";
    EXPECT_FALSE(fs::exists(dir / "out.log"));
  }
}

const std::string kProgram = ShellQuote(TARNSIFT_BINARY);

// --check lists the settings as read, each slip after the setting of its
// line, then what the copy would give; nothing is created and no screen drawn.
TEST(Config, CheckListsTheSettingsAndWhatARunWouldGive) {
  ScratchFolder dir;
  dir.Write("trim.cfg", "FI=in.log\r\nFO=out.log\r\nLD = X\r\nLD=X\r\n LK=K\r\nLK=K\r\n");
  dir.Write("in.log", kExampleInput);
  const ProgramResult r =
      RunShellIn(dir.path(), kProgram + " --check trim.cfg > out.txt 2> err.txt");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(dir.Read("out.txt"),
            "FI \"in.log\" (line 1)\n"
            "FO \"out.log\" (line 2)\n"
            "LD \"= X\" (line 3)\n"
            "warning: trim.cfg line 3: LD value begins with \"=\": \"= X\" (the value starts at "
            "character 4)\n"
            "LD \"X\" (line 4)\n"
            "warning: trim.cfg line 5: not read as a setting: the key must begin in character 1\n"
            "LK \"K\" (line 6)\n"
            "lines read: 6\n"
            "lines kept: 4\n"
            "lines deleted: 2\n"
            "first lines deleted: 4, 6\n");
  EXPECT_EQ(dir.Read("err.txt"), "");
  EXPECT_FALSE(fs::exists(dir / "out.log"));
}

// What a run refuses, --check refuses with the same status, its line on
// standard error even where that is standard output.
TEST(Config, CheckRefusesWhatARunRefuses) {
  ScratchFolder dir;
  dir.Write("in.log", kExampleInput);
  dir.Write("inc.cfg", "FI=in.log\nLD=X\n");
  dir.Write("long.cfg", "FI=calls-node2-trimmed-nightly.log\n");
  dir.Write("gone.cfg", Job("gone.log"));
  dir.Write("same.cfg", Job("in.log", "./in.log"));
  dir.Write("pipe.cfg", Job("in.fifo"));
  mkfifo((dir / "in.fifo").c_str(), 0600);
  const struct {
    std::string config;
    std::string line;       // standard error's
    std::string options{};  // before the configuration's path, run or checked
  } cases[] = {
      {"none.cfg", "tarnsift: configuration file not found: none.cfg\n"},
      {"inc.cfg", "tarnsift: No OUTPUT file specified: inc.cfg\n"},
      {"long.cfg",
       "tarnsift: Bad file name: calls-node2-trimmed-nightly.log (longer than 30 characters)\n"},
      {"gone.cfg", "tarnsift: File not found: gone.log\n"},
      {"same.cfg", "tarnsift: File already open: ./in.log\n"},
      {"pipe.cfg",
       "tarnsift: Path/File access error: in.fifo (not a regular file: --replace renames the "
       "copy over it)\n",
       "--replace "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    const ProgramResult run =
        RunShellIn(dir.path(), kProgram + " " + c.options + c.config + " /NS");
    const ProgramResult check =
        RunShellIn(dir.path(), kProgram + " --check " + c.options + c.config + " > out.txt 2>&1");
    EXPECT_NE(check.exit_status, 0);
    EXPECT_EQ(check.exit_status, run.exit_status);
    const std::string out = dir.Read("out.txt");
    EXPECT_EQ(out.substr(out.find("tarnsift:")), c.line);
    EXPECT_EQ(dir.Read("in.log"), kExampleInput);
  }
}

// A run writes each slip to standard error once, the cron job's log getting
// it under 2>&1 too; standard output is what it would be without them.
TEST(Config, RunsWarnOfSlipsOnStandardErrorOnce) {
  ScratchFolder dir;
  dir.Write("in.log", kExampleInput);
  dir.Write("clean.cfg", "FI=in.log\nFO=out.log\nLD=X\nLK=K\n");
  dir.Write("slips.cfg", "FI=in.log\nFO=out.log\nLD=X\n LD=Y\nLK=K\n");
  const std::string warning =
      "tarnsift: warning: slips.cfg line 4: not read as a setting: the key must begin in "
      "character 1\n";
  for (const std::string mode : {"", " /NS"}) {
    SCOPED_TRACE(mode);
    RunShellIn(dir.path(), kProgram + " clean.cfg" + mode + " > clean.txt 2> clean.err");
    const ProgramResult apart =
        RunShellIn(dir.path(), kProgram + " slips.cfg" + mode + " > out.txt 2> err.txt");
    EXPECT_EQ(apart.exit_status, 0);
    EXPECT_EQ(dir.Read("err.txt"), warning);
    EXPECT_EQ(dir.Read("clean.err"), "");
    EXPECT_EQ(dir.Read("out.txt"), dir.Read("clean.txt"));
    EXPECT_EQ(dir.Read("out.log"), kExampleOutput);
    const ProgramResult together =
        RunShellIn(dir.path(), kProgram + " slips.cfg" + mode + " > out.txt 2>&1");
    EXPECT_EQ(together.exit_status, 0);
    EXPECT_EQ(dir.Read("out.txt"), dir.Read("clean.txt") + warning);
  }
}

// The dry run waits for a stalled input as a run does, and a stop signal
// ends it as it ends a run.
TEST(Config, CheckEndsAtAStopSignalWhileTheInputStalls) {
  ScratchFolder dir;
  dir.Write("job.cfg", Job("in.fifo"));
  StalledPipe input(dir / "in.fifo");
  input.Write(kFed);
  const Capture capture(dir / "captured.txt");
  const pid_t pid = SpawnProgram(dir.path(), {"--check", "job.cfg"}, capture.fd());
  ASSERT_TRUE(input.WaitUntilRead()) << "the dry run never read its input";
  kill(pid, SIGTERM);
  EXPECT_EQ(WaitForExit(pid, 5), 128 + SIGTERM) << "the stop did not end the dry run in 5 s";
  const std::string text = capture.Text();
  EXPECT_EQ(text.substr(text.find("tarnsift:")), "tarnsift: Stopped by SIGTERM.\n");
  EXPECT_FALSE(fs::exists(dir / "out.log"));
}

}  // namespace
}  // namespace tarnsift::e2e
