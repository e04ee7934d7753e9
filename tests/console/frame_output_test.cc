// The frames on their way to a terminal that takes them only in part: what
// it does not take now is dropped or kept whole, never torn.
#include "console/frame_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace tarnsift::console {
namespace {

// A pseudo-terminal in raw mode whose screen side is written without
// waiting, as the program's own open file on its terminal is.
class RawTerminal {
 public:
  RawTerminal() {
    termios raw{};
    cfmakeraw(&raw);
    EXPECT_EQ(openpty(&master_, &screen_, nullptr, &raw, nullptr), 0);
    fcntl(screen_, F_SETFL, fcntl(screen_, F_GETFL) | O_NONBLOCK);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~RawTerminal() {
    close(master_);
    close(screen_);
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  int screen() const { return screen_; }
  // Writes until the terminal takes nothing more, also once what it holds
  // has moved on to the other side: a link that has stalled.
  void Fill() const {
    const std::string block(4096, 'x');
    for (bool took = true; took; poll(nullptr, 0, 20)) {
      took = false;
      for (std::size_t size = block.size(); size > 0; size /= 2) {
        while (write(screen_, block.data(), size) > 0) took = true;
      }
    }
  }
  // Everything that has reached the other side, until none comes for 50 ms.
  std::string Drain() const {
    std::string bytes;
    char buffer[4096];
    pollfd watched{master_, POLLIN, 0};
    while (poll(&watched, 1, 50) > 0) {
      const ssize_t got = read(master_, buffer, sizeof buffer);
      if (got <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
  }

 private:
  int master_ = -1;
  int screen_ = -1;
};

TEST(FrameOutput, AFrameNotTakenIsDroppedAndOneTakenInPartIsFinishedFirst) {
  RawTerminal terminal;
  FrameOutput output(terminal.screen(), Stop::Never());
  terminal.Fill();
  EXPECT_FALSE(output.Offer("\x1b[10;18Hdropped")) << "written into a full terminal";
  terminal.Drain();

  // Larger than the terminal holds: taken in part.
  std::string large;
  while (large.size() < 200000) large += "\x1b[10;18H 1234 ";
  ASSERT_TRUE(output.Offer(large));
  EXPECT_FALSE(output.Ready());
  EXPECT_FALSE(output.Offer("\x1b[11;18Hnever")) << "written into the rest of a frame";
  std::string shown;
  for (int i = 0; i < 1000 && !output.Ready(); ++i) shown += terminal.Drain();
  EXPECT_TRUE(output.Offer("\x1b[11;18H 5 "));
  EXPECT_TRUE(output.Write("\x1b[?25h"));
  shown += terminal.Drain();
  EXPECT_EQ(shown, large + "\x1b[11;18H 5 \x1b[?25h");
  EXPECT_FALSE(output.gave_up());
}

TEST(FrameOutput, TheEndsBytesWaitWithinTheGraceAndAreThenGivenUp) {
  RawTerminal terminal;
  Stop stop(std::chrono::milliseconds{50});
  FrameOutput output(terminal.screen(), stop);
  terminal.Fill();
  stop.Record(SIGTERM);
  EXPECT_FALSE(output.Write("\x1b[?25h"));
  EXPECT_TRUE(output.gave_up());
}

}  // namespace
}  // namespace tarnsift::console
