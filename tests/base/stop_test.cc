#include "base/stop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "base/stop_io.h"
#include "support/descriptors.h"
#include "support/scratch_folder.h"
#include "support/watchdog.h"

namespace tarnsift {
namespace {

using std::chrono::milliseconds;
using test_support::FlagsWatch;
using test_support::ScratchFolder;
using test_support::TerminalPair;
using test_support::WaitBound;

// Both ends of a pipe, closed at the end.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(ends_), 0); }
  ~Pipe() {
    ::close(ends_[0]);
    ::close(ends_[1]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int reader() const { return ends_[0]; }
  int writer() const { return ends_[1]; }

  // What the pipe holds, without waiting for more.
  std::string Drain() const {
    ::fcntl(reader(), F_SETFL, O_NONBLOCK);
    std::string bytes;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(reader(), buffer, sizeof buffer)) > 0) bytes.append(buffer, got);
    return bytes;
  }

 private:
  int ends_[2] = {-1, -1};
};

// More than any pipe takes unread.
std::string Bytes() {
  std::string bytes(1 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

// Nobody reads: the writes are given up at the end of the grace, whether the
// stop came before them or while they wait, never earlier; the bytes taken
// are the first ones, and the flags are as they were, blocking or not.
TEST(WriteWithGrace, GivesUpAtTheEndOfTheGraceAndLeavesTheFlags) {
  const struct {
    const char* what;
    milliseconds stop_after;  // negative: before the write
    int flags;
  } cases[] = {
      {"stopped before, blocking", milliseconds{-1}, 0},
      {"stopped before, non-blocking", milliseconds{-1}, O_NONBLOCK},
      {"stopped while waiting, blocking", milliseconds{100}, 0},
      {"stopped while waiting, non-blocking", milliseconds{100}, O_NONBLOCK},
  };
  const std::string bytes = Bytes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const WaitBound bound(std::chrono::seconds{10},
                          std::string("the write to give up at the end of the grace, ") + c.what);
    const Pipe pipe;
    ASSERT_EQ(::fcntl(pipe.writer(), F_SETFL, c.flags), 0);
    Stop stop(milliseconds{200});
    if (c.stop_after.count() < 0) stop.Record(SIGTERM);
    // No signal comes: the stop alone must end the wait.
    std::thread stopper([&] {
      if (c.stop_after.count() < 0) return;
      std::this_thread::sleep_for(c.stop_after);
      stop.Record(SIGTERM);
    });
    // The flags of a descriptor found blocking, which others may share, stay
    // so all the time.
    FlagsWatch flags(pipe.writer(), std::chrono::microseconds{200});
    const GraceWrite outcome = WriteWithGrace(pipe.writer(), bytes, stop);
    EXPECT_FALSE(flags.Finish());
    stopper.join();
    EXPECT_EQ(outcome.end, GraceWrite::End::kGivenUp);
    EXPECT_GE(Clock::now(), *stop.GraceEnd());
    EXPECT_EQ(::fcntl(pipe.writer(), F_GETFL), flags.flags());
    const std::string taken = pipe.Drain();
    EXPECT_FALSE(taken.empty());
    EXPECT_LT(taken.size(), bytes.size());
    EXPECT_TRUE(taken == bytes.substr(0, taken.size()));
  }
}

// A reader that takes a little at a time gets every byte, before a stop and
// within the grace after it, from a descriptor found blocking or not.
TEST(WriteWithGrace, ASlowReaderStillGetsEveryByte) {
  const struct {
    const char* what;
    bool stopped;
    int flags;
  } cases[] = {
      {"stopped, blocking", true, 0},
      {"stopped, non-blocking", true, O_NONBLOCK},
      {"not stopped, blocking", false, 0},
      {"not stopped, non-blocking", false, O_NONBLOCK},
  };
  const std::string bytes = Bytes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Pipe pipe;
    ASSERT_EQ(::fcntl(pipe.writer(), F_SETFL, c.flags), 0);
    const int flags = ::fcntl(pipe.writer(), F_GETFL);
    std::string received;
    std::thread reader([&] {
      char buffer[16384];
      ssize_t got = 0;
      while (received.size() < bytes.size() &&
             (got = ::read(pipe.reader(), buffer, sizeof buffer)) > 0) {
        received.append(buffer, got);
        std::this_thread::sleep_for(milliseconds{1});
      }
    });
    // Far off: the reader needs well under a second.
    Stop stop(std::chrono::seconds{60});
    if (c.stopped) stop.Record(SIGTERM);
    const GraceWrite outcome = WriteWithGrace(pipe.writer(), bytes, stop);
    reader.join();
    EXPECT_EQ(outcome.end, GraceWrite::End::kAll);
    EXPECT_EQ(received.size(), bytes.size());
    EXPECT_TRUE(received == bytes);
    EXPECT_EQ(::fcntl(pipe.writer(), F_GETFL), flags);
  }
}

TEST(WriteWithGrace, AFailedWriteTellsItsError) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const GraceWrite outcome = WriteWithGrace(full, "line\r\n", Stop::Never());
  EXPECT_EQ(outcome.end, GraceWrite::End::kFailed);
  EXPECT_EQ(outcome.error_number, ENOSPC);
  ::close(full);
}

