// The read and decide stages for a file on disk, on worker threads, and the
// main thread's part in them. It knows the read turn and who waits for what;
// the slots and their counters are the ring's (filter/slot_ring.h), the lock
// and the wait the wait's (filter/chunk_wait.h), what a chunk holds and how
// it is decided the reader's and the decision's.
//
// One thread at a time holds the read turn: it reads the next chunk into
// its slot, gives the turn back, then decides that chunk while its bytes
// are still in its processor's cache, all but a dump-matched last line,
// whose look-ahead the next chunk holds: the main thread decides that line
// before it writes the next chunk. The turn is taken only when the next slot
// is free. The workers queue for it on a lock of their own, held through the
// read, so only the first waits for a free slot and none that comes from its
// decision takes the turn before; the main thread takes it only between
// writes, when the oldest chunk is not yet decided.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "filter/chunk_decision.h"
#include "filter/chunk_reader.h"
#include "filter/chunk_wait.h"
#include "filter/slot_ring.h"
#include "filter/worker_budget.h"

namespace tarnsift::filter {

// Starts one worker thread running its argument; throws std::system_error
// when it cannot.
using WorkerStart = std::function<std::thread(std::function<void()>)>;

// The workers take turns to read the next chunk and decide it; the main
// thread takes the decided chunks in input order, and may read and decide
// too while the oldest is not decided. No asynchronous signal reaches a
// worker.
class ChunkWorkers {
 public:
  // Takes all the slots' memory for `budget`; `patterns` and `input`
  // outlive the workers.
  ChunkWorkers(ChunkReader& input, const DumpKeepPatterns& patterns, std::size_t chunk_size,
               const WorkerBudget& budget);
  ChunkWorkers(const ChunkWorkers&) = delete;
  ChunkWorkers& operator=(const ChunkWorkers&) = delete;
  ~ChunkWorkers() { Stop(); }

  // Starts up to `count` workers, each with its scratch, through
  // `start_worker` (none: with every asynchronous signal blocked); the number
  // started. One that cannot get its thread or its memory takes no part.
  int Start(int count, const WorkerStart& start_worker);

  // The main thread's part, each step taking the lock once.
  enum class Oldest { kDecided, kNotYet, kEnd };
  // The oldest chunk not yet written: decided (its bytes in `chunk`, its
  // decision in `decision`; a failure met reading or deciding it is raised
  // here), not yet, or none left.
  Oldest TakeOldest(ChunkBytes& chunk, const ChunkDecision*& decision);
  // The chunk TakeOldest handed out is written: its slot may be read into,
  // or with `keep`, once ReleaseKept says its undecided last line is.
  void OldestWritten(bool keep);
  void ReleaseKept();
  enum class Step { kDone, kPaused, kBusy };
  // Reads the next chunk and decides what that lets be decided, with
  // `scratch`: kBusy when the read turn or the next slot is not free;
  // kPaused when the read paused in a zero fill, the turn given back and the
  // bytes kept for whoever reads on.
  Step ReadAndDecide(DecisionScratch& scratch);
  // Waits until the oldest chunk is decided or none is left and, with
  // `or_read_turn`, until the main thread may read; false when `patience`
  // ran out first.
  bool Await(std::chrono::milliseconds patience, bool or_read_turn);

  // Ends the workers once they finish the chunk they hold; a read of a
  // long zero fill is given up between its reads.
  void Stop();
  // After Stop: whether chunks read but not taken hold lines.
  bool LinesReadNotWritten() const { return ring_.LinesReadNotWritten(); }

 private:
  // What a turn read: a chunk to decide, nothing (the input's end or a
  // failed read), or nothing yet (the read paused).
  enum class Read { kChunk, kNothing, kPaused };
  struct Turn {
    std::size_t sequence = 0;
    Read read = Read::kNothing;
    ChunkFollower follower;  // of the chunk read: its end, or not yet read
  };
  enum class ZeroFill { kReadOn, kPause };

  // Under the lock: whether the read turn and a slot for `reader` are free.
  bool MayRead(SlotReader reader) const {
    return !quit_ && !reading_ && ring_.NextSlotFree(reader);
  }
  bool OldestReady() { return ring_.AllWritten() || ring_.OldestDecided(); }

  // A worker's loop: read the next chunk, decide the one before it.
  void Serve(DecisionScratch& scratch);
  // With `lock` held and MayRead: takes the read turn, reads the next
  // chunk, and gives the turn back; `lock` is let go on return. A zero fill
  // is read on until the workers quit, or paused in at its first read.
  Turn ReadTurn(std::unique_lock<std::mutex>& lock, SlotReader reader, ZeroFill zero_fill);
  // Reads chunk `sequence` and gives in `follower` what follows it.
  Read ReadInto(std::size_t sequence, ChunkFollower& follower);
  // The input has `end` chunks: no more is read; `failed`, the slot whose
  // read failed, waits as decided with its failure.
  void EndInput(std::size_t end, Slot* failed);
  // Decides chunk `sequence`, then hands it to the main thread; with
  // `overwrite_room`, its output room is written over first. True when its
  // output came in many pieces.
  bool Decide(std::size_t sequence, const ChunkFollower& follower, DecisionScratch& scratch,
              bool overwrite_room);

  ChunkReader& input_;
  const DumpKeepPatterns& patterns_;
  // Beside more workers the pass over a worker's output room delays each
  // chunk more than it saves.
  const bool overwrite_rooms_;
  ChunkWait wait_;
  SlotRing ring_;                    // under wait_'s lock
  std::mutex read_queue_;            // the workers queue here for the read turn
  std::condition_variable decided_;  // the main thread waits here
  std::condition_variable freed_;    // a worker waits here for the read turn
  // Under wait_'s lock too:
  bool reading_ = false;           // a thread holds the read turn
  bool main_awaits_turn_ = false;  // the main thread waits to read as well
  bool quit_ = false;
  std::vector<std::unique_ptr<DecisionScratch>> scratch_;
  std::vector<std::thread> threads_;
};

}  // namespace tarnsift::filter
