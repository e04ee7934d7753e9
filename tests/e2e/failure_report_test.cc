// The failure report after the status screen, in a real terminal (tmux) and
// as plain text: where it stands while the key is awaited, and the counters
// it is drawn under.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/child_process.h"
#include "e2e/program_runner.h"
#include "e2e/tmux_session.h"
#include "support/pty_session.h"

namespace tarnsift::e2e {
namespace {

// 4,999 short lines, then one too long: the run fails on line 5,000.
std::string LogWithLongLineAt5000() {
  std::string log;
  for (int n = 1; n <= 4999; ++n) log += "line " + std::to_string(n) + "\r\n";
  return log + std::string(40000, 'L') + "\r\nafter\r\n";
}

std::vector<std::string> Rows(const std::string& capture) {
  std::vector<std::string> rows;
  std::istringstream lines(capture);
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  rows.resize(25);
  return rows;
}

class FailureReport : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("job.cfg", "FI=in.log\r\nFO=out.log\r\nLD=X\r\n");
    dir_.Write("in.log", LogWithLongLineAt5000());
  }
  // Runs the job in tmux until the report waits for its key.
  std::vector<std::string> RowsWhileTheKeyIsAwaited(TmuxSession& tmux) const {
    EXPECT_TRUE(tmux.WaitForText("Hit any key to return to system")) << tmux.CaptureText();
    return Rows(tmux.CaptureText());
  }
  std::string Command() const {
    return "stty -g > stty.before; " + ShellQuote(TARNSIFT_BINARY) +
           " job.cfg; echo $? > exit.status.tmp; stty -g > stty.after;"
           " mv exit.status.tmp exit.status; sleep 60";
  }
  void ExpectEndAfterTheKey(TmuxSession& tmux) const {
    tmux.SendKeys("x");
    ASSERT_TRUE(TmuxSession::WaitForFile(dir_ / "exit.status"));
    EXPECT_EQ(dir_.Read("exit.status"), "1\n");
    EXPECT_EQ(dir_.Read("stty.before"), dir_.Read("stty.after"));
  }
  ScratchFolder dir_;
};

// A failure before the first line (here the output's folder is missing)
// is reported from row 23, where the start screen leaves the cursor: its line
// breaks scroll the screen up twice, and the prompt's own line break comes
// only after the key.
TEST_F(FailureReport, StandsAboveThePromptWhileTheKeyIsAwaited) {
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  dir_.Write("job.cfg", "FI=in.log\r\nFO=nowhere/out.log\r\nLD=X\r\n");
  TmuxSession tmux(dir_.path(), Command(), 80, 25);
  const std::vector<std::string> rows = RowsWhileTheKeyIsAwaited(tmux);
  EXPECT_EQ(rows[0].find(" Reading From: IN.LOG"), 0u) << rows[0];
  EXPECT_EQ(rows[21], "Path not found: nowhere/out.log");
  EXPECT_EQ(rows[22], "");
  EXPECT_EQ(rows[23], "Hit any key to return to system");
  ExpectEndAfterTheKey(tmux);
}

// The counters are brought up to the lines decided before the failure,
// which is reported below them.
TEST_F(FailureReport, IsDrawnUnderTheLatestCounters) {
  if (HaveTmux()) {
    TmuxSession tmux(dir_.path(), Command(), 80, 25);
    const std::vector<std::string> rows = RowsWhileTheKeyIsAwaited(tmux);
    EXPECT_EQ(rows[9], "  Reading Line # 4999");
    EXPECT_EQ(rows[10], "  Writing Line # 4999");
    EXPECT_EQ(rows[12], "Illegal function call: in.log line 5000 is longer than 32,767 characters");
    ExpectEndAfterTheKey(tmux);
  }
  const ProgramResult plain = RunProgramIn(dir_.path(), {"job.cfg"});
  EXPECT_EQ(plain.exit_status, 1);
  EXPECT_NE(plain.output.find("  Reading Line # 4999\n"), std::string::npos) << plain.output;
  EXPECT_NE(plain.output.find("  Writing Line # 4999\n"), std::string::npos) << plain.output;
}

// A key typed while the copy ran does not answer the prompt; the first key
// typed once the prompt shows always does.
TEST(FailurePrompt, TakesOnlyAKeyTypedAfterItShows) {
  using std::chrono::milliseconds;
  const ScratchFolder dir;
  dir.Write("job.cfg", "FI=in.fifo\r\nFO=out.log\r\nLD=X\r\n");
  StalledPipe input(dir / "in.fifo");
  input.Write("one\r\n");
  PtySession session = InTerminal(dir.path(), {"job.cfg"});
  session.Release();
  ASSERT_TRUE(session.ReadUntil("Hit 'A' to abort anytime", milliseconds{5000}));
  ASSERT_TRUE(input.WaitUntilRead());
  session.Type("x");
  input.Write(std::string(40000, 'L') + "\r\n");
  ASSERT_TRUE(session.ReadUntil("Hit any key to return to system", milliseconds{5000}))
      << session.output();
  EXPECT_EQ(session.Wait(milliseconds{300}), -1) << "the key typed before the prompt";
  session.Type("y");
  EXPECT_EQ(session.Wait(milliseconds{5000}), 1);
}

}  // namespace
}  // namespace tarnsift::e2e
