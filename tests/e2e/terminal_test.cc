// The built program in a real terminal (tmux): the screens it leaves, cell
// for cell and colour for colour, the keys it takes, and the terminal it
// gives back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console/code_page_437.h"
#include "console/screen_model.h"
#include "console/status_screen.h"
#include "e2e/child_process.h"
#include "e2e/program_runner.h"
#include "e2e/tmux_session.h"
#include "run/missing_setting_screen.h"

namespace tarnsift::e2e {
namespace {

namespace fs = std::filesystem;
using console::ScreenModel;

constexpr int kPcToAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

char32_t Decode(std::string_view utf8) {
  const auto b = static_cast<unsigned char>(utf8[0]);
  const int length = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
  char32_t ch = length == 1 ? b : b & (0x7f >> length);
  for (int k = 1; k < length; ++k) ch = (ch << 6) | (utf8[k] & 0x3f);
  return ch;
}

// Compares the terminal's cells with the model's: characters everywhere,
// colours and blink on every cell that is not a default-coloured blank. The
// terminal's row r shows the model's row r + `scrolled`.
void ExpectScreenShows(const TerminalScreen& shown, const ScreenModel& model, int rows = 25,
                       int columns = 80, int scrolled = 0) {
  int mismatches = 0;
  for (int r = 1; r <= rows; ++r) {
    for (int c = 1; c <= std::min(model.width(), columns); ++c) {
      const console::Cell& want = model.At(r + scrolled, c);
      const TerminalCell& got = shown[r - 1][c - 1];
      const char32_t want_ch = Decode(console::Cp437Utf8(want.ch));
      const int fg = kPcToAnsi[want.attr & 7] + (want.attr & 8);
      const int bg = kPcToAnsi[(want.attr >> 4) & 7];
      const bool blink = (want.attr & 0x80) != 0;
      const bool default_blank = got.ch == U' ' && got.fg == -1 && got.bg == -1 && want.ch == ' ' &&
                                 (want.attr & 0x70) == 0;
      const bool same =
          got.ch == want_ch &&
          (default_blank || ((got.fg == fg || (got.fg == -1 && fg == 7)) &&
                             (got.bg == bg || (got.bg == -1 && bg == 0)) && got.blink == blink));
      if (!same && ++mismatches <= 10) {
        ADD_FAILURE() << "row " << r << " column " << c << ": want U+" << std::hex
                      << static_cast<int>(want_ch) << " fg " << std::dec << fg << " bg " << bg
                      << (blink ? " blink" : "") << ", got U+" << std::hex
                      << static_cast<int>(got.ch) << std::dec << " fg " << got.fg << " bg "
                      << got.bg << (got.blink ? " blink" : "");
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// The screen kExampleInput leaves, with the patterns of kJob.
const char kJob[] = "FI=in.log\r\nFO=out.log\r\nLD=X\r\nLD=Tab\there\r\nLK=K\r\n";
// One dump pattern over kExampleInput.
const char kDumpOnlyJob[] = "FI=in.log\r\nFO=out.log\r\nLD=X\r\n";

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  }
  // The program with `args`, then its exit status and the terminal settings
  // before and after, written as files beside the job; then `after`.
  std::string Command(const std::string& args, const std::string& before = "",
                      const std::string& after = "") const {
    return "stty -g > stty.before; " + before + ShellQuote(TARNSIFT_BINARY) + " " + args +
           "; echo $? > exit.status.tmp; stty -g > stty.after; mv exit.status.tmp exit.status; " +
           after + " sleep 60";
  }
  // `job` as job.cfg, over kExampleInput as in.log.
  void WriteJob(const std::string& job) const {
    dir_.Write("job.cfg", job);
    dir_.Write("in.log", kExampleInput);
  }
  // Waits for the command's end, its exit status written.
  bool Ended() const { return TmuxSession::WaitForFile(dir_ / "exit.status"); }
  int ExitStatus() const { return std::stoi(dir_.Read("exit.status")); }
  void ExpectTerminalRestored() const {
    EXPECT_EQ(dir_.Read("stty.before"), dir_.Read("stty.after"));
  }
  ScratchFolder dir_;
};

int Occurrences(const std::string& text, const std::string& sought) {
  int count = 0;
  for (auto at = text.find(sought); at != std::string::npos; at = text.find(sought, at + 1)) {
    ++count;
  }
  return count;
}

ScreenModel FinalScreen() {
  ScreenModel model;
  console::StatusScreen status(model);
  static const std::vector<std::string> kDump = {"X", "Tab\there"};
  static const std::vector<std::string> kKeep = {"K"};
  status.ShowStartScreen({"in.log", "out.log", &kDump, &kKeep});
  status.ShowCurrentLine(6);
  status.ShowWrittenLine(4);
  status.ShowSummary(7, 5);
  return model;
}

TEST_F(TerminalTest, StatusScreenAndSummary) {
  WriteJob(kJob);
  TmuxSession tmux(dir_.path(), Command("job.cfg"), 80, 25);
  ASSERT_TRUE(Ended());
  EXPECT_EQ(ExitStatus(), 0);
  EXPECT_EQ(dir_.Read("out.log"), kExampleOutput);

  const ScreenModel model = FinalScreen();
  const TerminalScreen shown = tmux.Capture();
  ExpectScreenShows(shown, model, 20);
  // The slip in the configuration comes below the hint, on standard error,
  // then the shell's prompt; neither over the keep list.
  EXPECT_EQ(model.row(), 14);
  std::istringstream rows(tmux.CaptureText());
  std::string row;
  for (int i = 0; i < 21; ++i) std::getline(rows, row);
  EXPECT_EQ(row, "tarnsift: warning: job.cfg line 4: LD value holds a tab: \"Tab^Ihere\"");
  EXPECT_EQ(tmux.Cursor(), std::make_pair(22, 1));
  EXPECT_EQ(shown[0][0].fg, 15);  // bright white on red title
  EXPECT_EQ(shown[0][0].bg, 1);
  EXPECT_EQ(shown[11][17].ch, U'─');
  ExpectTerminalRestored();
}

// A terminal of fewer rows than the screen: the prompt comes on a row of its
// own below the rows shown, the terminal scrolled up one row for it.
TEST_F(TerminalTest, ShortTerminalLeavesThePromptARowOfItsOwn) {
  WriteJob(kJob);
  TmuxSession tmux(dir_.path(), Command("job.cfg 2>warnings.txt"), 80, 20);
  ASSERT_TRUE(Ended());
  EXPECT_EQ(ExitStatus(), 0);
  const TerminalScreen shown = tmux.Capture();
  ExpectScreenShows(shown, FinalScreen(), 19, 80, 1);
  EXPECT_EQ(tmux.Cursor(), std::make_pair(20, 1));
  for (const TerminalCell& cell : shown[19]) EXPECT_EQ(cell.ch, U' ') << "the prompt's row";
  ExpectTerminalRestored();
}

// A terminal too short for the summary: the counters' rows and the
// "Lines Deleted:" row it has no room for follow the last frame as plain
// text, so that each is seen once, on the screen or in the scrollback, and
// the prompt comes below them.
TEST_F(TerminalTest, ShortTerminalShowsTheSummaryRowsItLeavesOut) {
  const std::string hint = "       Hit 'A' to abort anytime";
  const struct {
    int rows;
    std::vector<std::string> above_prompt;  // the rows right above the cursor
  } cases[] = {
      {5, {"  Reading Line # 6", "  Writing Line # 4", "  Lines Deleted: 2"}},
      {12, {"  Writing Line # 4", "                 ─", "  Lines Deleted: 2"}},
      {20, {hint}},
      {24, {hint}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows");
    const fs::path folder = dir_ / std::to_string(c.rows);
    fs::create_directory(folder);
    WriteFileBytes(folder / "job.cfg", kJob);
    WriteFileBytes(folder / "in.log", kExampleInput);
    TmuxSession tmux(folder, Command("job.cfg 2>warnings.txt"), 80, c.rows);
    ASSERT_TRUE(TmuxSession::WaitForFile(folder / "exit.status"));
    EXPECT_EQ(std::stoi(ReadFileBytes(folder / "exit.status")), 0);
    std::vector<std::string> shown;
    std::istringstream lines(tmux.CaptureText());
    for (std::string line; std::getline(lines, line);) shown.push_back(line);
    shown.resize(static_cast<std::size_t>(c.rows));
    const int cursor_row = tmux.Cursor().first;
    ASSERT_GE(cursor_row, static_cast<int>(c.above_prompt.size()) + 1);
    const std::vector<std::string> above(
        shown.begin() + cursor_row - 1 - static_cast<int>(c.above_prompt.size()),
        shown.begin() + cursor_row - 1);
    EXPECT_EQ(above, c.above_prompt);
    EXPECT_EQ(shown[static_cast<std::size_t>(cursor_row - 1)], "") << "the prompt's row";
    const std::string history = tmux.Tmux("capture-pane -p -S - -t t");
    for (const char* text : {"Reading Line # 6", "Writing Line # 4", "Lines Deleted: 2"}) {
      EXPECT_EQ(Occurrences(history, text), 1) << text << " in\n" << history;
    }
    EXPECT_EQ(ReadFileBytes(folder / "stty.before"), ReadFileBytes(folder / "stty.after"));
  }
}

// A failure in a terminal too short for its report: the report's rows it
// has no room for follow the last frame as plain text, and no key is waited
// for behind a prompt it cannot show; where the prompt fits, it waits.
TEST_F(TerminalTest, ShortTerminalShowsTheFailureReportItLeavesOut) {
  const std::string too_long =
      "Illegal function call: in.log line 2 is longer than 32,767 characters";
  const std::string not_found = "File not found: in.log";
  const struct {
    int rows;
    bool input;  // else the input file is missing
    const std::string& report;
    bool waits;
  } cases[] = {
      {5, true, too_long, false}, {12, true, too_long, false},   {13, true, too_long, false},
      {15, true, too_long, true}, {20, false, not_found, false}, {24, false, not_found, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows, " + c.report);
    const fs::path folder = dir_ / std::to_string(c.rows);
    fs::create_directory(folder);
    WriteFileBytes(folder / "job.cfg", "FI=in.log\r\nFO=out.log\r\nLD=X\r\n");
    if (c.input) WriteFileBytes(folder / "in.log", "a\r\n" + std::string(40000, 'x') + "\r\n");
    TmuxSession tmux(folder, Command("job.cfg"), 80, c.rows);
    if (c.waits) {
      ASSERT_TRUE(tmux.WaitForText("Hit any key to return to system", 10)) << tmux.CaptureText();
      EXPECT_FALSE(fs::exists(folder / "exit.status"));
      tmux.SendKeys("x");
    }
    ASSERT_TRUE(TmuxSession::WaitForFile(folder / "exit.status", 10)) << tmux.CaptureText();
    EXPECT_EQ(std::stoi(ReadFileBytes(folder / "exit.status")), 1);
    std::vector<std::string> shown;
    std::istringstream lines(tmux.CaptureText());
    for (std::string line; std::getline(lines, line);) shown.push_back(line);
    shown.resize(static_cast<std::size_t>(c.rows));
    const auto cursor_row = static_cast<std::size_t>(tmux.Cursor().first);
    ASSERT_GE(cursor_row, 2U);
    EXPECT_EQ(shown[cursor_row - 1], "") << "the prompt's row";
    const std::string& above = shown[cursor_row - 2];
    EXPECT_EQ(above, c.waits ? "Hit any key to return to system" : c.report);
    const std::string history = tmux.Tmux("capture-pane -p -S - -t t");
    EXPECT_EQ(Occurrences(history, c.report), 1) << history;
    EXPECT_EQ(Occurrences(history, "Hit any key"), c.waits ? 1 : 0) << history;
    EXPECT_EQ(ReadFileBytes(folder / "stty.before"), ReadFileBytes(folder / "stty.after"));
  }
}

// Lines of text, in order.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The first of `lines` that holds `text`, or -1.
int LineHolding(const std::vector<std::string>& lines, const std::string& text) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

// Under a shell with job control, a suspend or a crash gives the terminal
// back with the cursor where a normal end leaves it, so what the shell says
// comes below the screen, not over the counters; resumed with fg, the run
// draws the whole screen again and ends as usual.
TEST_F(TerminalTest, SuspendAndCrashLeaveThePromptBelowTheScreen) {
  if (std::system("command -v bash >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs bash";
  const std::string fg = "fg; echo $? > exit.status";
  const std::string status = "echo $? > exit.status";
  const struct {
    int signal_number;
    int rows;
    const char* shell_says;
    std::string then;  // typed next
    int exit_status;
  } cases[] = {
      {SIGTSTP, 25, "Stopped", fg, 0},
      {SIGTSTP, 20, "Stopped", fg, 0},
      {SIGSEGV, 25, "Segmentation fault", status, 128 + SIGSEGV},
      {SIGABRT, 20, "Aborted", status, 128 + SIGABRT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.shell_says) + ", " + std::to_string(c.rows) + " rows");
    const fs::path folder = dir_ / (std::to_string(c.signal_number) + "-" + std::to_string(c.rows));
    fs::create_directory(folder);
    WriteFileBytes(folder / "job.cfg", "FI=in.fifo\r\nFO=out.log\r\nLD=X\r\n");
    StalledPipe input(folder / "in.fifo");
    input.Write("one\r\ntwo\r\n");
    TmuxSession tmux(folder, "PS1='$ ' exec bash --norc --noprofile -i", 80, c.rows);
    const auto type = [&tmux](const std::string& line) {
      tmux.SendKeys("-l " + ShellQuote(line));
      tmux.SendKeys("Enter");
    };
    type("stty -g > stty.before; ulimit -c 0; sh -c 'echo $$ > run.pid; exec \"$0\" job.cfg' " +
         ShellQuote(TARNSIFT_BINARY));
    ASSERT_TRUE(tmux.WaitForText("Hit 'A' to abort anytime")) << tmux.CaptureText();
    ASSERT_TRUE(input.WaitUntilRead());
    kill(std::stoi(ReadFileBytes(folder / "run.pid")), c.signal_number);
    ASSERT_TRUE(tmux.WaitForText(c.shell_says)) << tmux.CaptureText();
    const std::vector<std::string> history = Lines(tmux.Tmux("capture-pane -p -S - -t t"));
    EXPECT_GT(LineHolding(history, c.shell_says), LineHolding(history, "Hit 'A' to abort anytime"))
        << tmux.CaptureText();
    EXPECT_EQ(history[static_cast<std::size_t>(LineHolding(history, "Writing Line #"))],
              "  Writing Line # 2");
    type(c.then);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    input.Close();
    ASSERT_TRUE(TmuxSession::WaitForFile(folder / "exit.status")) << tmux.CaptureText();
    EXPECT_EQ(std::stoi(ReadFileBytes(folder / "exit.status")), c.exit_status);
    if (c.signal_number == SIGTSTP) {
      ScreenModel model;
      console::StatusScreen screen(model);
      static const std::vector<std::string> kDump = {"X"};
      screen.ShowStartScreen({"in.fifo", "out.log", &kDump, nullptr});
      screen.ShowCurrentLine(2);
      screen.ShowWrittenLine(2);
      screen.ShowSummary(3, 3);
      const int scrolled = c.rows < 21 ? 1 : 0;
      ExpectScreenShows(tmux.Capture(), model, 20 - scrolled, 80, scrolled);
    }
    type("stty -g > stty.after");
    ASSERT_TRUE(TmuxSession::WaitForFile(folder / "stty.after"));
    EXPECT_EQ(ReadFileBytes(folder / "stty.before"), ReadFileBytes(folder / "stty.after"));
  }
}

TEST_F(TerminalTest, MissingSettingScreenBlinks) {
  dir_.Write("tarnsift.cfg", "FI=in.log\r\nLD=x\r\n");
  TmuxSession tmux(dir_.path(), Command(""), 80, 25);
  ASSERT_TRUE(Ended());
  EXPECT_EQ(ExitStatus(), 2);
  ScreenModel model;
  run::ShowMissingSetting(model, run::MissingSetting::kOutput);
  const TerminalScreen shown = tmux.Capture();
  ExpectScreenShows(shown, model);
  EXPECT_TRUE(shown[4][5].blink);  // " Error! " in blinking yellow
  EXPECT_EQ(shown[4][5].fg, 11);
  EXPECT_EQ(tmux.Cursor(), std::make_pair(8, 1));
  ExpectTerminalRestored();
}

TEST_F(TerminalTest, QuietNotice) {
  WriteJob("FI=in.log\r\nFO=out.log\r\nLD=X\r\nLK=K\r\n");
  TmuxSession tmux(dir_.path(), Command("job.cfg /NS"), 80, 25);
  ASSERT_TRUE(Ended());
  EXPECT_EQ(ExitStatus(), 0);
  ScreenModel model;
  model.MoveCursor(12, 25);
  model.Print("Tarn Sifter v1.0 Working.");
  ExpectScreenShows(tmux.Capture(), model);
  ExpectTerminalRestored();
}

TEST_F(TerminalTest, NarrowTerminalFailsBeforeAnyFileIsOpened) {
  WriteJob(kDumpOnlyJob);
  TmuxSession tmux(dir_.path(), Command("job.cfg"), 72, 25);
  ASSERT_TRUE(tmux.WaitForText("Hit any key to return to system"));
  EXPECT_NE(
      tmux.CaptureText().find("\nIllegal function call: needs 73 columns, the terminal has 72\n"),
      std::string::npos)
      << tmux.CaptureText();
  EXPECT_FALSE(fs::exists(dir_ / "exit.status")) << "did not wait for a key";
  tmux.SendKeys("x");
  ASSERT_TRUE(Ended());
  EXPECT_EQ(ExitStatus(), 1);
  EXPECT_FALSE(fs::exists(dir_ / "out.log"));
  EXPECT_EQ(tmux.Cursor(), std::make_pair(5, 1)) << "below \"Hit any key to return to system\"";
  ExpectTerminalRestored();
}

// The width the report names is enough: the copy runs, its longer texts
// wrapped.
TEST_F(TerminalTest, TheWidthTheNarrowReportNamesRuns) {
  WriteJob(kDumpOnlyJob);
  TmuxSession tmux(dir_.path(), Command("job.cfg"), 73, 25);
  ASSERT_TRUE(Ended());
  EXPECT_EQ(ExitStatus(), 0) << tmux.CaptureText();
  EXPECT_EQ(dir_.Read("out.log"), "a\r\nbK\r\nd\r\n");
  ExpectTerminalRestored();
}

// Feeds the input through a pipe one line at a time, so that each line is
// decided at its own key poll.
class SlowInput {
 public:
  explicit SlowInput(const fs::path& fifo) : fifo_(fifo) {
    std::signal(SIGPIPE, SIG_IGN);
    mkfifo(fifo.c_str(), 0600);
  }
  // Blocks until the program opens the pipe.
  void Open() { fd_ = open(fifo_.c_str(), O_WRONLY); }
  void Line(const std::string& text) {
    const std::string bytes = text + "\r\n";
    if (write(fd_, bytes.data(), bytes.size()) < 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  ~SlowInput() { Close(); }

 private:
  fs::path fifo_;
  int fd_ = -1;
};

// Narrowed during the run, down to 72 columns and below: each frame is drawn
// for the width of the moment, cut at the right edge, never wrapped, so the
// title stays on row 1 and each counter under its label; the run goes on.
TEST_F(TerminalTest, NarrowedDuringTheRun) {
  for (const int columns : {76, 60}) {
    SCOPED_TRACE(std::to_string(columns) + " columns");
    const fs::path folder = dir_ / std::to_string(columns);
    fs::create_directory(folder);
    WriteFileBytes(folder / "job.cfg",
                   "FI=in.fifo\r\nFO=out.log\r\nLD=X\r\nLD=Tab\there\r\nLK=K\r\n");
    SlowInput input(folder / "in.fifo");
    TmuxSession tmux(folder, Command("job.cfg 2>warnings.txt"), 80, 25);
    input.Open();
    input.Line("a");
    input.Line("aX");
    tmux.Tmux("resize-window -t t -x " + std::to_string(columns) + " -y 25");
    for (const char* line : {"bK", "cX", "d", "eX"}) input.Line(line);
    input.Close();
    ASSERT_TRUE(TmuxSession::WaitForFile(folder / "exit.status"));
    EXPECT_EQ(std::stoi(ReadFileBytes(folder / "exit.status")), 0);
    EXPECT_EQ(ReadFileBytes(folder / "out.log"), kExampleOutput);
    ScreenModel model = FinalScreen();
    model.MoveCursor(3, 16);  // the input is named as typed
    model.SetColour(10, 0);
    model.Print("IN.FIFO");
    ExpectScreenShows(tmux.Capture(), model, 25, columns);
    EXPECT_EQ(tmux.Cursor(), std::make_pair(21, 1));
    EXPECT_EQ(ReadFileBytes(folder / "stty.before"), ReadFileBytes(folder / "stty.after"));
  }
}

TEST_F(TerminalTest, AbortKeyTypedBeforeTheStart) {
  WriteJob(kDumpOnlyJob);
  TmuxSession tmux(dir_.path(), Command("job.cfg", "sleep 1; "), 80, 25);
  tmux.SendKeys("a");
  ASSERT_TRUE(Ended());
  EXPECT_EQ(ExitStatus(), 3);
  EXPECT_EQ(dir_.Read("out.log"), "a\r\n");
  EXPECT_NE(tmux.CaptureText().find("Lines Deleted: 0"), std::string::npos);
  ExpectTerminalRestored();
}

// The A key also stops a copy whose input has stalled, without waiting for
// more of it.
TEST_F(TerminalTest, ArrowCtrlCAndAltADoNotStopTheCopyButADoes) {
  dir_.Write("job.cfg", "FI=in.fifo\r\nFO=out.log\r\nLD=X\r\n");
  SlowInput input(dir_ / "in.fifo");
  TmuxSession tmux(dir_.path(), Command("job.cfg", "sleep 1; "), 80, 25);
  tmux.SendKeys("Up");  // typed ahead: taken at the first poll
  input.Open();
  input.Line("one");
  tmux.SendKeys("C-c");
  input.Line("two");
  tmux.SendKeys("M-a");
  input.Line("three");
  tmux.SendKeys("F1");
  input.Line("four");
  tmux.SendKeys("A");
  ASSERT_TRUE(Ended());
  input.Close();
  EXPECT_EQ(ExitStatus(), 3);
  EXPECT_EQ(dir_.Read("out.log"), "one\r\ntwo\r\nthree\r\nfour\r\n");
  ExpectTerminalRestored();
}

// Whatever of a paste is still arriving when the A key stops the copy is read
// and dropped before the terminal is given back: the shell that reads the
// terminal next reads the first line typed after the run. Pastes go through the terminal's own
// paste; the held key is its repeat, a key every 30 ms.
TEST_F(TerminalTest, NoPartOfAPasteReachesTheShell) {
  const struct {
    const char* what;
    std::size_t a_at;  // bytes before the A
    std::size_t size;  // 0: the whole of the 500 commands
    int repeat_ms;     // > 0: the A key held down, repeating for a second
  } pastes[] = {
      {"3,000 bytes, the A at byte 100", 100, 3000, 0},
      {"4,500 bytes, the A at byte 100", 100, 4500, 0},
      {"6,000 bytes, the A at byte 100", 100, 6000, 0},
      {"10,000 bytes, the A at byte 100", 100, 10000, 0},
      {"the A after 8,000 bytes, then 500 commands", 8000, 0, 0},
      {"the a key held down", 0, 0, 30},
  };
  for (const auto& c : pastes) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir_ / std::to_string(&c - pastes);
    fs::create_directory(folder);
    WriteFileBytes(folder / "job.cfg", "FI=in.fifo\r\nFO=out.log\r\nLD=X\r\n");
    StalledPipe input(folder / "in.fifo");
    input.Write(kFed);
    std::string paste = std::string(c.a_at, 'x') + "A\n";
    for (int n = 1; n <= 500; ++n) paste += "touch PWNED_" + std::to_string(n) + "\n";
    if (c.size > 0) paste.resize(c.size);
    WriteFileBytes(folder / "paste", paste);
    // The shell's read takes the first line typed after the run.
    TmuxSession tmux(folder,
                     Command("job.cfg", "",
                             "IFS= read -r line; printf %s \"$line\" > first.tmp;"
                             " mv first.tmp first.line;"),
                     80, 25);
    ASSERT_TRUE(tmux.WaitForText("Hit 'A' to abort anytime"));
    ASSERT_TRUE(input.WaitUntilRead());
    if (c.repeat_ms > 0) {
      for (int i = 0; i < 1000 / c.repeat_ms; ++i) {
        tmux.SendKeys("a");
        std::this_thread::sleep_for(std::chrono::milliseconds(c.repeat_ms));
      }
    } else {
      tmux.Tmux("load-buffer -b paste " + ShellQuote((folder / "paste").string()));
      tmux.Tmux("paste-buffer -d -b paste -t t");
    }
    ASSERT_TRUE(TmuxSession::WaitForFile(folder / "exit.status"));
    EXPECT_EQ(std::stoi(ReadFileBytes(folder / "exit.status")), 3);
    tmux.SendKeys("-l typed-after-the-run");
    tmux.SendKeys("Enter");
    ASSERT_TRUE(TmuxSession::WaitForFile(folder / "first.line", 5)) << tmux.CaptureText();
    EXPECT_EQ(ReadFileBytes(folder / "first.line"), "typed-after-the-run");
    EXPECT_EQ(ReadFileBytes(folder / "stty.before"), ReadFileBytes(folder / "stty.after"));
  }
}

}  // namespace
}  // namespace tarnsift::e2e
