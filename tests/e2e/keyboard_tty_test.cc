// Standard input redirected while the screen is the terminal: the keys then
// come from the controlling terminal, in the program's mode and given back
// the same way; a job in the background leaves that terminal alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "e2e/child_process.h"
#include "e2e/program_runner.h"
#include "support/pty_session.h"

namespace tarnsift::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

void InputFromDevNull() {
  const int none = open("/dev/null", O_RDONLY);
  dup2(none, 0);
  close(none);
}

TEST(KeysFromTheTerminal, StandardInputRedirected) {
  // qemu-user 7 answers tcgetsid() with a wrong session.
  if (TARNSIFT_EMULATED) GTEST_SKIP() << "the emulator cannot tell the controlling terminal";
  const ScratchFolder dir;
  dir.Write("job.cfg", "FI=in.fifo\r\nFO=out.log\r\nLD=X\r\n");
  StalledPipe input(dir / "in.fifo");
  input.Write(kFed);
  PtySession session = InTerminal(dir.path(), {"job.cfg"}, InputFromDevNull);
  const std::string before = session.Settings();
  session.Release();
  ASSERT_TRUE(session.ReadUntil("Hit 'A' to abort anytime", milliseconds{5000}));
  ASSERT_TRUE(input.WaitUntilRead());
  EXPECT_NE(session.Settings(), before) << "the terminal is not in the program's mode";
  const std::size_t shown = session.output().size();
  session.Type("\x03");  // Ctrl-C: a key, not a signal
  session.ReadFor(milliseconds{200});
  session.Type("xa");
  EXPECT_EQ(session.Wait(milliseconds{10000}), 3);
  EXPECT_EQ(dir.Read("out.log"), kFed);
  EXPECT_EQ(session.output().find("^C", shown), std::string::npos) << "keys echoed";
  EXPECT_EQ(session.output().find("xa", shown), std::string::npos) << "keys echoed";
  EXPECT_NE(session.output().find("Lines Deleted:"), std::string::npos);
  EXPECT_EQ(session.Settings(), before);
}

// The report waits for a key only when standard input is the terminal too.
TEST(KeysFromTheTerminal, FailureReportDoesNotWaitWithInputRedirected) {
  const ScratchFolder dir;
  dir.Write("job.cfg", "FI=.\r\nFO=out.log\r\nLD=X\r\n");
  PtySession session = InTerminal(dir.path(), {"job.cfg"}, InputFromDevNull);
  const std::string before = session.Settings();
  EXPECT_EQ(session.Wait(milliseconds{10000}), 1);
  EXPECT_NE(session.output().find("Path/File access error: ."), std::string::npos);
  EXPECT_EQ(session.output().find("Hit any key"), std::string::npos);
  EXPECT_EQ(session.Settings(), before);
}

// Taking over the terminal from the background would stop the job
// (SIGTTOU); it runs to its end instead and changes no setting. The job is
// a child of the foreground job, so that its group is not orphaned and a
// stop would really stop it.
TEST(KeysFromTheTerminal, BackgroundJobLeavesTheTerminalAlone) {
  const ScratchFolder dir;
  dir.Write("job.cfg", "FI=in.log\r\nFO=out.log\r\nLD=X\r\n");
  dir.Write("in.log", "a\r\nbX\r\nc\r\n");
  const std::string folder = dir.path().string();
  PtySession session = PtySession::Function(
      [folder] {
        const pid_t job = fork();
        if (job == 0) {
          setpgid(0, 0);
          InputFromDevNull();
          if (chdir(folder.c_str()) != 0) _exit(126);
          execl(TARNSIFT_BINARY, TARNSIFT_BINARY, "job.cfg", static_cast<char*>(nullptr));
          _exit(127);
        }
        int status = 0;
        waitpid(job, &status, WUNTRACED);
        if (WIFSTOPPED(status)) {
          kill(job, SIGKILL);
          waitpid(job, nullptr, 0);
          return 99;  // stopped in the background
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      },
      25, 80);
  const std::string before = session.Settings();
  EXPECT_EQ(session.Wait(milliseconds{10000}), 0);
  EXPECT_EQ(dir.Read("out.log"), "a\r\nc\r\n");
  EXPECT_EQ(session.Settings(), before);
}

}  // namespace
}  // namespace tarnsift::e2e
