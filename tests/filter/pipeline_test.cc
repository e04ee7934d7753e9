#include "filter/pipeline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/failure.h"
#include "filter/filter.h"
#include "filter/pipeline_shapes.h"
#include "filter/replace.h"
#include "support/reference_rules.h"
#include "support/scratch_folder.h"
#include "support/watchdog.h"

namespace tarnsift::filter {
namespace {

using test_support::ReadFileBytes;
using test_support::ScratchFolder;
using test_support::WaitBound;

// What the pipeline adds to the dump/keep rule: lines and look-aheads that
// span chunks, the input's end, and 1Ah, which the reader takes as the end.
// A dry run gives the same counters, notes the first lines left out and
// creates no file.
TEST(FilterPipeline, CasesOnEveryShape) {
  std::string many_dumped;
  std::string many_kept;
  for (int i = 0; i < 30; ++i) many_dumped += i % 3 == 0 ? "kept\r\n" : "X\r\n";
  for (int i = 0; i < 10; ++i) many_kept += "kept\r\n";
  const struct {
    const char* name;
    std::string input;
    std::string output;
    std::int64_t read_counter;
    std::int64_t write_counter;
    std::vector<std::int64_t> deleted;  // the first, as a dry run notes them
  } cases[] = {
      {"rescue, dump and a dumped last line",
       "a\r\naX\r\nbK\r\ncX\r\nd\r\neX\r\n",
       "a\r\naX\r\nbK\r\nd\r\n",
       7,
       5,
       {4, 6}},
      {"empty input", "", "", 1, 1, {}},
      {"a line of LFs ended by CR written as one", "one\ntwo\r\n", "one\ntwo\r\n", 2, 2, {}},
      {"1Ah ends the copy", "a\r\n\x1aX\r\n", "a\r\n", 2, 2, {}},
      {"more dumped than noted",
       many_dumped,
       many_kept,
       31,
       11,
       {2, 3, 5, 6, 8, 9, 11, 12, 14, 15}},
  };
  const ScratchFolder dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FilterJob job = {dir.Write("in.log", c.input), dir.Path("out.log"), {"X"}, {"K"}};
    OnEveryShape([&](const PipelineSettings& shape) {
      job.dry_run = false;
      const FilterResult result = RunFilterWith(job, {}, shape);
      EXPECT_EQ(ReadFileBytes(job.output_path), c.output);
      EXPECT_EQ(result.counters.read_counter, c.read_counter);
      EXPECT_EQ(result.counters.write_counter, c.write_counter);
      EXPECT_EQ(result.end, FilterEnd::kEndOfInput);
      EXPECT_TRUE(result.first_deleted_lines.empty());
      std::filesystem::remove(job.output_path);
      job.dry_run = true;
      const FilterResult dry = RunFilterWith(job, {}, shape);
      EXPECT_FALSE(std::filesystem::exists(job.output_path));
      EXPECT_EQ(dry.counters.read_counter, c.read_counter);
      EXPECT_EQ(dry.counters.write_counter, c.write_counter);
      EXPECT_EQ(dry.first_deleted_lines, c.deleted);
    });
  }
}

TEST(FilterPipeline, CheckRunsAfterFirstLineAndStops) {
  const ScratchFolder dir;
  // The rescued first line is written; its look-ahead stays unwritten and uncounted.
  const FilterJob job = {
      dir.Write("in.log", "aX\r\nbK\r\nc\r\n"), dir.Path("out.log"), {"X"}, {"K"}};
  std::vector<FilterCounters> seen;
  const FilterHooks hooks = {.check = [&](const FilterCounters& counters) {
    seen.push_back(counters);
    return true;
  }};
  const FilterResult result = RunFilter(job, hooks);
  EXPECT_EQ(result.end, FilterEnd::kStopped);
  EXPECT_EQ(ReadFileBytes(job.output_path), "aX\r\n");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].read_counter, 2);
  EXPECT_EQ(seen[0].write_counter, 2);
  EXPECT_EQ(result.counters.read_counter, 2);
}

// Later checks run only when wanted, at the end of a chunk that decided
// lines: a dump-matched last line is decided with the chunk that brings its
// look-ahead, on the main thread alone and beside workers alike.
TEST(FilterPipeline, CheckRunsAfterEachChunkWhileWanted) {
  const ScratchFolder dir;
  const FilterJob job = {
      dir.Write("in.log", "a\r\nbX\r\nc\r\nd\r\n"), dir.Path("out.log"), {"X"}, {}};
  using Seen = std::vector<std::pair<std::int64_t, std::int64_t>>;
  const struct {
    int workers;
    bool wanted;
    Seen seen;
  } cases[] = {
      {0, false, {{2, 2}}},
      {0, true, {{2, 2}, {4, 3}, {5, 4}}},
      {2, false, {{2, 2}}},
      {2, true, {{2, 2}, {4, 3}, {5, 4}}},
  };
  for (const auto& c : cases) {
    Stop stop;
    if (c.wanted) stop.AskForCheck();
    Seen seen;
    // A long wait for the workers may check again what was seen last.
    const FilterHooks hooks = {.stop = &stop, .check = [&](const FilterCounters& counters) {
                                 const std::pair now(counters.read_counter, counters.write_counter);
                                 if (seen.empty() || seen.back() != now) seen.push_back(now);
                                 return false;
                               }};
    const FilterResult result = RunFilterWith(job, hooks, Shape(1, c.workers));
    EXPECT_EQ(seen, c.seen) << "workers " << c.workers << ", wanted " << c.wanted;
    EXPECT_EQ(result.end, FilterEnd::kEndOfInput);
    EXPECT_EQ(ReadFileBytes(job.output_path), "a\r\nc\r\nd\r\n");
  }
}

