/*
 * Hands a fixed set of slots round between reading, deciding and writing. A chunk's sequence
 * number modulo the slot count finds its slot in in_flight_, while free_ holds the idle ones by
 * reader. A chunk goes through TakeNextSlot, MarkRead, MarkDecided and OldestWritten in that
 * order, and a slot kept by the last needs ReleaseKept before another is kept.
 */
#include "filter/slot_ring.h"

#include <algorithm>

#include "filter/text_lines.h"

namespace tarnsift::filter {

namespace {

constexpr std::size_t kSlotsBeyondWorkers = 2;
constexpr std::size_t kMinWorkerSlots = 4;
constexpr std::size_t kMainSlots = 3;

}  // namespace

Slot::Slot(std::size_t chunk_size, SlotReader read_by) : buffer(chunk_size), reader(read_by) {
  decision.output.Reset(buffer.capacity());
}

// One worker with a reading main thread gets max(1 + 2, 4) + 3 = 7 slots; six workers alone get 8.
std::size_t SlotRing::SlotsFor(std::size_t workers, bool main_reads) {
  return std::max(workers + kSlotsBeyondWorkers, kMinWorkerSlots) + (main_reads ? kMainSlots : 0);
}

SlotRing::SlotRing(std::size_t chunk_size, std::size_t workers, bool main_reads) {
  const std::size_t count = SlotsFor(workers, main_reads);
  for (std::size_t i = 0; i < count; ++i) {
    const SlotReader reader =
        main_reads && i < kMainSlots ? SlotReader::kMain : SlotReader::kWorker;
    slots_.push_back(std::make_unique<Slot>(chunk_size, reader));
    free_[Index(reader)].push_back(slots_.back().get());
  }
  in_flight_.assign(count, nullptr);
}

void SlotRing::TakeNextSlot(SlotReader reader) {
  if (next_ == nullptr) {
    std::vector<Slot*>& free = free_[Index(reader)];
    next_ = free.back();
    free.pop_back();
    in_flight_[read_ % in_flight_.size()] = next_;
  }
}

void SlotRing::MarkRead(std::size_t sequence, bool last) {
  At(sequence).state = Slot::State::kRead;
  next_ = nullptr;
  read_ = sequence + 1;
  if (last) end_ = read_;
}

void SlotRing::EndAt(std::size_t end, Slot* failed) {
  end_ = end;
  // Counts a failed chunk as read, since OldestDecided looks only below read_ and its failure
  // would otherwise never get its turn.
  read_ = std::max(read_, end);
  if (failed != nullptr) failed->state = Slot::State::kDecided;
  // The slot taken for a read that met the end is not needed.
  if (next_ != nullptr && next_ != failed) Free(*next_);
  next_ = nullptr;
}

void SlotRing::OldestWritten(bool keep) {
  if (keep) {
    kept_ = &Oldest();
  } else {
    Free(Oldest());
  }
  ++taken_;
}

void SlotRing::ReleaseKept() {
  Free(*kept_);
  kept_ = nullptr;
}

void SlotRing::Free(Slot& slot) {
  slot.state = Slot::State::kFree;
  free_[Index(slot.reader)].push_back(&slot);
}

bool SlotRing::LinesReadNotWritten() const {
  for (std::size_t s = taken_; s < read_; ++s) {
    const ChunkBytes& chunk = in_flight_[s % in_flight_.size()]->chunk;
    // A copy, because HoldsALine clears the flag it is given and the chunk's own must stay as
    // read.
    bool after_cr = chunk.after_cr;
    if (HoldsALine(chunk.begin, chunk.end, after_cr)) return true;
  }
  return false;
}

}  // namespace tarnsift::filter
