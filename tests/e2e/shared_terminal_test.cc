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
#include <string>
#include <thread>
#include <vector>

#include "e2e/child_process.h"
#include "e2e/program_runner.h"
#include "e2e/pty_helper.h"

namespace tarnsift::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

const std::string kFed = "one\r\ntwo\r\n";  // what the stalled input delivers
const char kJob[] = "FI=in.fifo\r\nFO=out.log\r\nLD=X\r\n";

// The program as a shell's foreground job, then what the shell would read
// next from the terminal: the bytes left typed there, written to "leftover".
PtySession ProgramThenShell(const fs::path& dir) {
  return PtySession::Function(
      [dir] {
        if (chdir(dir.c_str()) != 0) return 126;
        const pid_t job = fork();
        if (job == 0) {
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
    const ScratchFolder dir;
    dir.Write("job.cfg", kJob);
    PtySession session = ProgramThenShell(dir.path());
    // Opened after the fork, so that only the test holds the pipe's writing end.
    StalledPipe input(dir / "in.fifo");
    input.Write(kFed);
    if (c.typed_ahead) session.Type(c.paste);
    session.Release();
    ASSERT_TRUE(session.ReadUntil("Hit 'A' to abort anytime", milliseconds{5000}));
    if (!c.typed_ahead) {
      ASSERT_TRUE(input.WaitUntilRead());
      session.Type(c.paste);
      session.ReadFor(milliseconds{300});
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
  const ScratchFolder dir;
  dir.Write("job.cfg", kJob);
  StalledPipe input(dir / "in.fifo");
  input.Write(kFed);
  PtySession session = InTerminal(dir.path(), {"job.cfg"});
  session.Release();
  ASSERT_TRUE(session.ReadUntil("Hit 'A' to abort anytime", milliseconds{5000}));
  ASSERT_TRUE(input.WaitUntilRead());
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

}  // namespace
}  // namespace tarnsift::testing
