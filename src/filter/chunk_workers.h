// The hand-over of chunks between the reading and deciding workers and the
// calling thread, which writes. It knows the slots, the lock and the
// conditions; what a chunk holds and how it is decided are the reader's and
// the decision's.
//
// Slots are used in turn: chunk number `s` of the input goes through slot
// `s % slots`. A slot is free (its chunk written, or never used), read (a
// worker has read its chunk and will decide it once the next chunk, which
// holds its look-ahead, is read) or decided (its decision, or the failure met
// reading or deciding it, waits for the calling thread). Three sequence
// counters, counted in chunks from the start of the input, say where the
// stages are: `read_`, the chunks read so far, the next to read; `taken_`, the
// chunks decided, handed out and written, so the oldest slot in flight is
// `taken_`'s; and `end_`, once the input's end or a failed read is met, the
// number of chunks there are (the failed one among them). A worker reads
// into `read_`'s slot only when it is free, so a slot is never read into
// before the calling thread has written it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "filter/chunk_decision.h"
#include "filter/chunk_reader.h"

namespace tarnsift::filter {

// Starts one worker thread running its argument; throws std::system_error
// when it cannot.
using WorkerStart = std::function<std::thread(std::function<void()>)>;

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

// The read and decide stages for a file on disk, on worker threads: a worker
// takes the read turn, reads the next chunk, then decides the chunk before
// it, whose look-ahead that chunk holds. The calling thread takes the
// decided chunks in input order. No asynchronous signal reaches a worker.
class ChunkWorkers {
 public:
  // The slots for `workers` workers: one each, one being read and one being
  // written, and at least a few, so that the stages seldom wait for each
  // other.
  static std::size_t SlotsFor(std::size_t workers);

  // Takes all the slots' memory; `patterns` and `input` outlive the workers.
  ChunkWorkers(ChunkReader& input, const DumpKeepPatterns& patterns, std::size_t chunk_size,
               std::size_t workers);
  ChunkWorkers(const ChunkWorkers&) = delete;
  ChunkWorkers& operator=(const ChunkWorkers&) = delete;
  ~ChunkWorkers() { Stop(); }

  // Starts up to `count` workers, each with its scratch, through
  // `start_worker` (none: with every asynchronous signal blocked); the number
  // started. One that cannot get its thread or its memory takes no part.
  int Start(int count, const WorkerStart& start_worker);

  enum class Next { kDecided, kEnd, kWaiting };
  // The next chunk in input order once decided (kDecided, in `decision`),
  // kEnd after the last, or kWaiting when `patience` ran out first; a
  // failure met reading or deciding the chunk is raised here.
  Next NextDecided(std::chrono::milliseconds patience, const ChunkDecision*& decision);
  // The chunk NextDecided handed out is written: its slot may be read into.
  void ChunkWritten();
  // Ends the workers once they finish the chunk they hold; a read of a
  // long zero fill is given up.
  void Stop();
  // After Stop: whether chunks read but not taken hold lines.
  bool LinesReadNotWritten() const;

 private:
  Slot& At(std::size_t sequence) { return *slots_[sequence % slots_.size()]; }
  Slot& Oldest() { return At(taken_); }

  // A worker's loop: read the next chunk, decide the one before it.
  void Serve(DecisionScratch& scratch);
  // Reads chunk `sequence` and gives in `follower` what follows the chunk
  // before it; false when there is no chunk before to decide.
  bool ReadInto(std::size_t sequence, ChunkFollower& follower, bool& last);
  // The input has `end` chunks: no more is read; `failed`, the slot whose
  // read failed, waits as decided with its failure.
  void EndInput(std::size_t end, Slot* failed);
  // Decides chunk `sequence`, then hands it to the calling thread.
  void Decide(std::size_t sequence, const ChunkFollower& follower, DecisionScratch& scratch);

  ChunkReader& input_;
  const DumpKeepPatterns& patterns_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::mutex read_turn_;             // held while a worker reads
  std::mutex mutex_;                 // guards what follows, and the slots' states
  std::condition_variable decided_;  // the calling thread waits here
  std::condition_variable freed_;    // a worker waits here for a slot to read into
  std::size_t read_ = 0;             // chunks read
  std::size_t taken_ = 0;            // chunks handed out decided and written
  // Chunks in all, once known.
  std::size_t end_ = static_cast<std::size_t>(-1);
  bool input_done_ = false;
  bool quit_ = false;
  std::atomic<bool> quit_for_read_{false};  // quit_, for a read to look at between its reads
  std::vector<std::unique_ptr<DecisionScratch>> scratch_;
  std::vector<std::thread> threads_;
};

}  // namespace tarnsift::filter
