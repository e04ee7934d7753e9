// The dump/keep filter's pipeline as the operator meets it: a large log cut
// into many chunks gives the same output on one processor and on many, and
// a stop signal ends a run whose input is a named pipe nobody writes to.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "e2e/fault_helpers.h"
#include "e2e/program_runner.h"

namespace tarnsift::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const std::string kProgram = ShellQuote(TARNSIFT_BINARY);

bool HaveTaskset() { return std::system("taskset -c 0 true >/dev/null 2>&1") == 0; }

// Some megabytes with lines that are not plain here and there, so that
// chunk ends fall next to them.
TEST(PipelineTest, LargeLogIsTheSameOnOneProcessorAndOnMany) {
  if (!HaveTaskset()) GTEST_SKIP() << "taskset is not installed";
  ScratchFolder dir;
  std::string log = CallerLog(120000, 7);
  for (std::size_t at = 1000; at < log.size(); at += 65521) {
    at = log.find("\r\n", at) + 2;
    log.insert(at, "odd\0line\nwith a kept LF\r"s);
  }
  dir.Write("in.log", log);
  dir.Write("job.cfg", Job("in.log", "out.log"));
  std::string outputs[2];
  const char* const runs[] = {"taskset -c 0 ", ""};
  for (int i = 0; i < 2; ++i) {
    const ProgramResult r = RunShellIn(dir.path(), runs[i] + kProgram + " job.cfg /NS");
    EXPECT_EQ(r.exit_status, 0) << r.output;
    outputs[i] = dir.Read("out.log");
  }
  EXPECT_EQ(outputs[0].size(), outputs[1].size());
  EXPECT_TRUE(outputs[0] == outputs[1]) << "one processor and many differ";
  EXPECT_EQ(outputs[1].find(kDumpWord), std::string::npos);
  EXPECT_EQ(dir.Read("in.log"), log);
}

// Opening a named pipe waits for a writer; a stop signal then ends the run
// as a stop, not as a failure to read.
TEST(PipelineTest, StopSignalWhileOpeningAPipeWithoutWriterEndsTheRun) {
  ScratchFolder dir;
  dir.Write("job.cfg", Job("in.fifo", "out.log"));
  for (const char* mode : {" /NS", ""}) {
    fs::remove(dir.path() / "in.fifo");
    const ProgramResult r =
        RunShellIn(dir.path(), "mkfifo in.fifo; " + kProgram + " job.cfg" + mode +
                                   " & sleep 0.5; kill -TERM $!; wait $!; echo $? > status");
    EXPECT_EQ(dir.Read("status"), "143\n") << mode;
    EXPECT_EQ(r.output.find("error"), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(dir.path() / "out.log")) << "the output was opened" << mode;
  }
}

}  // namespace
}  // namespace tarnsift::e2e
