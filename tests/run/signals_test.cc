/*
 * Holds StopSignalName to what bash prints: one shell run lists the names, then each line is
 * compared with the function's answer for the same number.
 */
#include "run/signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace tarnsift::run {
namespace {

// The operator reads the stop line beside the shell's own names.
TEST(StopSignalName, IsTheNameKillListGives) {
  if (std::system("command -v bash >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs bash";
  std::vector<int> signals(StopSignals().begin(), StopSignals().end());
  // SIGRTMIN and SIGRTMAX may be known only at run time, hence a loop instead of a fixed list.
  for (int n = SIGRTMIN; n <= SIGRTMAX; ++n) signals.push_back(n);
  std::string command = "bash -c 'for n in";
  for (const int n : signals) command.append(" ").append(std::to_string(n));
  command += "; do kill -l $n; done'";
  std::string listed;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      listed.append(buffer, got);
    pclose(pipe);
  }
  std::istringstream names(listed);
  // Same order as in the command, since a line is tied to its signal by position alone.
  for (const int n : signals) {
    std::string name;
    ASSERT_TRUE(std::getline(names, name)) << "kill -l gave no name for " << n;
    // bash prints the name without its prefix: HUP must match SIGHUP.
    EXPECT_EQ(StopSignalName(n), std::string("SIG").append(name)) << "signal " << n;
  }
}

}  // namespace
}  // namespace tarnsift::run
