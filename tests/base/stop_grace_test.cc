#include "base/stop_grace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>

namespace tarnsift {
namespace {

using std::chrono::milliseconds;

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

// Nobody reads: the writes are given up at a deadline known before the
// first one, or come to it while they wait, never earlier; the bytes taken
// are the first ones, and the flags are as they were, blocking or not.
TEST(WriteWithGrace, GivesUpAtTheDeadlineAndLeavesTheFlags) {
  const struct {
    const char* what;
    milliseconds from_now;
    int flags;
  } cases[] = {
      {"passed, blocking", milliseconds{-1000}, 0},
      {"passed, non-blocking", milliseconds{-1000}, O_NONBLOCK},
      {"to come, blocking", milliseconds{100}, 0},
      {"to come, non-blocking", milliseconds{100}, O_NONBLOCK},
  };
  const std::string bytes = Bytes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Pipe pipe;
    ASSERT_EQ(::fcntl(pipe.writer(), F_SETFL, c.flags), 0);
    const int flags = ::fcntl(pipe.writer(), F_GETFL);
    const GraceClock::time_point deadline = GraceClock::now() + c.from_now;
    const GraceWrite outcome = WriteWithGrace(pipe.writer(), bytes, [&] { return deadline; });
    EXPECT_EQ(outcome.end, GraceWrite::End::kGivenUp);
    EXPECT_GE(GraceClock::now(), deadline);
    EXPECT_EQ(::fcntl(pipe.writer(), F_GETFL), flags);
    const std::string taken = pipe.Drain();
    EXPECT_FALSE(taken.empty());
    EXPECT_LT(taken.size(), bytes.size());
    EXPECT_TRUE(taken == bytes.substr(0, taken.size()));
  }
}

// A reader that takes a little at a time gets every byte before the
// deadline; so it does without one from a descriptor found non-blocking.
TEST(WriteWithGrace, ASlowReaderStillGetsEveryByte) {
  const struct {
    const char* what;
    bool deadline;
    int flags;
  } cases[] = {
      {"deadline, blocking", true, 0},
      {"deadline, non-blocking", true, O_NONBLOCK},
      {"no deadline, non-blocking", false, O_NONBLOCK},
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
    const GraceClock::time_point deadline = GraceClock::now() + std::chrono::seconds{60};
    WriteDeadline asked;
    if (c.deadline) asked = [&] { return deadline; };
    const GraceWrite outcome = WriteWithGrace(pipe.writer(), bytes, asked);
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
  const GraceWrite outcome = WriteWithGrace(full, "line\r\n", {});
  EXPECT_EQ(outcome.end, GraceWrite::End::kFailed);
  EXPECT_EQ(outcome.error_number, ENOSPC);
  ::close(full);
}

// The grace ends kStopGrace after the signal's recorded time; with none
// recorded, after the first look that saw the signal. Once known it stays.
TEST(StopGrace, EndsTwoSecondsAfterTheSignal) {
  std::atomic<int> stop{0};
  std::atomic<std::int64_t> stop_time_ns{0};
  const StopGrace recorded(&stop, &stop_time_ns);
  const StopGrace unrecorded(&stop, nullptr);
  EXPECT_EQ(recorded.Deadline(), std::nullopt);
  EXPECT_EQ(StopGrace(nullptr, nullptr).Deadline(), std::nullopt);
  const GraceClock::time_point signalled = GraceClock::now() - std::chrono::seconds{5};
  stop_time_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(signalled.time_since_epoch()).count();
  stop = 15;
  const GraceClock::time_point before = GraceClock::now();
  EXPECT_EQ(recorded.Deadline(), signalled + kStopGrace);
  const auto first_look = unrecorded.Deadline();
  ASSERT_TRUE(first_look.has_value());
  EXPECT_GE(*first_look, before + kStopGrace);
  EXPECT_LE(*first_look, GraceClock::now() + kStopGrace);
  stop_time_ns = 0;
  EXPECT_EQ(recorded.Deadline(), signalled + kStopGrace);
  EXPECT_EQ(unrecorded.Deadline(), first_look);
}

}  // namespace
}  // namespace tarnsift
