// The built program run off a terminal on small fixtures: exit status, the
// output file and the plain-text screen it leaves in a batch job's log.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "e2e/program_runner.h"

namespace tarnsift::e2e {
namespace {

namespace fs = std::filesystem;

// Runs compare this with the whole captured output by equality. Standard output and error are
// captured together, so one extra byte on either stream fails the test.
const std::string kQuietScreen = std::string(24, ' ') + "Tarn Sifter v1.0 Working.\n";

std::string Config(const std::string& in, const std::string& out, const std::string& extra = "") {
  return "; test job\r\nFI=" + in + "\r\nFO=" + out + "\r\nLD=X\r\nLK=K\r\n" + extra;
}

// Of the six lines, aX holds the dump pattern but stays because the next line, bK, holds the keep
// pattern. cX goes because d follows it, and eX goes because nothing does.
TEST(Run, QuietModeTrimsTheWorkedExample) {
  ScratchFolder dir;
  dir.Write("job.cfg", Config("in.log", "out.log"));
  dir.Write("in.log", kExampleInput);
  const ProgramResult r = RunProgramIn(dir.path(), {"job.cfg", "/ns"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output, kQuietScreen);
  EXPECT_EQ(dir.Read("out.log"), kExampleOutput);
  EXPECT_EQ(dir.Read("in.log"), kExampleInput);
}

// With no arguments the program must find tarnsift.cfg by itself. The counts follow from the
// worked example: six lines read, four written, and cX and eX deleted.
TEST(Run, ScreenModeLeavesTheStatusScreenInTheLog) {
  ScratchFolder dir;
  dir.Write("tarnsift.cfg", Config("in.log", "out.log"));
  dir.Write("in.log", kExampleInput);
  const ProgramResult r = RunProgramIn(dir.path(), {});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(dir.Read("out.log"), kExampleOutput);
  // File names are expected in capitals although the configuration has them in lower case. The
  // line end after 6 pins the final count, since a bare 6 would also match 60.
  for (const char* text : {"Reading From: IN.LOG", "Writing To: OUT.LOG", "Reading Line # 6\n",
                           "Writing Line # 4", "Lines Deleted: 2", "Hit 'A' to abort anytime"}) {
    EXPECT_NE(r.output.find(text), std::string::npos) << text << " missing from\n" << r.output;
  }
  EXPECT_EQ(r.output.find('\x1b'), std::string::npos) << "control sequence off a terminal";
}

// The two configurations name different output files, so the file that appears tells which
// configuration was read.
TEST(Run, DefaultConfigAndSwitchAloneAndPathCase) {
  ScratchFolder dir;
  dir.Write("tarnsift.cfg", Config("in.log", "default.log"));
  dir.Write("My.Cfg", Config("in.log", "mine.log"));
  dir.Write("in.log", kExampleInput);
  // A lone switch must not be taken for a configuration name, so this run falls back to
  // tarnsift.cfg.
  EXPECT_EQ(RunProgramIn(dir.path(), {"/NS"}).output, kQuietScreen);
  EXPECT_EQ(dir.Read("default.log"), kExampleOutput);
  EXPECT_EQ(RunProgramIn(dir.path(), {"My.Cfg", "/Ns"}).exit_status, 0);
  EXPECT_EQ(dir.Read("mine.log"), kExampleOutput);
}

TEST(Run, MissingConfigurationPrintsTheUsageText) {
  const std::string usage =
      "TARNSIFT.CFG not found in this directory\n"
      "Command line is: TARNSIFT {drive:\\path\\configname} {/ns}\n"
      "Default is TARNSIFT.CFG in the current directory\n";
  ScratchFolder dir;
  // Only an exact switch counts as one: "/ns " with its trailing space is looked up as a file, and
  // so is "-h". With no path typed, the usage text stands without the extra line.
  const struct {
    std::vector<std::string> args;
    std::string looked_for;  // the path typed, named after the text
  } cases[] = {{{}, ""}, {{"-h"}, "-h"}, {{"/ns "}, "/ns "}, {{"other.cfg", "/NS"}, "other.cfg"}};
  for (const auto& c : cases) {
    const ProgramResult r = RunProgramIn(dir.path(), c.args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.output,
              c.looked_for.empty()
                  ? usage
                  : usage + "tarnsift: configuration file not found: " + c.looked_for + "\n");
  }
}

// Options are answered on their own streams with no screen and no output
// file; only --check reads the configuration and the input.
TEST(Run, OptionsAnswerWithoutARun) {
  ScratchFolder dir;
  dir.Write("tarnsift.cfg", Config("in.log", "out.log"));
  dir.Write("in.log", kExampleInput);
  std::string program = TARNSIFT_BINARY;
  // The quotes keep a program path with spaces as one word when the shell splits the command.
  program = "'" + program + "' ";
  const struct {
    std::string words;
    int status;
    std::string standard_output;  // its start
    std::string standard_error;
  } cases[] = {
      {"--help", 0, "Usage: tarnsift [CONFIG] [/NS]\n", ""},
      {"--check", 0, "FI \"in.log\" (line 2)\n", ""},
      {"--help job.cfg /NS", 0, "Usage: tarnsift", ""},
      {"--version", 0, "tarnsift 1.0\n", ""},
      {"--frobnicate", 2, "",
       "tarnsift: unknown option --frobnicate\nTry 'tarnsift --help' for more information.\n"},
      {"--frobnicate tarnsift.cfg /NS", 2, "", "tarnsift: unknown option --frobnicate\n"},
  };
  for (const auto& c : cases) {
    // RunProgramIn joins both streams in one capture, so the shell sends each to a file of its own
    // here. The relative names land in the scratch folder because the child changes into it first.
    const std::string run = program + c.words + " 2>err.txt >out.txt";
    const ProgramResult r = RunProgramIn(dir.path(), {"-c", run}, "/bin/sh");
    EXPECT_EQ(r.exit_status, c.status) << c.words;
    EXPECT_EQ(dir.Read("out.txt").substr(0, c.standard_output.size()), c.standard_output)
        << c.words;
    EXPECT_EQ(dir.Read("err.txt").substr(0, c.standard_error.size()), c.standard_error) << c.words;
    // The comparison above covers only as many bytes as the expected text has, so an empty
    // expectation matches whatever was written. For a failing option, standard output is therefore
    // checked whole.
    if (c.status != 0) {
      EXPECT_EQ(dir.Read("out.txt"), "") << c.words;
    }
    EXPECT_EQ(dir.Read("out.txt").find('\x1b'), std::string::npos) << c.words;
    EXPECT_FALSE(fs::exists(dir / "out.log")) << c.words;
  }
}

TEST(Run, IncompleteConfigurationShowsTheMissingSetting) {
  std::string hundred_dumps;
  for (int i = 0; i < 100; ++i) hundred_dumps += "LD=x" + std::to_string(i) + "\r\n";
  const std::string not_read = "tarnsift: warning: tarnsift.cfg line 10";
  const struct {
    std::string config;
    std::string message;
    std::string example;
    std::string warnings{};  // on standard error, after the screen
  } cases[] = {
      {"", "No INPUT file specified", "FI=C:\\BBS\\MAIN\\CALLER.LOG"},
      {"FI=\r\nFO=o\r\nLD=x\r\n", "No INPUT file specified", "FI=C:\\BBS\\MAIN\\CALLER.LOG"},
      // The FI line past the full list is not read; a warning says so.
      {hundred_dumps + "FI=in.log\r\nFO=o\r\n", "No INPUT file specified",
       "FI=C:\\BBS\\MAIN\\CALLER.LOG",
       not_read +
           "0: the dump list is full (100 patterns): the lines after this one are not "
           "read\n" +
           not_read + "1: not read: the dump list was full at line 100\n" + not_read +
           "2: not read: the dump list was full at line 100\n"},
      {"FI=in.log\r\nLD=x\r\n", "No OUTPUT file specified", "FO=C:\\BBS\\MAIN\\CALLER2.LOG"},
      {"FI=in.log\r\nFO=o\r\nLK=k\r\n", "No DUMP lines specified", "LD=**Unregistered Copy**"},
  };
  // When several settings are missing, only the first is named, in the order input, output, dump:
  // the empty configuration lacks all three and reports the input. An FI with no value counts as
  // missing.
  for (const auto& c : cases) {
    ScratchFolder dir;
    dir.Write("tarnsift.cfg", c.config);
    dir.Write("in.log", kExampleInput);
    for (const auto& args : {std::vector<std::string>{}, {"/NS"}}) {
      const ProgramResult r = RunProgramIn(dir.path(), args);
      EXPECT_EQ(r.exit_status, 2);
      EXPECT_EQ(r.output,
                "     Error!  " + c.message + "\n    example: " + c.example + "\n" + c.warnings);
    }
    EXPECT_FALSE(fs::exists(dir / "o"));
  }
}

// The failure report follows the screen as its own line.
std::string LastLine(const std::string& output) {
  // Output without a final line end comes back marked, so it cannot equal an expected report.
  if (output.empty() || output.back() != '\n') return "(no line end) " + output;
  // The search starts before the final line end. For "ab\ncd\n", size 6, it starts at index 4 and
  // finds index 2, so the result is the two characters from index 3, "cd".
  const auto start = output.rfind('\n', output.size() - 2);
  return output.substr(start == std::string::npos ? 0 : start + 1,
                       output.size() - 1 - (start == std::string::npos ? 0 : start + 1));
}

TEST(Run, FileFailuresAreReportedWithThePath) {
  ScratchFolder dir;
  dir.Write("in.log", kExampleInput);
  fs::create_directory(dir / "outdir");
  fs::create_symlink("in.log", dir / "link.log");
  fs::create_hard_link(dir / "in.log", dir / "hard.log");
  // The "already open" cases reach one file by the same name, another spelling, a symbolic link
  // and a hard link, so comparing path texts would not catch them all. The report names the output
  // path as configured.
  const struct {
    std::string in, out, report;
  } cases[] = {
      {"nothere.log", "out.log", "File not found: nothere.log"},
      {"nodir/in.log", "out.log", "Path not found: nodir/in.log"},
      {"in.log", "nodir/out.log", "Path not found: nodir/out.log"},
      {"in.log", "outdir", "Path/File access error: outdir"},
      {"outdir", "out.log", "Path/File access error: outdir"},
      {"in.log", "in.log", "File already open: in.log"},
      {"in.log", "./in.log", "File already open: ./in.log"},
      {"in.log", "link.log", "File already open: link.log"},
      {"in.log", "hard.log", "File already open: hard.log"},
      {"link.log", "in.log", "File already open: in.log"},
  };
  for (const auto& c : cases) {
    dir.Write("job.cfg", Config(c.in, c.out));
    for (const auto& args : kBothModes) {
      const ProgramResult r = RunProgramIn(dir.path(), args);
      EXPECT_EQ(r.exit_status, 1) << c.report;
      EXPECT_EQ(LastLine(r.output), c.report) << r.output;
    }
    // When both names lead to one file, opening the output with truncation before noticing would
    // empty the log.
    EXPECT_EQ(dir.Read("in.log"), kExampleInput) << c.report;
    EXPECT_FALSE(fs::exists(dir / "out.log")) << c.report;
  }
}

TEST(Run, OverlongLineEndsTheCopyAfterTheLinesDecided) {
  ScratchFolder dir;
  dir.Write("job.cfg", Config("in.log", "out.log"));
  // The third line is one character over the limit of 32,767.
  dir.Write("in.log", "a\r\nbX\r\n" + std::string(32768, 'y') + "\r\nc\r\n");
  const ProgramResult r = RunProgramIn(dir.path(), {"job.cfg", "/NS"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(LastLine(r.output),
            "Illegal function call: in.log line 3 is longer than 32,767 characters");
  // bX waits on its look-ahead line, which fails before bX is decided.
  EXPECT_EQ(dir.Read("out.log"), "a\r\n");
}

// A log whose lines end in LF alone reads as one line holding the dump
// pattern; it is refused, so the nightly recipe's mv never replaces it.
TEST(Run, ALogOfLineFeedLinesIsRefusedAndOutlivesTheRecipe) {
  ScratchFolder dir;
  dir.Write("job.cfg", Config("in.log", "out.log"));
  std::string log;
  // The log stops just past 20,480 bytes, below the 32,767 limit on a line, so the refusal comes
  // from the missing carriage returns and not from the length.
  for (int n = 1; log.size() < std::size_t{20} * 1024; ++n)
    log += "caller " + std::to_string(n) + " X\n";
  dir.Write("in.log", log);
  std::string recipe = "'";
  recipe += TARNSIFT_BINARY;
  // The shell runs mv only after status 0, so the refusal's status 1 is what keeps the log in
  // place.
  recipe += "' job.cfg /NS && mv out.log in.log";
  const ProgramResult r = RunProgramIn(dir.path(), {"-c", recipe}, "/bin/sh");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(LastLine(r.output),
            "Illegal function call: in.log line 1 holds line feeds but no carriage return "
            "(lines end at CR)");
  EXPECT_EQ(dir.Read("in.log"), log);
  EXPECT_EQ(dir.Read("out.log"), "");
}

// Opening a file takes the lowest free descriptor. With 0, 1 and 2 closed, a file of the run could
// land on one of them and receive text meant for the screen, so the output and the configuration
// are compared whole.
TEST(Run, MissingStandardStreamsDoNotCatchFiles) {
  ScratchFolder dir;
  dir.Write("job.cfg", Config("in.log", "out.log"));
  dir.Write("in.log", kExampleInput);
  const std::string command =
      "cd '" + dir.path().string() + "' && '" + TARNSIFT_BINARY + "' job.cfg <&- >&- 2>&-";
  // The result is a wait status, which is 0 only when the shell exited normally with status 0.
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(dir.Read("out.log"), kExampleOutput);
  EXPECT_EQ(dir.Read("job.cfg"), Config("in.log", "out.log"));
}

}  // namespace
}  // namespace tarnsift::e2e
