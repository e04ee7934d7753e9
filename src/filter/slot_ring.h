// The slots that chunks go through on their way from the reader to the
// output, and the three sequence counters that say where the stages are. It
// holds no lock: every call is made under the lock of the workers' wait
// (filter/chunk_wait.h).
//
// Each chunk of the input goes through a free slot of the thread that reads
// it, the main thread's or the workers'. A slot is free (its chunk written,
// or never used), read (its chunk read, being decided by its reader) or
// decided (its decision, or the failure met reading or deciding it, waits to
// be written). A chunk written whose dump-matched last line was left
// undecided keeps its slot until the main thread decides that line on the
// next chunk (`kept`). The counters, in chunks from the start of the input:
// `read`, the chunks read so far, the next to read; `taken`, the chunks
// decided and written, so the oldest slot in flight is `taken`'s; and the
// end, once the input's end or a failed read is met, the number of chunks
// there are (the failed one among them).
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <vector>

#include "filter/chunk_decision.h"
#include "filter/chunk_reader.h"

namespace tarnsift::filter {

// Which thread reads into a slot: a thread's own slots, most recently freed
// first, are still in its processor's cache from its last chunk, as the
// main thread alone reuses its one buffer.
enum class SlotReader { kMain, kWorker };

// One chunk on its way through the workers.
struct Slot {
  // The decision's room is taken here too, so that no worker needs memory.
  Slot(std::size_t chunk_size, SlotReader read_by);
  ChunkBuffer buffer;
  ChunkBytes chunk;
  ChunkDecision decision;
  std::exception_ptr error;  // raised when the chunk's turn to be written comes
  enum class State { kFree, kRead, kDecided } state = State::kFree;
  SlotReader reader;
};

class SlotRing {
 public:
  // The slots for `workers` workers, and for the main thread when it reads
  // too: the workers' one each, one being read and one being written, and
  // at least a few, so that the stages seldom wait for each other; the main
  // thread's one being read, one waiting to be written and one keeping a
  // last line.
  static std::size_t SlotsFor(std::size_t workers, bool main_reads);

  // Takes all the slots' memory.
  SlotRing(std::size_t chunk_size, std::size_t workers, bool main_reads);

  std::size_t read() const { return read_; }
  Slot& At(std::size_t sequence) { return *in_flight_[sequence % in_flight_.size()]; }
  Slot& Oldest() { return At(taken_); }
  bool OldestIsOldest(std::size_t sequence) const { return sequence == taken_; }

  // The input's end is known: no chunk is left to read.
  bool Ended() const { return end_ != kUnknown; }
  // Every chunk there is has been written.
  bool AllWritten() const { return taken_ == end_; }
  // The next chunk may be read by `reader`: into one of its free slots, or
  // into the slot of a read that paused, whoever began it.
  bool NextSlotFree(SlotReader reader) const {
    return !Ended() && (next_ != nullptr || !free_[Index(reader)].empty());
  }
  bool OldestDecided() { return taken_ < read_ && Oldest().state == Slot::State::kDecided; }

  // With NextSlotFree: the slot of the next chunk, `reader`'s most recently
  // freed unless a paused read left one.
  void TakeNextSlot(SlotReader reader);
  // Chunk `sequence` is read into its slot; `last`: the input ends with it.
  void MarkRead(std::size_t sequence, bool last);
  // The input has `end` chunks; `failed`, the slot whose read failed, waits
  // as decided with its failure.
  void EndAt(std::size_t end, Slot* failed);
  void MarkDecided(std::size_t sequence) { At(sequence).state = Slot::State::kDecided; }
  // The oldest chunk is written: its slot is free, or with `keep` stays
  // taken until ReleaseKept, its last line still to be decided.
  void OldestWritten(bool keep);
  void ReleaseKept();
  // Whether chunks read but not written hold lines.
  bool LinesReadNotWritten() const;

 private:
  static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);

  static std::size_t Index(SlotReader reader) { return reader == SlotReader::kMain ? 0 : 1; }
  void Free(Slot& slot);

  std::vector<std::unique_ptr<Slot>> slots_;
  // The slots of the chunks from the one kept (or the oldest) to the next
  // to read, by sequence: there are never more of those than slots.
  std::vector<Slot*> in_flight_;
  std::vector<Slot*> free_[2];  // each reader's, the most recently freed last
  Slot* next_ = nullptr;        // taken for the next chunk, not yet read into
  std::size_t read_ = 0;
  std::size_t taken_ = 0;
  std::size_t end_ = kUnknown;
  Slot* kept_ = nullptr;
};

}  // namespace tarnsift::filter