// The grace ends its length after the signal came; the first signal counts.
TEST(Stop, GraceEndsItsLengthAfterTheFirstSignal) {
  Stop stop(milliseconds{500});
  EXPECT_FALSE(stop.stopped());
  EXPECT_FALSE(stop.check_wanted());
  EXPECT_EQ(stop.GraceEnd(), std::nullopt);
  const Clock::time_point before = Clock::now();
  stop.Record(SIGTERM);
  const Clock::time_point after = Clock::now();
  std::this_thread::sleep_for(milliseconds{10});
  stop.Record(SIGHUP);
  EXPECT_EQ(stop.signal(), SIGTERM);
  EXPECT_TRUE(stop.check_wanted());
  ASSERT_TRUE(stop.GraceEnd().has_value());
  EXPECT_GE(*stop.GraceEnd(), before + milliseconds{500});
  EXPECT_LE(*stop.GraceEnd(), after + milliseconds{500});
}

// A stop ends a wait that has begun, and one that begins after it, at once:
// none is lost between a look at the stop and the wait. Other signals and
// timeouts end it as quiet; a descriptor with input, as ready.
TEST(Stop, EveryWaitEndsAtTheStop) {
  const Pipe pipe;
  {
    const Stop stop;
    EXPECT_EQ(stop.Wait(pipe.reader(), POLLIN, milliseconds{10}), Stop::Woken::kQuiet);
    ASSERT_EQ(::write(pipe.writer(), "x", 1), 1);
    EXPECT_EQ(stop.Wait(pipe.reader(), POLLIN), Stop::Woken::kReady);
    pipe.Drain();
  }
  Stop stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds{100});
    stop.Record(SIGTERM);
  });
  EXPECT_EQ(stop.Wait(pipe.reader(), POLLIN), Stop::Woken::kStopped);
  stopper.join();
  EXPECT_EQ(stop.Wait(pipe.reader(), POLLIN), Stop::Woken::kStopped);
  EXPECT_EQ(stop.Wait(-1, 0), Stop::Woken::kStopped);
}

