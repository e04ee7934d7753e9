// The screen's bytes on their way to the terminal. During the run they go
// only as the terminal takes them without waiting, so that a terminal that
// has stopped taking output (output suspended, a frozen link) never holds up
// the copy or the keys; the end's bytes wait for it within the stop's grace.
// Knows nothing of the screen model or of termios.
#pragma once

#include <string>
#include <string_view>

#include "base/stop.h"

namespace tarnsift::console {

class FrameOutput {
 public:
  // `fd`: the screen's terminal, or the file that gets the plain-text
  // screen; the waits of Write end within `stop`'s grace.
  FrameOutput(int fd, const Stop& stop) : fd_(fd), stop_(stop) {}

  // Sends what the terminal has not yet taken of an earlier frame, without
  // waiting; true when nothing of it is left.
  bool Ready();
  // Writes `frame` as far as the terminal takes it now, without waiting.
  // False when it is dropped: the rest of an earlier frame is still waiting,
  // or the terminal took no byte of it. A frame taken in part is finished
  // before any other byte is written, so that no control sequence is left
  // torn.
  bool Offer(std::string_view frame);
  // Writes the rest of an earlier frame, then `bytes`, waiting for the
  // terminal as WriteWithGrace does; false when the grace ended with bytes
  // left (they are dropped) or a write failed.
  bool Write(std::string_view bytes);
  // Drops the rest of an earlier frame and writes `bytes` as far as the
  // terminal takes them now, without waiting.
  void WriteWhatFitsInstead(std::string_view bytes);
  // True once a Write has given up bytes that the terminal did not take.
  bool gave_up() const { return gave_up_; }

 private:
  int fd_;
  const Stop& stop_;
  std::string rest_;  // of the last frame offered, not yet taken
  bool gave_up_ = false;
};

}  // namespace tarnsift::console
