#include "filter/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "filter/chunk_decision.h"
#include "support/scratch_folder.h"
#include "support/watchdog.h"

namespace tarnsift::filter {
namespace {

using test_support::ReadFileBytes;
using test_support::ScratchFolder;

// One chunk's output: a line with a CR LF and LFs inside it (input line 0),
// then, after a dropped input line, lines taken whole (input lines 2 on).
OutputBytes Lines(int number, const std::string& whole_lines, const std::string& odd_tail = "") {
  OutputBytes lines;
  lines.Reset(64 + odd_tail.size() + whole_lines.size());
  const std::string odd = "line\n\r\n" + std::to_string(number) + odd_tail;
  lines.AppendLine(odd.data(), odd.size(), 0);
  lines.AppendLines(whole_lines.data(), whole_lines.size(), 2,
                    std::count(whole_lines.begin(), whole_lines.end(), '\n'));
  return lines;
}

TEST(OutputFile, WritesTheLinesAfterEmptyingTheFile) {
  const ScratchFolder dir;
  const std::string path = dir.Write("out.txt", "old contents that must go");
  OutputFile output(path, -1);
  output.Write(Lines(1, "a\r\nb\r\n"));
  output.Write(Lines(2, ""));
  output.Close();
  EXPECT_EQ(ReadFileBytes(path), "line\n\r\n1\r\na\r\nb\r\nline\n\r\n2\r\n");
}

TEST(OutputFile, DiskFullOnDevFull) {
  OutputFile output("/dev/full", -1);
  try {
    output.Write(Lines(1, ""));
    ADD_FAILURE() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.ReportText(), "Disk full: /dev/full");
  }
}

TEST(OutputFile, OpenFailures) {
  const ScratchFolder dir;
  const struct {
    std::string path;
    FailureKind kind;
  } cases[] = {
      {dir.Path("no-such-dir/out.txt"), FailureKind::kPathNotFound},
      {dir.Path(""), FailureKind::kPathFileAccess},  // a directory
  };
  for (const auto& c : cases) {
    try {
      OutputFile output(c.path, -1);
      ADD_FAILURE() << "opened " << c.path;
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.kind(), c.kind) << c.path;
      EXPECT_EQ(failure.detail(), c.path);
    }
  }
}

// A file that another run is writing is refused before it is emptied; once
// that run has closed it, it is free again. A pipe takes no lock.
TEST(OutputFile, OneRunAtATimeOnAFile) {
  const ScratchFolder dir;
  const std::string path = dir.Write("out.txt", "last night's lines\r\n");
  std::string lines;
  while (lines.size() < 100000) lines += "a caller logged on\r\n";
  {
    OutputFile first(path, -1);
    first.Write(Lines(1, lines));  // its first 64 KiB are in the file
    const std::string in_file = ReadFileBytes(path);
    ASSERT_GE(in_file.size(), 65536U);
    try {
      OutputFile second(path, -1);
      ADD_FAILURE() << "a second run opened the file";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.ReportText(),
                "Path/File access error: " + path + " (in use by another run)");
    }
    EXPECT_EQ(ReadFileBytes(path), in_file);
    first.Close();
  }
  OutputFile again(path, -1);
  again.Close();
  EXPECT_EQ(ReadFileBytes(path), "");
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string pipe_path = "/proc/self/fd/" + std::to_string(ends[1]);
  {
    const OutputFile one(pipe_path, -1);
    const OutputFile other(pipe_path, -1);
    EXPECT_TRUE(one.opened() && other.opened());
  }
  ::close(ends[0]);
  ::close(ends[1]);
}

