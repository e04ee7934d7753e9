// --replace: the trimmed copy takes the log's place while the board goes on
// writing to it, and nothing it wrote is lost; one such run at a time; the
// log untouched by every run that ends before the swap, and by refusals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/child_process.h"
#include "e2e/fault_helpers.h"
#include "e2e/program_runner.h"

namespace tarnsift::e2e {
namespace {

using std::chrono::milliseconds;

const std::vector<std::string> kReplace = {"--replace", "trim.cfg", "/NS"};

// Pins the child to one processor, as a run on a single-processor board.
void OnOneProcessor() {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  sched_setaffinity(0, sizeof one, &one);
}

// The board's line number `n`: every fifth holds the dump pattern.
std::string BoardLine(int n) {
  return "board " + std::to_string(n) + (n % 5 == 0 ? " DUMP" : " called");
}

// Appends `count` lines to `path` as a board does, each `pause` after the
// one before; the writer opens the log for each line, holds it open for
// all of them, or opens it for each burst of `burst` lines, a longer pause
// between the bursts.
enum class WriterKind { kPerLine, kHeldOpen, kBursts };

void WriteBoardLines(const std::string& path, WriterKind kind, int count) {
  constexpr int kBurst = 60;
  const int flags = O_WRONLY | O_APPEND | O_CLOEXEC;
  int held = kind == WriterKind::kHeldOpen ? open(path.c_str(), flags) : -1;
  for (int n = 1; n <= count; ++n) {
    const bool opens =
        kind == WriterKind::kPerLine || (kind == WriterKind::kBursts && n % kBurst == 1);
    if (opens) {
      if (held >= 0) close(held);
      held = open(path.c_str(), flags);
    }
    const std::string line = BoardLine(n) + "\r\n";
    EXPECT_EQ(write(held, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    const bool burst_ends = kind == WriterKind::kBursts && n % kBurst == 0;
    std::this_thread::sleep_for(burst_ends ? milliseconds{80} : milliseconds{1});
  }
  close(held);
}

// A board that writes each line's CR LF before the line: its log always
// ends inside a line, which the run follows while it goes on, so the run
// has not swapped until `stop` is set. Every byte written is in `written`.
void WriteCrLfFirst(const std::string& path, const std::atomic<bool>& stop, std::string& written) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  for (int n = 1; !stop; ++n) {
    const std::string piece = "\r\n" + BoardLine(n);
    EXPECT_EQ(write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    written += piece;
    std::this_thread::sleep_for(milliseconds{20});
  }
  close(fd);
}

class ReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_.Write("trim.cfg", Job("caller.log", "caller2.log")); }

  ScratchFolder dir_;
};

// Every line the board wrote is in the new log once and whole, after the
// trimmed old lines; a line that reached the new log directly is not
// trimmed by this run, the others are.
TEST_F(ReplaceTest, EveryLineAWriterWritesReachesTheNewLog) {
  const std::string old_lines = CallerLog(20000, 7);
  constexpr int kBoardLines = 240;
  const struct {
    const char* name;
    WriterKind kind;
  } writers[] = {
      {"opens the log for each line", WriterKind::kPerLine},
      {"holds the log open", WriterKind::kHeldOpen},
      {"writes in bursts across the swap", WriterKind::kBursts},
  };
  for (const auto& writer : writers) {
    for (const bool one_processor : {true, false}) {
      SCOPED_TRACE(std::string(writer.name) + (one_processor ? ", one processor" : ", all"));
      dir_.Write("caller.log", old_lines);
      std::thread board(WriteBoardLines, dir_.Path("caller.log"), writer.kind, kBoardLines);
      std::this_thread::sleep_for(milliseconds{20});
      const Capture output(dir_ / "run.out");
      const pid_t run = SpawnProgram(dir_.path(), kReplace, output.fd(),
                                     one_processor ? OnOneProcessor : std::function<void()>{});
      EXPECT_EQ(WaitForExit(run), 0) << output.Text();
      board.join();
      EXPECT_FALSE(std::filesystem::exists(dir_ / "caller2.log"));
      const std::string log = dir_.Read("caller.log");
      const std::string trimmed = WithoutDumpLines(old_lines);
      ASSERT_EQ(log.substr(0, trimmed.size()), trimmed);
      std::map<std::string, int> seen;
      for (std::size_t at = trimmed.size(); at < log.size();) {
        const std::size_t end = log.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << "a cut last line";
        ++seen[log.substr(at, end - at)];
        at = end + 2;
      }
      for (int n = 1; n <= kBoardLines; ++n) {
        const int times = seen[BoardLine(n)];
        seen.erase(BoardLine(n));
        // Lines written to the old file are all the program's to trim.
        const int most = n % 5 != 0 ? 1 : writer.kind == WriterKind::kHeldOpen ? 0 : 1;
        const int least = n % 5 != 0 ? 1 : 0;
        EXPECT_GE(times, least) << BoardLine(n);
        EXPECT_LE(times, most) << BoardLine(n);
      }
      EXPECT_TRUE(seen.empty()) << "lines no writer wrote, the first: " << seen.begin()->first;
    }
  }
}

// The new log has the old one's owner, group and mode exactly, whatever
// the umask.
TEST_F(ReplaceTest, TheNewLogHasTheOldOnesOwnerGroupAndMode) {
  const std::string log = dir_.Write("caller.log", CallerLog(300, 4));
  ASSERT_EQ(chmod(log.c_str(), 0664), 0);
  const uid_t owner = IsRoot() ? 65534 : geteuid();
  const gid_t group = IsRoot() ? 4242 : getegid();
  ASSERT_EQ(chown(log.c_str(), owner, group), 0);
  const ProgramResult r = RunShellIn(
      dir_.path(), "umask 077; exec " + ShellQuote(TARNSIFT_BINARY) + " --replace trim.cfg /NS");
  EXPECT_EQ(r.exit_status, 0) << r.output;
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664U);
  EXPECT_EQ(st.st_uid, owner);
  EXPECT_EQ(st.st_gid, group);
  EXPECT_EQ(dir_.Read("caller.log"), WithoutDumpLines(CallerLog(300, 4)));
}

// A second --replace of the log while the first runs fails at once and
// changes nothing; a stop of the first before its swap leaves the log as
// the board wrote it, byte for byte.
TEST_F(ReplaceTest, ASecondRunFailsAndAStopBeforeTheSwapLeavesTheLog) {
  for (const bool stopped : {false, true}) {
    for (const bool one_processor : {true, false}) {
      SCOPED_TRACE(std::string(stopped ? "stopped" : "run to the end") +
                   (one_processor ? ", one processor" : ", all"));
      const std::string old_lines = CallerLog(3000, 7) + "board 0";
      dir_.Write("caller.log", old_lines);
      std::atomic<bool> enough{false};
      std::string written = old_lines;
      std::thread board(WriteCrLfFirst, dir_.Path("caller.log"), std::cref(enough),
                        std::ref(written));
      const Capture output(dir_ / "run.out");
      const pid_t first = SpawnProgram(dir_.path(), kReplace, output.fd(),
                                       one_processor ? OnOneProcessor : std::function<void()>{});
      std::this_thread::sleep_for(milliseconds{400});
      const ProgramResult second = RunProgramIn(dir_.path(), kReplace);
      EXPECT_EQ(second.exit_status, 1);
      EXPECT_EQ(ReportLine(second.output),
                "Path/File access error: caller.log (in use by another run)");
      if (stopped) kill(first, SIGTERM);
      std::this_thread::sleep_for(milliseconds{100});
      enough = true;
      board.join();
      EXPECT_EQ(WaitForExit(first), stopped ? 128 + SIGTERM : 0) << output.Text();
      if (stopped) {
        EXPECT_EQ(dir_.Read("caller.log"), written);
      } else {
        EXPECT_EQ(dir_.Read("caller.log"), WithoutDumpLines(written + "\r\n"));
      }
    }
  }
}

// A stop signal in the grace after the swap ends the run at once: the new
// log is in place, its lines whole, and the status says the run was stopped.
TEST_F(ReplaceTest, AStopInTheGraceEndsItAtOnce) {
  const std::string old_lines = CallerLog(3000, 7);
  dir_.Write("caller.log", old_lines);
  std::atomic<bool> enough{false};
  // A board that holds the old log open and writes to it more often than
  // the grace's quiet time: the grace would last its two seconds.
  std::thread board([&] {
    const int fd = open(dir_.Path("caller.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    for (int n = 1; !enough; ++n) {
      const std::string line = BoardLine(n) + "\r\n";
      EXPECT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      std::this_thread::sleep_for(milliseconds{50});
    }
    close(fd);
  });
  struct stat old_log {};
  ASSERT_EQ(stat(dir_.Path("caller.log").c_str(), &old_log), 0);
  const Capture output(dir_ / "run.out");
  const pid_t run = SpawnProgram(dir_.path(), kReplace, output.fd());
  struct stat now {};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (stat(dir_.Path("caller.log").c_str(), &now) == 0 && now.st_ino == old_log.st_ino &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds{1});
  }
  ASSERT_NE(now.st_ino, old_log.st_ino) << "no swap in 10 s";
  std::this_thread::sleep_for(milliseconds{100});
  kill(run, SIGTERM);
  EXPECT_EQ(WaitForExit(run, 1), 128 + SIGTERM) << "the grace went on after the stop";
  enough = true;
  board.join();
  const std::string log = dir_.Read("caller.log");
  const std::string trimmed = WithoutDumpLines(old_lines);
  EXPECT_EQ(log.substr(0, trimmed.size()), trimmed);
  EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
}

// A job whose copy could not take the log's place by a rename, with the
// log's owner and group, is refused before any file is opened.
TEST_F(ReplaceTest, AJobThatCannotReplaceIsRefusedTouchingNothing) {
  const std::string log = CallerLog(100, 3);
  dir_.Write("caller.log", log);
  std::filesystem::create_symlink("caller.log", dir_ / "link.log");
  std::filesystem::create_symlink("elsewhere.log", dir_ / "link2.log");
  struct stat here {};
  struct stat shm {};
  const bool other_file_system = stat(dir_.path().c_str(), &here) == 0 &&
                                 stat("/dev/shm", &shm) == 0 && here.st_dev != shm.st_dev;
  const std::string shm_output = "/dev/shm/ts" + std::to_string(getpid()) + ".log";
  const struct {
    const char* name;
    std::string input, output, user;
    std::string report;
  } cases[] = {
      {"the log is a link", "link.log", "caller2.log", "",
       "Path/File access error: link.log (not a regular file: --replace renames the copy over "
       "it)"},
      {"the copy is a link", "caller.log", "link2.log", "",
       "Path/File access error: link2.log (not a regular file: --replace renames it over the "
       "input)"},
      {"the copy on another file system", "caller.log", shm_output, "",
       "Path/File access error: " + shm_output +
           " (not on the file system of caller.log: "
           "--replace renames it there)"},
      {"the log's folder may not be written", "ro/caller.log", "caller2.log", AsNobody(),
       "Permission denied: ro/caller.log (its folder may not be written: --replace renames the "
       "copy there)"},
      {"neither root nor the log's owner", "caller.log", "caller2.log", AsNobody(),
       "Permission denied: caller.log (--replace gives the copy its owner and group: run as its "
       "owner, in its group, or as root)"},
  };
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  // The user's own log, in a folder the user may not write.
  std::filesystem::create_directory(dir_ / "ro");
  dir_.Write("ro/caller.log", log);
  const bool ro_ready = chown((dir_ / "ro/caller.log").c_str(), 65534, 65534) == 0 &&
                        chmod((dir_ / "ro").c_str(), 0555) == 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.output == shm_output && !other_file_system) continue;
    if (!c.user.empty() && !WhyNobodyCannotRun().empty()) continue;
    if (c.input == "ro/caller.log" && !ro_ready) continue;
    dir_.Write("job.cfg", Job(c.input, c.output));
    const ProgramResult r = RunShellIn(
        dir_.path(), "exec " + c.user + ShellQuote(TARNSIFT_BINARY) + " --replace job.cfg /NS");
    EXPECT_EQ(r.exit_status, 1) << r.output;
    EXPECT_EQ(ReportLine(r.output), c.report);
    EXPECT_EQ(dir_.Read("caller.log"), log);
    EXPECT_EQ(dir_.Read("ro/caller.log"), log);
    EXPECT_FALSE(std::filesystem::exists(c.output == "link2.log" ? dir_ / "elsewhere.log"
                                                                 : dir_ / c.output));
    EXPECT_FALSE(std::filesystem::exists(shm_output));
  }
}

}  // namespace
}  // namespace tarnsift::e2e