// A stop that cuts nothing off is the end of the input; one that leaves a
// look-ahead line or unread input is not. In small chunks the stop comes
// while the 1Ah and what follows it are still unread.
TEST(FilterPipeline, StopAtTheLastLineIsTheEnd) {
  const ScratchFolder dir;
  const struct {
    const char* input;
    FilterEnd end;
  } cases[] = {
      {"a\r\n", FilterEnd::kEndOfInput},
      {"a\r\n\x1a"
       "b\r\n",
       FilterEnd::kEndOfInput},
      {"a\r\nb\r\n", FilterEnd::kStopped},
      {"aX\r\nbK\r\n", FilterEnd::kStopped},  // bK read ahead, not decided
  };
  for (const auto& c : cases) {
    const FilterJob job = {dir.Write("in.log", c.input), dir.Path("out.log"), {"X"}, {"K"}};
    const FilterHooks hooks = {.check = [](const FilterCounters&) { return true; }};
    OnEveryShape([&](const PipelineSettings& shape) {
      EXPECT_EQ(RunFilterWith(job, hooks, shape).end, c.end) << c.input;
    });
  }
}

// Runs the filter over a named pipe that `feed` writes from a thread of its
// own, given the pipe's write end, which is closed after it.
FilterResult RunOverAPipe(const ScratchFolder& dir, const FilterHooks& hooks,
                          const std::function<void(int fd)>& feed) {
  const std::string fifo = dir.Path("in.fifo");
  if (::mkfifo(fifo.c_str(), 0600) != 0) {
    ADD_FAILURE() << "no named pipe at " << fifo;
    return {};
  }
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    feed(fd);
    ::close(fd);
  });
  FilterResult result = RunFilter({fifo, dir.Path("out.log"), {"X"}, {}}, hooks);
  writer.join();
  return result;
}

