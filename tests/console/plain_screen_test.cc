/*
 * Checks the plain-text form of a ScreenModel, first directly and then as a Console writes it when
 * its output is a pipe. The direct tests print into a model and compare the text made from its
 * rows. The last one forks a child that fills a console's screen and reports a failure, while the
 * parent reads the pipe to its end and then collects the exit status.
 */
#include "console/plain_screen.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "console/console.h"
#include "console/screen_model.h"

namespace tarnsift::console {
namespace {

TEST(PlainScreen, BlankRowsSkippedAndTrailingBlanksTrimmed) {
  ScreenModel screen;
  EXPECT_EQ(PlainScreenText(screen), "");
  screen.MoveCursor(3, 5);
  screen.Print("Hello  ");
  screen.MoveCursor(25, 80);
  screen.Print("x");
  // Column 5 gives four leading blanks, which stay; only the blanks after the last character go.
  EXPECT_EQ(PlainScreenText(screen), "    Hello\n" + std::string(79, ' ') + "x\n");
}

TEST(PlainScreen, CodePage437AsUtf8) {
  ScreenModel screen;
  screen.Print("\xC4\xC4\xCD\xCD");
  screen.Print("\x01 \x82t\xE9");
  EXPECT_EQ(PlainScreenText(screen), "──══\n☺ étΘ\n");
  EXPECT_EQ(PlainText("Disk full: a\x1b[2J.log"), "Disk full: a←[2J.log");
}

TEST(PlainScreen, NarrowScreenShowsItsWidth) {
  ScreenModel screen(10);
  screen.Print("0123456789abc");
  EXPECT_EQ(PlainScreenText(screen), "0123456789\nabc\n");
}

// The console off a terminal, run in a child whose standard output is a pipe.
TEST(PlainScreen, ConsoleWritesTheFinalScreenThenTheReport) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(pipe_fds[1], 1);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    close(pipe_fds[0]);
    {
      // The block ends the console's life before _exit, which runs no destructors.
      Stop stop;
      Console console(stop);
      console.screen().MoveCursor(2, 3);
      console.screen().Print("status \xC4 line");
      bool quiet = !console.Interactive() && !console.TakeKeys([](Key) { return true; });
      console.ReportFailure("Disk full: out.log");
      console.Present();
      console.PresentIfDue();
      if (!quiet) _exit(2);
    }
    _exit(0);
  }
  // The parent's own write end has to go first: while it is open, read never reports the end and
  // the loop below hangs.
  close(pipe_fds[1]);
  std::string output;
  char buffer[4096];
  ssize_t got;
  while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
    output.append(buffer, static_cast<std::size_t>(got));
  }
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(output, "  status ─ line\nDisk full: out.log\n");
}

}  // namespace
}  // namespace tarnsift::console
