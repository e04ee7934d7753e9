/*
 * Drives the writer against real paths and compares the exact bytes left on disk or the failure
 * raised. Disk-full cases come from the system itself: a device that refuses writes, and a file
 * size limit set in a forked child. The child reports through its exit status, while the parent
 * rebuilds the expected output and works out where the file must have been cut.
 */
#include "filter/text_line_writer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "base/failure.h"
#include "filter/temp_dir.h"

namespace tarnsift::filter {
namespace {

using testing::ReadFile;
using testing::TempDir;

TEST(TextLineWriter, WritesEachLineWithCrLf) {
  TempDir dir;
  const std::string path = dir.Write("out.txt", "old contents that must go");
  TextLineWriter writer(path, -1, 64);
  writer.WriteLine("a");
  writer.WriteLine("");
  // The LF and the final CR are content, so the file gets CR, then the added CR LF.
  writer.WriteLine("b\nc\r");
  const std::string in_place = "d\r\ne\r\n";
  // In-place lines bring their own CR LF and get none added: bytes 0 to 2 are the first line, 3 to
  // 5 the second.
  writer.WriteLinesInPlace(in_place.data(), 3);
  writer.WriteLinesInPlace(in_place.data() + 3, 3);
  writer.WriteLine(std::string(100, 'x'));  // longer than the buffer
  writer.Close();
  EXPECT_EQ(ReadFile(path), "a\r\n\r\nb\nc\r\r\nd\r\ne\r\n" + std::string(100, 'x') + "\r\n");
}

TEST(TextLineWriter, DestructorFlushes) {
  TempDir dir;
  const std::string path = dir.Path("out.txt");
  {
    // The inner block ends the writer's life before the file is read, with no call to Close.
    TextLineWriter writer(path);
    writer.WriteLine("kept");
  }
  EXPECT_EQ(ReadFile(path), "kept\r\n");
}

TEST(TextLineWriter, DiskFullOnDevFull) {
  TextLineWriter writer("/dev/full");
  // This stands outside the try, so the short line must stay buffered and the failure must come
  // from Close.
  writer.WriteLine("a");
  try {
    writer.Close();
    ADD_FAILURE() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.ReportText(), "Disk full: /dev/full");
  }
}

TEST(TextLineWriter, OpenFailures) {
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
      TextLineWriter writer(c.path);
      ADD_FAILURE() << "opened " << c.path;
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.kind(), c.kind) << c.path;
      EXPECT_EQ(failure.location(), c.path);
    }
  }
}

// Writes `lines` in a child whose file size limit stops the output after
// `limit` bytes; returns whether the child saw "Disk full".
bool WriteOverLimit(const std::string& path, const std::string& in_place_lines, off_t limit) {
  // A lowered hard limit lasts for the life of the process, so it is set in a child and leaves the
  // other tests alone.
  const pid_t child = ::fork();
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    const struct rlimit rl = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    bool disk_full = false;
    try {
      TextLineWriter writer(path, -1, 64);
      for (int i = 0; i < 40; ++i) {
        // A cut-back that searched the output for CR LF would wrongly stop inside this line.
        writer.WriteLine("line\n\r\n" + std::to_string(i));  // CR LF inside the line
        writer.WriteLinesInPlace(in_place_lines.data(), in_place_lines.size());
      }
      writer.Close();
    } catch (const Failure& failure) {
      disk_full = failure.kind() == FailureKind::kDiskFull;
    }
    ::_exit(disk_full ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child killed by a signal counts as false, just like one that exits with 1.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(TextLineWriter, DiskFullCutsBackToLastWholeLine) {
  TempDir dir;
  // Short and long in-place stretches: copied into the buffer, and written directly.
  for (const std::string& in_place : {std::string("ab\r\ncd\r\n"), std::string(45, 'z') + "\r\n"}) {
    std::string expected;
    // Offset 0 stands for an empty file: the first line takes 10 bytes, so limits 5 and 9 keep
    // nothing, while 10 and 11 keep that line.
    std::vector<std::size_t> line_ends = {0};
    // This must mirror the child's loop. Even the short stretch gives 750 bytes in 40 rounds, so
    // the largest limit, 500, is still exceeded.
    for (int i = 0; i < 40; ++i) {
      expected += "line\n\r\n" + std::to_string(i) + "\r\n";
      line_ends.push_back(expected.size());
      // Offsets are taken before in_place is appended, so expected.size() is where it starts;
      // "ab\r\ncd\r\n" adds ends 4 and 8 bytes further on.
      for (std::size_t at = 0; (at = in_place.find('\n', at)) != std::string::npos; ++at) {
        line_ends.push_back(expected.size() + at + 1);
      }
      expected += in_place;
    }
    for (off_t limit : {5, 9, 10, 11, 100, 333, 500}) {
      const std::string path = dir.Path("out.txt");
      ASSERT_TRUE(WriteOverLimit(path, in_place, limit)) << limit;
      // The file reached `limit` bytes; it keeps every whole line within them.
      std::size_t whole = 0;
      // The ends are in ascending order, so the last one that fits wins.
      for (std::size_t end : line_ends) {
        if (end <= static_cast<std::size_t>(limit)) whole = end;
      }
      EXPECT_EQ(ReadFile(path), expected.substr(0, whole)) << limit;
    }
  }
}

}  // namespace
}  // namespace tarnsift::filter
