// The slots that chunks go through on their way from the reader to the
// output, used in turn, and the three sequence counters that say where the
// stages are. It holds no lock: every call is made under the lock of the
// workers' wait (filter/chunk_wait.h).
//
// Chunk number `s` of the input goes through slot `s % size()`. A slot is
// free (its chunk written, or never used), read (its chunk read, to be
// decided once the next chunk, which holds its look-ahead, is read) or
// decided (its decision, or the failure met reading or deciding it, waits to
// be written). The counters, in chunks from the start of the input: `read`,
// the chunks read so far, the next to read; `taken`, the chunks decided and
// written, so the oldest slot in flight is `taken`'s; and the end, once the
// input's end or a failed read is met, the number of chunks there are (the
// failed one among them). A slot is read into only when it is free, so never
// before its last chunk was written.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <vector>

#include "filter/chunk_decision.h"
#include "filter/chunk_reader.h"

namespace tarnsift::filter {

// One chunk on its way through the workers.
struct Slot {
  // The decision's room is taken here too, so that no worker needs memory.
  explicit Slot(std::size_t chunk_size);
  ChunkBuffer buffer;
  ChunkBytes chunk;
  ChunkDecision decision;
  std::exception_ptr error;  // raised when the chunk's turn to be written comes
  enum class State { kFree, kRead, kDecided } state = State::kFree;
};

class SlotRing {
 public:
  // The slots for `workers` workers: one each, one being read and one being
  // written, and at least a few, so that the stages seldom wait for each
  // other.
  static std::size_t SlotsFor(std::size_t workers);

  // Takes all the slots' memory.
  SlotRing(std::size_t chunk_size, std::size_t workers);

  std::size_t read() const { return read_; }
  Slot& At(std::size_t sequence) { return *slots_[sequence % slots_.size()]; }
  Slot& Oldest() { return At(taken_); }
  bool OldestIsOldest(std::size_t sequence) const { return sequence == taken_; }

  // The input's end is known: no chunk is left to read.
  bool Ended() const { return end_ != kUnknown; }
  // Every chunk there is has been written.
  bool AllWritten() const { return taken_ == end_; }
  // The next chunk may be read into its slot.
  bool NextSlotFree() { return !Ended() && At(read_).state == Slot::State::kFree; }
  bool OldestDecided() { return Oldest().state == Slot::State::kDecided; }

  // Chunk `sequence` is read into its slot; `last`: the input ends with it.
  void MarkRead(std::size_t sequence, bool last);
  // The input has `end` chunks; `failed`, the slot whose read failed, waits
  // as decided with its failure.
  void EndAt(std::size_t end, Slot* failed);
  void MarkDecided(std::size_t sequence) { At(sequence).state = Slot::State::kDecided; }
  // The oldest chunk is written: its slot is free.
  void OldestWritten();
  // Whether chunks read but not written hold lines.
  bool LinesReadNotWritten() const;

 private:
  static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);

  std::vector<std::unique_ptr<Slot>> slots_;
  std::size_t read_ = 0;
  std::size_t taken_ = 0;
  std::size_t end_ = kUnknown;
};

}  // namespace tarnsift::filter
