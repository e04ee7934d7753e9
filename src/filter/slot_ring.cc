#include "filter/slot_ring.h"

#include <algorithm>

#include "filter/text_lines.h"

namespace tarnsift::filter {

namespace {

constexpr std::size_t kSlotsBeyondWorkers = 2;
constexpr std::size_t kMinSlots = 8;

}  // namespace

Slot::Slot(std::size_t chunk_size) : buffer(chunk_size) {
  decision.output.Reset(buffer.capacity());
}

std::size_t SlotRing::SlotsFor(std::size_t workers) {
  return std::max(workers + kSlotsBeyondWorkers, kMinSlots);
}

SlotRing::SlotRing(std::size_t chunk_size, std::size_t workers) {
  for (std::size_t i = 0; i < SlotsFor(workers); ++i) {
    slots_.push_back(std::make_unique<Slot>(chunk_size));
  }
}

void SlotRing::MarkRead(std::size_t sequence, bool last) {
  At(sequence).state = Slot::State::kRead;
  read_ = sequence + 1;
  if (last) end_ = read_;
}

void SlotRing::EndAt(std::size_t end, Slot* failed) {
  end_ = end;
  read_ = std::max(read_, end);
  if (failed != nullptr) failed->state = Slot::State::kDecided;
}

void SlotRing::OldestWritten() {
  Oldest().state = Slot::State::kFree;
  ++taken_;
}

bool SlotRing::LinesReadNotWritten() const {
  for (std::size_t s = taken_; s < read_; ++s) {
    const ChunkBytes& chunk = slots_[s % slots_.size()]->chunk;
    bool after_cr = chunk.after_cr;
    if (HoldsALine(chunk.begin, chunk.end, after_cr)) return true;
  }
  return false;
}

}  // namespace tarnsift::filter
