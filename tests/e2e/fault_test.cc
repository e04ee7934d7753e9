// Faults caused for real: a full disk, files that cannot be written or read,
// overlong lines, stop signals, a resize and a suspension mid-copy, and a
// standard output that is closed or broken. Each run must end with its
// message and exit status, the input untouched and the output whole lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/fault_helpers.h"
#include "e2e/program_runner.h"
#include "e2e/tmux_session.h"

namespace tarnsift::testing {
namespace {

namespace fs = std::filesystem;

std::string Job(const std::string& in, const std::string& out) {
  return "FI=" + in + "\r\nFO=" + out + "\r\nLD=" + kDumpWord + "\r\n";
}

const std::string kProgram = ShellQuote(TARNSIFT_BINARY);
const std::vector<std::vector<std::string>> kBothModes = {{"job.cfg", "/NS"}, {"job.cfg"}};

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
  // Skips unless root may mount a tmpfs in a private mount namespace.
  bool SkipUnlessPrivateMounts() {
    if (!IsRoot()) return true;
    return !CanMountPrivately(dir_.path());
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
  if (SkipUnlessPrivateMounts()) GTEST_SKIP() << "needs root and unshare -m with mount";
  // Lines of many lengths, so the 64 KiB fill up in the middle of one.
  const std::string log = CallerLog(8000, 7);
  dir_.Write("in.log", log);
  dir_.Write("job.cfg", Job("in.log", "mnt/out.log"));
  for (const auto& args : kBothModes) {
    const ProgramResult r = RunOnTmpfs(
        "size=64k", kProgram + Words(args) + "; s=$?; cp mnt/out.log out.saved; exit $s");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(ReportLine(r.output), "Disk full: mnt/out.log");
    const std::string out = dir_.Read("out.saved");
    EXPECT_TRUE(IsWholeLinePrefix(out, WithoutDumpLines(log)));
    EXPECT_GT(out.size(), 32768u) << "the disk should fill after many lines";
    EXPECT_LE(out.size(), 65536u);
    EXPECT_EQ(dir_.Read("in.log"), log);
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
  if (!IsRoot()) GTEST_SKIP() << "needs root to run the program as nobody (setpriv)";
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
  if (SkipUnlessPrivateMounts()) GTEST_SKIP() << "needs root and unshare -m with mount";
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
        EXPECT_EQ(ReportLine(r.output), "Illegal function call: job.cfg");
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
    EXPECT_EQ(ReportLine(r.output), "Illegal function call: in.log");
    EXPECT_EQ(dir_.Read("out.log"), WithoutDumpLines(head));
  }
  EXPECT_EQ(dir_.Read("in.log"), log);
}

}  // namespace
}  // namespace tarnsift::testing