// Every open, read and write that waits for another process ends at a stop
// that comes while it waits, with no signal to interrupt it; a descriptor
// found blocking is blocking again afterwards.
TEST(StopIo, EveryBlockingPointEndsAtTheStop) {
  char scratch = 0;
  const ScratchFolder folder;
  const std::string fifo = folder.Path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string bytes = Bytes();
  const struct {
    const char* what;
    std::function<bool(const Stop&)> ended_by_the_stop;
  } cases[] = {
      {"opening a named pipe that has no reader",
       [&](const Stop& stop) {
         return OpenUnlessStopped(fifo, O_WRONLY | O_CREAT, 0666, stop).stopped;
       }},
      {"reading a named pipe that never had a writer",
       [&](const Stop& stop) {
         const Opened input = OpenUnlessStopped(fifo, O_RDONLY, 0, stop);
         const bool given_up =
             input.may_wait &&
             ReadUnlessStopped(input.fd, input.may_wait, &scratch, 1, stop).stopped;
         ::close(input.fd);
         return given_up;
       }},
      {"reading a named pipe whose writer is idle",
       [&](const Stop& stop) {
         const Opened input = OpenUnlessStopped(fifo, O_RDONLY, 0, stop);
         const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
         const bool given_up = ReadUnlessStopped(input.fd, true, &scratch, 1, stop).stopped;
         ::close(writer);
         ::close(input.fd);
         return given_up;
       }},
      {"writing a pipe found blocking that nobody reads",
       [&](const Stop& stop) {
         const Pipe pipe;
         const bool given_up =
             WriteWithGrace(pipe.writer(), bytes, stop).end == GraceWrite::End::kGivenUp;
         return given_up && ::fcntl(pipe.writer(), F_GETFL) == O_WRONLY;
       }},
      {"writing a terminal found blocking that takes nothing",
       [&](const Stop& stop) {
         const TerminalPair terminal;
         const int flags = ::fcntl(terminal.screen, F_GETFL);
         const bool given_up =
             WriteWithGrace(terminal.screen, bytes, stop).end == GraceWrite::End::kGivenUp;
         return given_up && (flags & O_NONBLOCK) == 0 && ::fcntl(terminal.screen, F_GETFL) == flags;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const WaitBound bound(std::chrono::seconds{10}, std::string("the stop to end ") + c.what);
    Stop stop(milliseconds{100});
    std::thread stopper([&] {
      std::this_thread::sleep_for(milliseconds{100});
      stop.Record(SIGTERM);
    });
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(c.ended_by_the_stop(stop));
    EXPECT_GE(Clock::now() - start, milliseconds{100}) << "it did not wait";
    stopper.join();
  }
}

// A wait that a check cuts short says so, and the open or read that waited
// hands that up with nothing lost: called again, it opens or reads as if it
// had never paused. Without a check wanted the same waits go on.
TEST(StopIo, ADueCheckCutsAWaitShortAndLosesNothing) {
  const ScratchFolder folder;
  const std::string fifo = folder.Path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const WaitBound bound(std::chrono::seconds{10}, "the due check to end each wait");
  Stop stop;
  EXPECT_EQ(stop.Wait(-1, 0, milliseconds{1}), Stop::Woken::kQuiet);
  stop.AskForCheck();
  EXPECT_EQ(stop.Wait(-1, 0, milliseconds{1}), Stop::Woken::kCheckDue);

  const Opened writer = OpenUnlessStopped(fifo, O_WRONLY, 0, stop);
  EXPECT_TRUE(writer.check_due);
  EXPECT_FALSE(writer.stopped);
  EXPECT_LT(writer.fd, 0);

  const Opened input = OpenUnlessStopped(fifo, O_RDONLY, 0, stop);
  ASSERT_GE(input.fd, 0);
  ASSERT_TRUE(input.may_wait);
  char byte = 0;
  const ReadSome idle = ReadUnlessStopped(input.fd, true, &byte, 1, stop);
  EXPECT_TRUE(idle.check_due);
  EXPECT_FALSE(idle.stopped);
  EXPECT_EQ(idle.size, 0U);

  const Opened output = OpenUnlessStopped(fifo, O_WRONLY, 0, stop);
  ASSERT_GE(output.fd, 0);
  ASSERT_EQ(::write(output.fd, "k", 1), 1);
  const ReadSome got = ReadUnlessStopped(input.fd, true, &byte, 1, stop);
  EXPECT_FALSE(got.check_due);
  EXPECT_EQ(got.size, 1U);
  EXPECT_EQ(byte, 'k');
  stop.ClearCheck();
  ::close(output.fd);
  ::close(input.fd);
}

}  // namespace
}  // namespace tarnsift
