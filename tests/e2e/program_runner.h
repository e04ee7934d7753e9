// Runs the built program in a scratch folder, off any terminal, and collects
// what it wrote to standard output and its exit status.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/pty_session.h"
#include "support/scratch_folder.h"
#include "support/watchdog.h"

namespace tarnsift::e2e {

// The shared test helpers, by their short names in the end-to-end tests.
using test_support::PtySession;
using test_support::ReadFileBytes;
using test_support::ScratchFolder;
using test_support::SettingsText;
using test_support::WriteFileBytes;

// The worked example: a log, and what dump pattern X and keep pattern K
// leave of it.
inline const std::string kExampleInput = "a\r\naX\r\nbK\r\ncX\r\nd\r\neX\r\n";
inline const std::string kExampleOutput = "a\r\naX\r\nbK\r\nd\r\n";

// The arguments of a run of job.cfg in quiet mode, and with the status screen.
inline const std::vector<std::vector<std::string>> kBothModes = {{"job.cfg", "/NS"}, {"job.cfg"}};

struct ProgramResult {
  int exit_status = -1;  // 128 + signal when killed
  std::string output;    // standard output and error together
};

// Runs `program args...` in `folder` with standard input on /dev/null.
inline ProgramResult RunProgramIn(const std::filesystem::path& folder,
                                  const std::vector<std::string>& args,
                                  const std::string& program = TARNSIFT_BINARY) {
  const auto capture = folder / ".program-output";
  // Made before the fork: another thread of the test may hold the
  // allocator's lock then, and the child would wait for it for ever.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(folder.c_str()) != 0) _exit(126);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    close(in);
    close(out);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  std::string command = program;
  for (const auto& a : args) command += " " + a;
  const test_support::WaitBound bound(std::chrono::seconds{30}, "the end of " + command);
  int status = 0;
  waitpid(pid, &status, 0);
  ProgramResult result;
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.output = ReadFileBytes(capture);
  std::filesystem::remove(capture);
  return result;
}

}  // namespace tarnsift::e2e