void Send(int fd, std::string_view bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

void Pause(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Lines that arrive after the flag was set while the filter waited for them
// are decided as one chunk, and the check runs after it.
TEST(FilterPipeline, CheckWantedDuringAWaitingReadIsSeenAfterTheLinesThatCame) {
  const ScratchFolder dir;
  Stop stop;
  const FilterHooks hooks = {.stop = &stop, .check = [](const FilterCounters& counters) {
                               return counters.read_counter > 2;
                             }};
  const FilterResult result = RunOverAPipe(dir, hooks, [&](int fd) {
    Send(fd, "a\r\n");
    Pause(100);
    stop.AskForCheck();
    Send(fd, "b\r\nc\r\n");
  });
  EXPECT_EQ(result.end, FilterEnd::kStopped);
  EXPECT_EQ(ReadFileBytes(dir.Path("out.log")), "a\r\nb\r\nc\r\n");
}

// A dump-matched line whose look-ahead has not come when the check stops
// the copy was never decided: neither written nor counted.
TEST(FilterPipeline, StopWhileTheLookAheadIsAwaitedLeavesTheLineUndecided) {
  const ScratchFolder dir;
  Stop stop;
  int checks = 0;
  const FilterHooks hooks = {.stop = &stop,
                             .check = [&](const FilterCounters&) { return ++checks > 1; }};
  const FilterResult result = RunOverAPipe(dir, hooks, [&](int fd) {
    Send(fd, "a\r\nbX\r\n");
    Pause(100);
    stop.AskForCheck();
    Pause(300);  // without the stop, the end of the input would decide bX
  });
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(result.end, FilterEnd::kStopped);
  EXPECT_EQ(result.counters.read_counter, 2);
  EXPECT_EQ(result.counters.write_counter, 2);
  EXPECT_EQ(ReadFileBytes(dir.Path("out.log")), "a\r\n");
}

Stop* g_signalled = nullptr;

// A signal that interrupts a read which waits for more input reaches the check
// at once; when it stops the copy, the line being read is dropped.
TEST(FilterPipeline, SignalDuringAWaitingReadReachesTheCheck) {
  const ScratchFolder dir;
  Stop stop;
  g_signalled = &stop;
  struct sigaction action {};
  action.sa_handler = [](int) { g_signalled->AskForCheck(); };
  sigemptyset(&action.sa_mask);  // no SA_RESTART: the read returns EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  const pthread_t filter_thread = ::pthread_self();
  int checks = 0;
  const FilterHooks hooks = {.stop = &stop, .check = [&](const FilterCounters& counters) {
                               ++checks;
                               EXPECT_EQ(counters.read_counter, 2);
                               return stop.check_wanted();
                             }};
  const FilterResult result = RunOverAPipe(dir, hooks, [&](int fd) {
    Send(fd, "one\r\ntw");
    Pause(200);
    ::pthread_kill(filter_thread, SIGUSR1);
    Pause(200);  // without the stop, "tw" would now end the input as a last line
  });
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(checks, 2);  // after the first line, and at the signal
  EXPECT_EQ(result.end, FilterEnd::kStopped);
  EXPECT_EQ(ReadFileBytes(dir.Path("out.log")), "one\r\n");
}

// A log with a hole of `hole` bytes (zero bytes, as a crash may leave) in
// its second line.
std::string SparseLog(const ScratchFolder& dir, off_t hole) {
  std::string path = dir.Write("in.log", "first line\r\nhead of");
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  EXPECT_EQ(::ftruncate(fd, 19 + hole), 0);
  EXPECT_EQ(::write(fd, " tail\r\nlast\r\n", 14), 14);
  ::close(fd);
  return path;
}

// However long a zero fill goes on (NUL bytes, which the line rules drop
// and the length limit does not count), the wanted check still runs every
// few milliseconds and can stop the copy there; a zero fill that ends is
// read through as one line.
TEST(FilterPipeline, CheckRunsThroughAZeroFill) {
  const ScratchFolder dir;
  const std::string fifo = dir.Path("in.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  constexpr off_t kEndless = off_t{1} << 40;  // more than any test could read
  const std::string whole = "first line\r\nhead of tail\r\nlast\r\n";
  const struct {
    const char* what;
    std::string input;  // none: a log with a hole of `hole` bytes
    off_t hole;
    int workers;
    bool stop;  // the check stops the copy in the zero fill, else it runs to the end
    std::string output;
    bool idle_workers = false;  // the main thread reads the zero fill beside them
  } cases[] = {
      {"a hole in a file on disk, one thread", "", kEndless, 0, true, "first line\r\n"},
      {"a hole in a file on disk, workers", "", kEndless, 3, true, "first line\r\n"},
      {"a device of zero bytes", "/dev/zero", 0, 0, true, ""},
      {"a pipe of zero bytes", fifo, 0, 0, true, "first line\r\n"},
      {"a hole that ends, one thread", "", 64 << 20, 0, false, whole},
      {"a hole that ends, workers", "", 64 << 20, 3, false, whole},
      {"a hole the main thread reads beside the workers", "", kEndless, 2, true, "first line\r\n",
       true},
      {"a hole that ends, the main thread reading beside the workers", "", 64 << 20, 2, false,
       whole, true},
  };
  const auto old_sigpipe = ::signal(SIGPIPE, SIG_IGN);  // the pipe's writer outlives its reader
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const WaitBound bound(std::chrono::seconds{10}, std::string("the copy to end, ") + c.what);
    const std::string input = c.input.empty() ? SparseLog(dir, c.hole) : c.input;
    std::atomic<bool> done(false);
    std::thread feeder([&] {
      if (input != fifo) return;
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      const std::string zeros(1 << 16, '\0');
      bool fed = ::write(fd, "first line\r\nhead of", 19) == 19;
      // Until the reader has gone.
      while (fed) fed = ::write(fd, zeros.data(), zeros.size()) > 0;
      ::close(fd);
    });
    Stop stop;
    std::thread ticker([&] {
      while (!done.load()) {
        stop.AskForCheck();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    int checks = 0;
    const FilterHooks hooks = {.stop = &stop, .check = [&](const FilterCounters&) {
                                 stop.ClearCheck();
                                 return c.stop && ++checks == 5;
                               }};
    const PipelineSettings shape = Shape(kChunkSize, c.workers);
    const FilterResult result = RunFilterWith({input, dir.Path("out.log"), {"X"}, {}}, hooks,
                                              c.idle_workers ? WithIdleWorkers(shape) : shape);
    done.store(true);
    ticker.join();
    feeder.join();
    EXPECT_EQ(result.end, c.stop ? FilterEnd::kStopped : FilterEnd::kEndOfInput);
    EXPECT_EQ(ReadFileBytes(dir.Path("out.log")), c.output);
    const auto lines = std::count(c.output.begin(), c.output.end(), '\n');
    EXPECT_EQ(result.counters.read_counter, lines + 1);
    EXPECT_EQ(result.counters.write_counter, lines + 1);
  }
  ::signal(SIGPIPE, old_sigpipe);
}

// A check that fails while the main thread reads a zero fill beside the
// workers ends the run with its failure, the lines before it written; the
// workers end too.
TEST(FilterPipeline, ACheckFailingInTheMainThreadsReadEndsTheRun) {
  const ScratchFolder dir;
  const std::string input = SparseLog(dir, off_t{1} << 40);
  const WaitBound bound(std::chrono::seconds{10}, "the check's failure to end a zero fill's read");
  Stop stop;
  int checks = 0;
  const FilterHooks hooks = {.stop = &stop, .check = [&](const FilterCounters&) {
                               stop.AskForCheck();  // so that the read asks again
                               if (++checks == 3) throw Failure(FailureKind::kOutOfMemory);
                               return false;
                             }};
  try {
    RunFilterWith({input, dir.Path("out.log"), {"X"}, {}}, hooks,
                  WithIdleWorkers(Shape(kChunkSize, 2)));
    ADD_FAILURE() << "the check's failure was lost";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.kind(), FailureKind::kOutOfMemory);
  }
  EXPECT_EQ(checks, 3);
  EXPECT_EQ(ReadFileBytes(dir.Path("out.log")), "first line\r\n");
}

// An output that is a named pipe without a reader is waited for, the
// wanted check asked meanwhile; a stop there leaves the output unopened.
TEST(FilterPipeline, CheckRunsWhileTheOutputWaitsForAReader) {
  const ScratchFolder dir;
  const std::string fifo = dir.Path("out.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Stop stop;
  stop.AskForCheck();
  int checks = 0;
  const FilterHooks hooks = {.stop = &stop, .check = [&](const FilterCounters& counters) {
                               EXPECT_EQ(counters.read_counter, 1);
                               return ++checks == 3;
                             }};
  const FilterResult result = RunFilter({dir.Write("in.log", "a\r\n"), fifo, {"X"}, {}}, hooks);
  EXPECT_EQ(checks, 3);
  EXPECT_EQ(result.end, FilterEnd::kStopped);
}

// An output pipe whose reader takes nothing for a while serves the check
// meanwhile; a stop asked for there comes once the chunk being written has
// gone out whole.
TEST(FilterPipeline, CheckRunsWhileTheOutputTakesNothing) {
  const ScratchFolder dir;
  const std::string fifo = dir.Path("out.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string log;
  for (int i = 0; log.size() < (std::size_t{8} << 20); ++i) {
    log += "caller " + std::to_string(i) + " on node 3\r\n";
  }
  const std::string input = dir.Write("in.log", log);
  for (const bool stop_there : {false, true}) {
    SCOPED_TRACE(stop_there ? "stopped in the write" : "run to the end");
    const WaitBound bound(std::chrono::seconds{10}, "the stalled write to serve the check");
    Stop stop;
    stop.AskForCheck();  // never cleared: every chance to check is taken
    std::atomic<int> checks(0);
    std::string output;
    std::thread reader([&] {
      const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
      // The pipe fills long before the copy ends: the checks from here on
      // come from a write that waits.
      while (checks.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      char buffer[1 << 16];
      ssize_t got = 0;
      while ((got = ::read(fd, buffer, sizeof buffer)) > 0) output.append(buffer, got);
      ::close(fd);
    });
    const FilterHooks hooks = {
        .stop = &stop, .check = [&](const FilterCounters&) { return ++checks == 3 && stop_there; }};
    const FilterResult result = RunFilter({input, fifo, {"X"}, {}}, hooks);
    reader.join();
    EXPECT_GE(checks.load(), 3);
    EXPECT_EQ(result.end, stop_there ? FilterEnd::kStopped : FilterEnd::kEndOfInput);
    ASSERT_EQ(log.compare(0, output.size(), output), 0) << "not a prefix of the input";
    EXPECT_EQ(output.size() < log.size(), stop_there);
    EXPECT_EQ(output.empty() || output.ends_with("\r\n"), true);
    const auto lines = std::count(output.begin(), output.end(), '\n');
    EXPECT_EQ(result.counters.read_counter, lines + 1);
    EXPECT_EQ(result.counters.write_counter, lines + 1);
  }
}

TEST(FilterPipeline, OutputNamingTheInputIsRefused) {
  const ScratchFolder dir;
  const std::string input = dir.Write("in.log", "aX\r\nb\r\n");
  std::filesystem::create_symlink(input, dir.Path("link.log"));
  std::filesystem::create_hard_link(input, dir.Path("hard.log"));
  const std::string spellings[] = {
      input, dir.Path("link.log"), dir.Path("hard.log"), dir.Path("./in.log"),
      dir.Path("../") + std::filesystem::path(dir.Path("")).parent_path().filename().string() +
          "/in.log"};
  for (const bool dry_run : {false, true}) {
    for (const std::string& output : spellings) {
      try {
        FilterJob job = {input, output, {"X"}, {}};
        job.dry_run = dry_run;
        RunFilter(job, {});
        ADD_FAILURE() << "not refused: " << output << (dry_run ? ", dry run" : "");
      } catch (const Failure& failure) {
        EXPECT_EQ(failure.ReportText(), "File already open: " + output);
      }
      EXPECT_EQ(ReadFileBytes(input), "aX\r\nb\r\n");
    }
  }
}

TEST(FilterPipeline, MissingInputCreatesNoOutput) {
  const ScratchFolder dir;
  try {
    RunFilter({dir.Path("missing.log"), dir.Path("out.log"), {"X"}, {}}, {});
    ADD_FAILURE() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.kind(), FailureKind::kInputNotFound);
    EXPECT_EQ(failure.detail(), dir.Path("missing.log"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir.Path("out.log")));
}

// The report names the too-long line by the number the read counter gives
// it, and says when it holds line feeds, as in a log whose lines end in LF;
// a shorter such log, which would read as one line, is refused unwritten,
// and with --replace never replaced.
TEST(FilterPipeline, UnreadableLineFailsAfterEarlierLinesAreWritten) {
  const std::string long_line(kMaxLineLength + 1, 'y');
  std::string lf_lines;
  while (lf_lines.size() <= kMaxLineLength) lf_lines += "a caller logged off\n";
  const std::string too_long = " is longer than 32,767 characters";
  const std::string lf_note = " (lines end at CR; this one holds line feeds)";
  const std::string lf_only = " line 1 holds line feeds but no carriage return (lines end at CR)";
  const struct {
    const char* what;
    std::string bytes;
    std::string where;
    std::string output;
  } cases[] = {
      {"the current line", "a\r\nb\r\nc\r\n" + long_line + "\r\nz\r\n", " line 4" + too_long,
       "a\r\nb\r\nc\r\n"},
      // The dumped line's look-ahead is too long, so the dumped line is never decided.
      {"the look-ahead", "a\r\nb\r\ncX\r\n" + long_line + "\r\nz\r\n", " line 4" + too_long,
       "a\r\nb\r\n"},
      {"a log of LF lines", lf_lines, " line 1" + too_long + lf_note, ""},
      {"LF lines as a look-ahead", "a\r\nbX\r\n" + lf_lines + "\r\n",
       " line 3" + too_long + lf_note, "a\r\n"},
      {"a short log of LF lines", "a caller\nlogged off X\n", lf_only, ""},
      {"LF lines up to a 1Ah", "a\nb\x1a\r\nc\r\n", lf_only, ""},
  };
  const ScratchFolder dir;
  for (const auto& c : cases) {
    for (const bool replace : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (replace ? ", --replace" : ""));
      const std::string input = dir.Write("in.log", c.bytes);
      OnEveryShape(
          [&](const PipelineSettings& shape) {
            FilterJob job{input, dir.Path("out.log"), {"X"}, {}};
            job.replace_input = replace;
            try {
              RunFilterWith(job, {}, shape);
              ADD_FAILURE() << "no failure";
            } catch (const Failure& failure) {
              EXPECT_EQ(failure.ReportText(), "Illegal function call: " + input + c.where);
            }
            EXPECT_EQ(ReadFileBytes(dir.Path("out.log")), c.output);
            EXPECT_EQ(ReadFileBytes(input), c.bytes);
          },
          {Shape(5, 0), Shape(kLoneChunkSize, 0), Shape(7, 4), Shape(kChunkSize, 4),
           Shape(kLoneChunkSize, 0, Search::kPortable), Shape(kChunkSize, 4, Search::kPortable)});
    }
  }
}

// Reads that give the bytes before `fail_at` and then fail with EIO, as a
// disk with a bad block does.
ChunkReader::ReadFunction FailingFrom(off_t fail_at) {
  return [fail_at](int fd, void* buffer, std::size_t size) -> ssize_t {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= fail_at) {
      errno = EIO;
      return -1;
    }
    return ::read(fd, buffer, std::min<std::size_t>(size, static_cast<std::size_t>(fail_at - at)));
  };
}

// A read failing part way: every line before it is decided and written, but
// a dump-matched last one, whose look-ahead never comes; the same output and
// counters whatever the workers and chunks, then the read's failure.
TEST(FilterPipeline, ReadFailingPartWayKeepsTheLinesBeforeIt) {
  const ScratchFolder dir;
  std::string log;
  for (int n = 0; n < 3000; ++n) {
    log += n % 7 == 3 ? "caller X " : n % 11 == 4 ? "keep K.. " : "caller .. ";
    log += std::to_string(100000 + n).substr(1) + "\r\n";
  }
  const std::string input = dir.Write("in.log", log);
  const auto run = [&](off_t fail_at, PipelineSettings settings) {
    settings.read = FailingFrom(fail_at);
    FilterCounters failed_at;
    const FilterHooks hooks = {
        .check = nullptr, .failed = [&](const FilterCounters& counters) { failed_at = counters; }};
    try {
      RunFilterWith({input, dir.Path("out.log"), {"X"}, {"K"}}, hooks, settings);
      ADD_FAILURE() << "no failure at " << fail_at;
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.ReportText(), "Device I/O error: " + input) << fail_at;
    }
    return std::make_tuple(ReadFileBytes(dir.Path("out.log")), failed_at.read_counter,
                           failed_at.write_counter);
  };
  const auto size = static_cast<off_t>(log.size());
  for (const off_t fail_at :
       {off_t{0}, off_t{1}, off_t{15}, off_t{16}, off_t{17}, off_t{1000}, off_t{4095}, off_t{4096},
        off_t{4097}, off_t{8200}, size / 3, size / 2 + 5, size - 2, size - 1}) {
    // What the lines before the failure make on their own, but the last one:
    // the output is the same whether it was dumped or is undecided.
    const std::size_t last_cr =
        fail_at == 0 ? std::string::npos : log.rfind('\r', static_cast<std::size_t>(fail_at - 1));
    const std::string head =
        dir.Write("head.log", log.substr(0, last_cr == std::string::npos ? 0 : last_cr + 1));
    RunFilter({head, dir.Path("head.out"), {"X"}, {"K"}}, {});
    const auto lone = run(fail_at, Shape(kLoneChunkSize, 0));
    EXPECT_EQ(std::get<0>(lone), ReadFileBytes(dir.Path("head.out"))) << fail_at;
    SCOPED_TRACE("failing at " + std::to_string(fail_at));
    OnEveryShape(
        [&](const PipelineSettings& shape) {
          EXPECT_EQ(run(fail_at, shape), lone);
          if (shape.budget->workers == 1) {
            EXPECT_EQ(run(fail_at, WithIdleWorkers(shape)), lone) << "idle workers";
          }
        },
        Shapes({1000, kChunkSize}, {0, 1, 2, 3, 4, 5, 6, 7, 8}, {Search::kFastest}));
  }
}

// Runs the filter in a child whose file size limit is `limit` bytes: the
// failure's report and the counters it was reported with.
struct LimitedRun {
  std::string report;
  std::int64_t read_counter = 0;
  std::int64_t write_counter = 0;
  bool operator==(const LimitedRun&) const = default;
};
LimitedRun RunUnderFileSizeLimit(const FilterJob& job, const PipelineSettings& settings,
                                 off_t limit) {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    const struct rlimit rl = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    FilterCounters at;
    const FilterHooks hooks = {.check = nullptr,
                               .failed = [&](const FilterCounters& counters) { at = counters; }};
    std::string text = "no failure";
    try {
      RunFilterWith(job, hooks, settings);
    } catch (const Failure& failure) {
      text = failure.ReportText();
    }
    text += '\n';
    text += std::to_string(at.read_counter) + " " + std::to_string(at.write_counter);
    ::_exit(::write(ends[1], text.data(), text.size()) < 0 ? 2 : 0);
  }
  ::close(ends[1]);
  std::string text;
  char buffer[256];
  for (ssize_t got = 0; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, got);
  ::close(ends[0]);
  ::waitpid(child, nullptr, 0);
  LimitedRun run;
  const std::size_t line_end = text.find('\n');
  run.report = text.substr(0, line_end);
  std::sscanf(text.c_str() + line_end + 1, "%ld %ld", &run.read_counter, &run.write_counter);
  return run;
}

// At a full disk the file keeps whole lines and the counters come to them:
// the lines in the file, and the input line its last came from (each line
// here holds its input line's number), whatever the workers and chunks. A
// failure while the held-back lines go out after another failure is the
// one reported, as it lost lines.
TEST(FilterPipeline, FullDiskCountsTheLinesInTheFile) {
  const ScratchFolder dir;
  std::string log;
  for (int n = 1; n <= 12000; ++n) {
    log += std::to_string(n) +
           (n % 5 == 2   ? " X"
            : n % 9 == 0 ? " K"
                         : "") +
           std::string(static_cast<std::size_t>(n % 23), '.') + "\r\n";
  }
  const std::string full = dir.Write("full.log", log);
  RunFilter({full, dir.Path("full.out"), {"X"}, {"K"}}, {});
  const std::string complete = ReadFileBytes(dir.Path("full.out"));
  const std::string too_long =
      dir.Write("long.log", log.substr(0, 30000) + std::string(40000, 'L') + "\r\nz\r\n");
  EXPECT_THROW(RunFilter({too_long, dir.Path("full.out"), {"X"}, {"K"}}, {}), Failure);
  const std::string before_long = ReadFileBytes(dir.Path("full.out"));
  const struct {
    std::string input;
    const std::string& output;
    off_t limit;
  } cases[] = {
      {full, complete, 5},      {full, complete, 4096},       {full, complete, 65535},
      {full, complete, 65536},  {full, complete, 65537},      {full, complete, 100000},
      {full, complete, 131075}, {too_long, before_long, 100}, {too_long, before_long, 20000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    std::optional<LimitedRun> first;
    OnEveryShape(
        [&](const PipelineSettings& shape) {
          const FilterJob job = {c.input, dir.Path("out.log"), {"X"}, {"K"}};
          const LimitedRun run = RunUnderFileSizeLimit(job, shape, c.limit);
          const std::string out = ReadFileBytes(job.output_path);
          const std::size_t whole = c.output.rfind("\r\n", static_cast<std::size_t>(c.limit) - 2);
          EXPECT_EQ(out, c.output.substr(0, whole == std::string::npos ? 0 : whole + 2));
          EXPECT_EQ(run.report, "Disk full: " + job.output_path);
          const auto lines = std::count(out.begin(), out.end(), '\n');
          const std::size_t last =
              out.size() < 3 ? std::string::npos : out.rfind('\n', out.size() - 3);
          const long last_input =
              out.empty() ? 0 : std::stol(out.substr(last == std::string::npos ? 0 : last + 1));
          EXPECT_EQ(run.write_counter, lines + 1);
          EXPECT_EQ(run.read_counter, last_input + 1);
          if (!first) first = run;
          EXPECT_EQ(run, *first);
        },
        {Shape(kLoneChunkSize, 0), Shape(1000, 0), Shape(1000, 3), Shape(kChunkSize, 8)});
  }
}

// `count` pieces of `first`, then its line's end with the first of `count`
// pieces of `second`, then the end of that line.
std::vector<std::string> Pieces(const std::string& first, int count, const std::string& second) {
  std::vector<std::string> pieces(count, first);
  pieces.push_back("\r\n" + second);
  pieces.insert(pieces.end(), count - 1, second);
  pieces.emplace_back("\r\n");
  return pieces;
}

// A log written to during the run: each time a read meets the file's end,
// the next piece is appended, as by a writer that the reader caught up with.
TEST(FilterPipeline, ALineBeingWrittenAtTheEndIsAwaited) {
  const ScratchFolder dir;
  const struct {
    const char* name;
    std::string start;
    std::vector<std::string> appended;
    std::string output;
    bool cut = false;  // the output is that cut short in its last line
  } cases[] = {
      {"not growing: the last line whole", "a\r\nb", {}, "a\r\nb\r\n"},
      {"the line ends in later pieces", "a\r\nb", {"c", "d\r\ne\r\n"}, "a\r\nbcd\r\ne\r\n"},
      {"a dump line waits for its rescuer", "a\r\nbX", {"\r\nK\r\n"}, "a\r\nbX\r\nK\r\n"},
      {"the line never ends: whole after the wait", "a\r\nb", {"c"}, "a\r\nbc\r\n"},
      {"ended on a line end: no wait", "a\r\n", {"b\r\n"}, "a\r\n"},
      {"a dump line at the end waits for its look-ahead",
       "a\r\nbX\r\n",
       {"K\r\n"},
       "a\r\nbX\r\nK\r\n"},
      {"a look-ahead begun at the end is awaited whole",
       "a\r\nbX\r\nK",
       {"", "eep\r\n"},
       "a\r\nbX\r\nKeep\r\n"},
      {"a dump line at the end: none comes", "a\r\nbX\r\n", {}, "a\r\n"},
      {"ended by 1Ah: no wait", "a\r\nb\x1a", {"c\r\n"}, "a\r\nb\r\n"},
      {"each line its own wait", "a\r\nb", Pieces("c", 15, "d"),
       "a\r\nb" + std::string(15, 'c') + "\r\n" + std::string(15, 'd') + "\r\n"},
      {"a line dribbled on is given its wait, not more", "a\r\nb",
       std::vector<std::string>(40, "c"), "a\r\nb" + std::string(40, 'c') + "\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WaitBound bound(std::chrono::seconds{15},
                          std::string("the wait for a line being written to end, ") + c.name);
    OnEveryShape(
        [&](PipelineSettings settings) {
          settings.end_wait = kEndWait;
          const std::string input = dir.Write("in.log", c.start);
          std::size_t next = 0;
          settings.read = [&](int fd, void* buffer, std::size_t size) -> ssize_t {
            const ssize_t got = ::read(fd, buffer, size);
            if (got == 0 && next < c.appended.size()) {
              const int writer = ::open(input.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
              EXPECT_EQ(::write(writer, c.appended[next].data(), c.appended[next].size()),
                        static_cast<ssize_t>(c.appended[next].size()));
              ::close(writer);
              ++next;
            }
            return got;
          };
          RunFilterWith({input, dir.Path("out.log"), {"X"}, {"K"}}, {}, settings);
          const std::string out = ReadFileBytes(dir.Path("out.log"));
          if (!c.cut) {
            EXPECT_EQ(out, c.output);
            return;
          }
          EXPECT_GT(out.size(), c.start.size() + 2);
          EXPECT_LT(out.size(), c.output.size());
          EXPECT_EQ(out, c.output.substr(0, out.size() - 2) + "\r\n");
        },
        {Shape(1, 0), Shape(kLoneChunkSize, 0), Shape(3, 2)});
  }
}

// A writer that appends to the log in real time while the run reads it, on
// one thread and on workers: the line being written at the open and the
// look-ahead of a dump-matched last line are awaited whether or not the
// file grew since, and a writer that puts each line's CR LF before it is
// followed to its last line.
TEST(FilterPipeline, AWriterAtTheEndIsFollowed) {
  std::string cr_lf_first = "line 0";
  std::vector<std::string> cr_lf_first_pieces;
  for (int n = 1; n <= 150; ++n) {
    cr_lf_first_pieces.push_back("\r\nline " + std::to_string(n) + (n % 7 == 0 ? " X" : "") +
                                 (n % 5 == 0 ? " K" : ""));
  }
  const struct {
    const char* name;
    std::string start;
    std::vector<std::string> appended;  // one every `pause`
    std::chrono::milliseconds pause;
  } cases[] = {
      {"mid-line at the open",
       "a\r\nX dump line\r\nKee",
       {"p this\r\n"},
       std::chrono::milliseconds{30}},
      {"the look-ahead not yet begun at the open",
       "a\r\nX dump line\r\n",
       {"Keep this\r\n"},
       std::chrono::milliseconds{30}},
      {"CR LF before each line", "line 0", cr_lf_first_pieces, std::chrono::milliseconds{2}},
  };
  const ScratchFolder dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string whole = c.start;
    for (const std::string& piece : c.appended) whole += piece;
    const std::string expected =
        test_support::RunReference(test_support::SplitReferenceLines(whole), {"X"}, {"K"}).output;
    OnEveryShape(
        [&](PipelineSettings settings) {
          settings.end_wait = kEndWait;
          const std::string input = dir.Write("in.log", c.start);
          std::thread writer([&] {
            const int fd = ::open(input.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            for (const std::string& piece : c.appended) {
              std::this_thread::sleep_for(c.pause);
              EXPECT_EQ(::write(fd, piece.data(), piece.size()),
                        static_cast<ssize_t>(piece.size()));
            }
            ::close(fd);
          });
          RunFilterWith({input, dir.Path("out.log"), {"X"}, {"K"}}, {}, settings);
          writer.join();
          EXPECT_EQ(ReadFileBytes(dir.Path("out.log")), expected);
        },
        {Shape(kLoneChunkSize, 0), Shape(3, 2), Shape(kChunkSize, kMaxWorkers - 1)});
  }
}

// With the copy taking the input's place, a line or look-ahead that the
// writer ends in the old file only after the swap is still decided whole,
// on one thread and on workers.
TEST(FilterPipeline, ReplacingTheInputReadsTheOldFileInTheGrace) {
  const struct {
    const char* name;
    std::string start;
    std::string after_swap;  // written to the old file once it has been renamed over
    std::string output;
  } cases[] = {
      {"a dump line kept by a look-ahead after the swap", "a\r\nbX\r\n", "K\r\n",
       "a\r\nbX\r\nK\r\n"},
      {"a line ended after the swap", "a\r\nbo", "ard\r\nc\r\n", "a\r\nboard\r\nc\r\n"},
      {"an empty log", "", "a\r\nbX\r\nc\r\n", "a\r\nc\r\n"},
      {"nothing after the swap", "a\r\nbX\r\nc", "", "a\r\nc\r\n"},
  };
  const ScratchFolder dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OnEveryShape(
        [&](PipelineSettings settings) {
          settings.end_wait = kEndWait;
          const std::string input = dir.Write("in.log", c.start);
          struct stat old_file {};
          ASSERT_EQ(::stat(input.c_str(), &old_file), 0);
          const int old_writer = ::open(input.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
          std::thread writer([&] {
            struct stat now {};
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (::stat(input.c_str(), &now) == 0 && now.st_ino == old_file.st_ino &&
                   std::chrono::steady_clock::now() < until) {
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_NE(now.st_ino, old_file.st_ino) << "no swap in 5 s";
            EXPECT_EQ(::write(old_writer, c.after_swap.data(), c.after_swap.size()),
                      static_cast<ssize_t>(c.after_swap.size()));
          });
          FilterJob job{input, dir.Path("out.log"), {"X"}, {"K"}};
          job.replace_input = true;
          const FilterResult result = RunFilterWith(job, {}, settings);
          writer.join();
          ::close(old_writer);
          EXPECT_EQ(result.end, FilterEnd::kEndOfInput);
          EXPECT_EQ(ReadFileBytes(input), c.output);
          EXPECT_FALSE(std::filesystem::exists(dir.Path("out.log")));
        },
        {Shape(kLoneChunkSize, 0), Shape(3, 2), Shape(kChunkSize, kMaxWorkers - 1)});
  }
}

// The A key or a stop signal stops a copy that is to replace its input
// before the rename, also when it comes with no line left or while the copy
// is written to disk (it then holds the input's mode): the input stays as it
// was.
TEST(FilterPipeline, AStopBeforeReplacingLeavesTheInput) {
  const ScratchFolder dir;
  enum class When { kFirstLine, kLastLine, kWhileWrittenToDisk };
  for (const When when : {When::kFirstLine, When::kLastLine, When::kWhileWrittenToDisk}) {
    SCOPED_TRACE(static_cast<int>(when));
    OnEveryShape(
        [&](const PipelineSettings& settings) {
          const std::string input = dir.Write("in.log", "a\r\nbX\r\nc\r\n");
          ASSERT_EQ(::chmod(input.c_str(), 0604), 0);
          // The copy is made 0600, and given 0604 just before the rename.
          const mode_t umask_before = ::umask(077);
          FilterJob job{input, dir.Path("out.log"), {"X"}, {}};
          job.replace_input = true;
          Stop stop;
          const auto check = [&](const FilterCounters& counters) {
            struct stat output {};
            if (when == When::kWhileWrittenToDisk &&
                ::stat(job.output_path.c_str(), &output) == 0 && (output.st_mode & 07777) == 0604) {
              stop.Record(SIGTERM);
            }
            return when == When::kFirstLine ||
                   (when == When::kLastLine && counters.read_counter == 4);
          };
          const FilterHooks hooks = {.stop = &stop, .check = check};
          const FilterResult result = RunFilterWith(job, hooks, settings);
          ::umask(umask_before);
          EXPECT_EQ(result.end, FilterEnd::kStopped);
          EXPECT_EQ(ReadFileBytes(input), "a\r\nbX\r\nc\r\n");
        },
        {Shape(kLoneChunkSize, 0), Shape(1, 0), Shape(kChunkSize, 3)});
  }
}

// A log moved away, or replaced by another run's copy, is never replaced:
// the file now at its name is not the one trimmed, and would be lost.
TEST(FilterPipeline, ALogMovedAwayIsNeverReplaced) {
  const ScratchFolder dir;
  const std::string board_file = "written at the old name since\r\n";
  {
    SCOPED_TRACE("another run's copy took the name between the open and the lock");
    const std::string input = dir.Write("in.log", "a\r\n");
    const int fd = ::open(input.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::rename(input.c_str(), dir.Path("old.log").c_str()), 0);
    dir.Write("in.log", board_file);
    EXPECT_THROW(LockInput(fd, input), Failure);
    ::close(fd);
  }
  OnEveryShape(
      [&](const PipelineSettings& settings) {
        SCOPED_TRACE("moved by hand during the run");
        const std::string input = dir.Write("in.log", "a\r\nbX\r\nc\r\n");
        FilterJob job{input, dir.Path("out.log"), {"X"}, {}};
        job.replace_input = true;
        bool moved = false;
        const auto check = [&](const FilterCounters& /*counters*/) {
          if (!moved) {
            moved = ::rename(input.c_str(), dir.Path("moved.log").c_str()) == 0;
            dir.Write("in.log", board_file);
          }
          return false;
        };
        Stop stop;
        const FilterHooks hooks = {.stop = &stop, .check = check};
        try {
          RunFilterWith(job, hooks, settings);
          ADD_FAILURE() << "a log moved away was replaced";
        } catch (const Failure& failure) {
          EXPECT_EQ(failure.kind(), FailureKind::kNotReplaceable);
        }
        EXPECT_TRUE(moved);
        EXPECT_EQ(ReadFileBytes(input), board_file);
        EXPECT_EQ(ReadFileBytes(dir.Path("moved.log")), "a\r\nbX\r\nc\r\n");
      },
      {Shape(kLoneChunkSize, 0), Shape(1, 0), Shape(kChunkSize, 3)});
}

}  // namespace
}  // namespace tarnsift::filter
