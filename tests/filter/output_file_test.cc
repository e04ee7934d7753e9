#include "filter/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "base/failure.h"
#include "filter/chunk_decision.h"
#include "filter/temp_dir.h"

namespace tarnsift::filter {
namespace {

using testing::ReadFile;
using testing::TempDir;

// One chunk's output: a line with a CR LF and an LF inside it, then lines
// taken whole.
OutputBytes Lines(int number, const std::string& whole_lines) {
  OutputBytes lines;
  lines.Reset(64 + whole_lines.size());
  const std::string odd = "line\n\r\n" + std::to_string(number);
  lines.AppendLine(odd.data(), odd.size());
  lines.AppendLines(whole_lines.data(), whole_lines.size());
  return lines;
}

TEST(OutputFile, WritesTheLinesAfterEmptyingTheFile) {
  TempDir dir;
  const std::string path = dir.Write("out.txt", "old contents that must go");
  OutputFile output(path, -1, nullptr);
  output.Write(Lines(1, "a\r\nb\r\n"));
  output.Write(Lines(2, ""));
  output.Close();
  EXPECT_EQ(ReadFile(path), "line\n\r\n1\r\na\r\nb\r\nline\n\r\n2\r\n");
}

TEST(OutputFile, DiskFullOnDevFull) {
  OutputFile output("/dev/full", -1, nullptr);
  try {
    output.Write(Lines(1, ""));
    ADD_FAILURE() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.ReportText(), "Disk full: /dev/full");
  }
}

TEST(OutputFile, OpenFailures) {
  TempDir dir;
  const struct {
    std::string path;
    FailureKind kind;
  } cases[] = {
      {dir.Path("no-such-dir/out.txt"), FailureKind::kPathNotFound},
      {dir.Path(""), FailureKind::kPathFileAccess},  // a directory
  };
  for (const auto& c : cases) {
    try {
      OutputFile output(c.path, -1, nullptr);
      ADD_FAILURE() << "opened " << c.path;
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.kind(), c.kind) << c.path;
      EXPECT_EQ(failure.location(), c.path);
    }
  }
}

// Writes 40 chunks in a child whose file size limit stops the output after
// `limit` bytes; returns whether the child saw "Disk full".
bool WriteOverLimit(const std::string& path, const std::string& whole_lines, off_t limit,
                    int input_descriptor = -1) {
  const pid_t child = ::fork();
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    const struct rlimit rl = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    bool disk_full = false;
    try {
      OutputFile output(path, input_descriptor, nullptr);
      for (int i = 0; i < 40; ++i) output.Write(Lines(i, whole_lines));
      output.Close();
    } catch (const Failure& failure) {
      disk_full = failure.kind() == FailureKind::kDiskFull;
    }
    ::_exit(disk_full ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(OutputFile, FileSizeLimitCutsBackToLastWholeLine) {
  TempDir dir;
  for (const std::string& whole_lines :
       {std::string("ab\r\ncd\r\n"), std::string(45, 'z') + "\r\n"}) {
    std::string expected;
    std::vector<std::size_t> line_ends = {0};
    for (int i = 0; i < 40; ++i) {
      expected += "line\n\r\n" + std::to_string(i) + "\r\n";
      line_ends.push_back(expected.size());
      for (std::size_t at = 0; (at = whole_lines.find('\n', at)) != std::string::npos; ++at) {
        line_ends.push_back(expected.size() + at + 1);
      }
      expected += whole_lines;
    }
    for (off_t limit : {5, 9, 10, 11, 100, 333, 500}) {
      const std::string path = dir.Path("out.txt");
      ASSERT_TRUE(WriteOverLimit(path, whole_lines, limit)) << limit;
      // The file reached `limit` bytes; it keeps every whole line within them.
      std::size_t whole = 0;
      for (std::size_t end : line_ends) {
        if (end <= static_cast<std::size_t>(limit)) whole = end;
      }
      EXPECT_EQ(ReadFile(path), expected.substr(0, whole)) << limit;
    }
  }
}

// Room set aside for the output while it is written, as much as the input
// holds, does not outlast it: not after the close, not after a failure.
TEST(OutputFile, KeepsNoRoomPastItsEnd) {
  TempDir dir;
  const std::string input_path = dir.Write("in.txt", std::string(4 << 20, 'x'));
  const int input = ::open(input_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(input, 0);
  const auto room_past_end = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return static_cast<off_t>(st.st_blocks) * 512 - st.st_size;
  };
  const std::string closed = dir.Path("closed.txt");
  {
    OutputFile output(closed, input, nullptr);
    output.Write(Lines(1, std::string(5000, 'a') + "\r\n"));
    output.Close();
  }
  EXPECT_LT(room_past_end(closed), 65536);
  const std::string failed = dir.Path("failed.txt");
  ASSERT_TRUE(WriteOverLimit(failed, "ab\r\ncd\r\n", 333, input));
  EXPECT_LE(ReadFile(failed).size(), 333u);
  EXPECT_LT(room_past_end(failed), 65536);
  ::close(input);
}

}  // namespace
}  // namespace tarnsift::filter
