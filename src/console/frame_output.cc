#include "console/frame_output.h"

#include "base/stop_io.h"

namespace tarnsift::console {

bool FrameOutput::Ready() {
  if (rest_.empty()) return true;
  const ssize_t taken = WriteWhatFits(fd_, rest_);
  // A terminal that fails a write is not the run's failure: its frame is dropped.
  if (taken < 0) {
    rest_.clear();
  } else {
    rest_.erase(0, static_cast<std::size_t>(taken));
  }
  return rest_.empty();
}

bool FrameOutput::Offer(std::string_view frame) {
  if (!Ready()) return false;
  const ssize_t taken = WriteWhatFits(fd_, frame);
  if (taken <= 0) return false;
  rest_.assign(frame.substr(static_cast<std::size_t>(taken)));
  return true;
}

void FrameOutput::WriteWhatFitsInstead(std::string_view bytes) {
  rest_.clear();
  WriteWhatFits(fd_, bytes);
}

bool FrameOutput::Write(std::string_view bytes) {
  std::string all = std::move(rest_);
  rest_.clear();
  all.append(bytes);
  const GraceWrite write = WriteWithGrace(fd_, all, stop_);
  if (write.end == GraceWrite::End::kGivenUp) gave_up_ = true;
  return write.end == GraceWrite::End::kAll;
}

}  // namespace tarnsift::console