// Writes 40 chunks of Lines() in a child whose file size limit stops the
// output after `limit` bytes, each chunk's input lines followed by one more
// dropped line; returns whether the child saw "Disk full". The lines the
// file is said to hold, and the input line of the last, go to `count_path`.
// With `piece`, the file is written in pieces that large from the second
// chunk on.
bool WriteOverLimit(const std::string& path, const std::string& whole_lines, off_t limit,
                    int input_descriptor = -1, const std::string& count_path = "",
                    const std::string& odd_tail = "", std::size_t piece = 0) {
  const pid_t child = ::fork();
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    const struct rlimit rl = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    const auto input_lines =
        static_cast<std::int64_t>(3 + std::count(whole_lines.begin(), whole_lines.end(), '\n'));
    bool disk_full = false;
    OutputFile output(path, input_descriptor);
    try {
      for (int i = 0; i < 40; ++i) {
        if (i == 1 && piece != 0) output.WriteInPiecesOf(piece);
        output.Write(Lines(i, whole_lines, odd_tail), 1 + i * input_lines);
      }
      output.Close();
    } catch (const Failure& failure) {
      disk_full = failure.kind() == FailureKind::kDiskFull;
    }
    if (!count_path.empty()) {
      const auto in_file = output.lines_after_failure().value_or(OutputFile::LinesInFile{-1, -1});
      const std::string text =
          std::to_string(in_file.lines) + " " + std::to_string(in_file.last_input_line);
      const int fd = ::open(count_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::write(fd, text.data(), text.size()) < 0) ::_exit(2);
      ::close(fd);
    }
    ::_exit(disk_full ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Small writes are held back and fail at the close; large ones fail on the
// aligned writes, before, at and after a 64 KiB boundary, also inside a line
// whose inner LFs straddle it, and so in larger pieces, taken up with bytes
// held. The file keeps the lines wholly within the limit; the lines
// counted, and the input line of the last, are those in it.
TEST(OutputFile, FileSizeLimitCutsBackToLastWholeLine) {
  const ScratchFolder dir;
  const std::string long_lines = std::string(3000, 'q') + "\r\n" + std::string(2000, 'r') + "\r\n";
  std::string lf_tail(12002, 'p');
  lf_tail[0] = lf_tail[6001] = '\n';
  const struct {
    std::string whole_lines;
    std::string odd_tail;
    std::vector<off_t> limits;
    std::size_t piece = 0;
  } cases[] = {
      {"ab\r\ncd\r\n", "", {5, 9, 10, 11, 100, 333, 500}},
      {std::string(45, 'z') + "\r\n", "", {5, 9, 10, 11, 100, 333, 500}},
      {long_lines, "", {3000, 65535, 65536, 65537, 70000, 131072, 150000}},
      // The line across 65536 has an LF before it and one after it.
      {"ab\r\n", lf_tail, {65535, 65536, 65537, 66200, 70000}},
      {long_lines, "", {3000, 65536, 150000}, std::size_t{1} << 19},
      {std::string(19998, 's') + "\r\n",
       "",
       {524287, 524288, 524289, 600000},
       std::size_t{1} << 19},
  };
  for (const auto& c : cases) {
    const auto input_lines =
        static_cast<std::int64_t>(3 + std::count(c.whole_lines.begin(), c.whole_lines.end(), '\n'));
    std::string expected;
    // Where each line ends in the file, and its input line.
    std::vector<std::pair<std::size_t, std::int64_t>> line_ends = {{0, 0}};
    for (int i = 0; i < 40; ++i) {
      const std::int64_t first = 1 + i * input_lines;
      expected += "line\n\r\n" + std::to_string(i) + c.odd_tail + "\r\n";
      line_ends.emplace_back(expected.size(), first);
      std::int64_t line = first + 2;
      for (std::size_t at = 0; (at = c.whole_lines.find('\n', at)) != std::string::npos; ++at) {
        line_ends.emplace_back(expected.size() + at + 1, line++);
      }
      expected += c.whole_lines;
    }
    for (off_t limit : c.limits) {
      const std::string path = dir.Path("out.txt");
      const std::string count_path = dir.Path("count.txt");
      ASSERT_TRUE(WriteOverLimit(path, c.whole_lines, limit, -1, count_path, c.odd_tail, c.piece))
          << limit;
      // The file reached `limit` bytes; it keeps every whole line within them.
      std::size_t n = 0;
      while (n + 1 < line_ends.size() &&
             line_ends[n + 1].first <= static_cast<std::size_t>(limit)) {
        ++n;
      }
      EXPECT_EQ(ReadFileBytes(path), expected.substr(0, line_ends[n].first)) << limit;
      EXPECT_EQ(ReadFileBytes(count_path),
                std::to_string(n) + " " + std::to_string(line_ends[n].second))
          << limit;
    }
  }
}

// Room set aside for the output while it is written, as much as the input
// holds, does not outlast it: not after the close, not after a failure.
// The file system a path is on, by statfs's magic number.
long FileSystemOf(const std::string& path) {
  struct statfs disk {};
  return ::statfs(path.c_str(), &disk) == 0 ? static_cast<long>(disk.f_type) : 0;
}

// The bytes allocated to a file past its end.
off_t RoomPastEnd(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return static_cast<off_t>(st.st_blocks) * 512 - st.st_size;
}

// Room is set aside for a copy of the input's bytes on disk, on a file system
// that marks it allocated cheaply: none for a sparse log's holes, none on
// tmpfs, which would clear memory for it, and none once a stop has come.
TEST(OutputFile, SetsAsideNoMoreRoomThanTheInputHoldsOnDisk) {
  const ScratchFolder dir;
  const std::string dense = dir.Write("dense.log", std::string(8 << 20, 'x'));
  const std::string sparse = dir.Path("sparse.log");
  {
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, std::string(8192, 'x').data(), 8192, 0), 8192);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
    ::close(fd);
  }
  const bool cheap_here = FileSystemOf(dir.Path("")) == EXT4_SUPER_MAGIC;
  const bool have_tmpfs = FileSystemOf("/dev/shm") == TMPFS_MAGIC;
  Stop stopped;
  stopped.Record(SIGTERM);
  const struct {
    const char* what;
    std::string input;
    std::string output;
    bool stop;
    off_t least, most;
  } cases[] = {
      {"a dense log", dense, dir.Path("out.log"), false, 8 << 20, off_t{9} << 20},
      {"a sparse log", sparse, dir.Path("out.log"), false, 0, 1 << 20},
      {"a stop before the open", dense, dir.Path("out.log"), true, 0, 0},
      {"tmpfs", dense, "/dev/shm/" + dir.path().filename().string() + ".out", false, 0, 0},
  };
  for (const auto& c : cases) {
    if (c.least > 0 && !cheap_here) continue;  // another file system may set aside none
    if (c.output.starts_with("/dev/shm/") && !have_tmpfs) continue;
    const int input = ::open(c.input.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(input, 0);
    {
      const OutputFile output(c.output, input, c.stop ? stopped : Stop::Never());
      const off_t room = RoomPastEnd(c.output);
      EXPECT_GE(room, c.least) << c.what;
      EXPECT_LE(room, c.most) << c.what;
    }
    ::close(input);
    ::unlink(c.output.c_str());
  }
}

TEST(OutputFile, KeepsNoRoomPastItsEnd) {
  const ScratchFolder dir;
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
    OutputFile output(closed, input);
    output.Write(Lines(1, std::string(5000, 'a') + "\r\n"));
    output.Close();
  }
  EXPECT_LT(room_past_end(closed), 65536);
  const std::string failed = dir.Path("failed.txt");
  ASSERT_TRUE(WriteOverLimit(failed, "ab\r\ncd\r\n", 333, input));
  EXPECT_LE(ReadFileBytes(failed).size(), 333u);
  EXPECT_LT(room_past_end(failed), 65536);
  ::close(input);
}

// Once a stop came, a pipe that takes nothing is given up when the grace
// counted from the signal's time ends: the rest of the output is dropped,
// and that is no failure.
TEST(OutputFile, DropsTheRestForAPipeThatTakesNothingOnceStopped) {
  const test_support::WaitBound bound(std::chrono::seconds{15},
                                      "the output to give up a pipe that takes nothing");
  const ScratchFolder dir;
  const std::string fifo = dir.Path("out.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  Stop stop;
  stop.Record(SIGTERM);
  std::string many;
  for (int i = 0; many.size() < (1 << 20); ++i) many += "caller " + std::to_string(i) + "\r\n";
  const std::string first = "line\n\r\n1\r\n" + many;
  {
    OutputFile output(fifo, -1, stop);
    ASSERT_TRUE(output.opened());
    output.Write(Lines(1, many));
    output.Write(Lines(2, ""));
    output.Close();
  }
  std::string taken;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(reader, buffer, sizeof buffer)) > 0) taken.append(buffer, got);
  ::close(reader);
  EXPECT_FALSE(taken.empty());
  EXPECT_LT(taken.size(), first.size());
  EXPECT_TRUE(taken == first.substr(0, taken.size()));
}

}  // namespace
}  // namespace tarnsift::filter
