// The hand-over of chunks between the reading and deciding workers and the
// main thread, which writes. It knows the slots, the lock and the
// conditions; what a chunk holds and how it is decided are the reader's and
// the decision's.
//
// Slots are used in turn: chunk number `s` of the input goes through slot
// `s % slots`. A slot is free (its chunk written, or never used), read (a
// worker has read its chunk and will decide it once the next chunk, which
// holds its look-ahead, is read) or decided (its decision, or the failure met
// reading or deciding it, waits for the main thread). One thread at a
// time holds the read turn: a worker, or the main thread when it helps
// and has nothing to write. Three sequence counters, counted in chunks from
// the start of the input, say where the stages are: `read_`, the chunks read so far, the next to
// read; `taken_`, the chunks decided, handed out and written, so the oldest slot in flight is
// `taken_`'s; and `end_`, once the input's end or a failed read is met, the
// number of chunks there are (the failed one among them). The read turn is
// taken only when `read_`'s slot is free, so a slot is never read into
// before the main thread has written it.
//
// When the main thread helps one worker, a thread that waits looks on for
// a short while before it sleeps: most waits then last one read or one
// decision on the other processor, and waking a sleeping thread costs more
// than that. Many workers looking on fight for the lock at every change, so
// with more every wait sleeps at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
// it, whose look-ahead that chunk holds. The main thread takes the
// decided chunks in input order, and may do a worker's part while the next
// to take is not yet decided. No asynchronous signal reaches a worker.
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

  // Before Start: NextDecided reads and decides chunks on the main thread,
  // with `scratch`, while the next chunk to take is not decided and the read
  // turn is free.
  void HelpWhileWaiting(DecisionScratch& scratch);

  enum class Next { kDecided, kEnd, kWaiting };
  // The next chunk in input order once decided (kDecided, in `decision`),
  // kEnd after the last, or kWaiting when `patience` ran out first or a read
  // of the main thread's own paused (a zero fill: the caller may look up
  // before it reads on); a failure met reading or deciding the chunk is
  // raised here.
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

  // Under the lock: whether the read turn and the next slot are free.
  bool MayRead();
  // Under the lock, after every change that a waiter may wait for.
  void Changed();
  // Waits on `condition` until `ready` (true), or until `deadline` (false):
  // first looking on for changes without sleeping, then asleep.
  template <typename Ready>
  bool Await(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
             const Ready& ready, std::chrono::steady_clock::time_point deadline);

  // A worker's loop: read the next chunk, decide the one before it.
  void Serve(DecisionScratch& scratch);
  enum class Step { kDone, kPaused };
  // With `lock` held and MayRead: takes the read turn, reads the next
  // chunk, gives the turn back (and lets the next worker out of `queue`,
  // when set) and decides what may now be decided; `lock` is held again after.
  // A worker reads a zero fill on until the workers quit; the main thread
  // gives the turn back between its reads (kPaused), the bytes kept for
  // whoever reads on.
  Step ReadAndDecide(std::unique_lock<std::mutex>& lock, DecisionScratch& scratch,
                     std::unique_lock<std::mutex>* queue);
  // What a read leaves to decide: the chunk before it, the chunk itself
  // (the last of the input), both, or nothing.
  struct Decidable {
    bool before = false;
    bool itself = false;
  };
  // Reads chunk `sequence` and gives in `follower` what follows the chunk
  // before it; nothing when the read paused.
  std::optional<Decidable> ReadInto(std::size_t sequence, ChunkFollower& follower);
  // The input has `end` chunks: no more is read; `failed`, the slot whose
  // read failed, waits as decided with its failure.
  void EndInput(std::size_t end, Slot* failed);
  // Decides chunk `sequence`, then hands it to the main thread.
  void Decide(std::size_t sequence, const ChunkFollower& follower, DecisionScratch& scratch);

  ChunkReader& input_;
  const DumpKeepPatterns& patterns_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::mutex read_queue_;            // the workers queue here for the read turn
  std::mutex mutex_;                 // guards what follows, and the slots' states
  std::condition_variable decided_;  // the main thread waits here
  std::condition_variable freed_;    // a worker waits here for the read turn
  std::size_t read_ = 0;             // chunks read
  std::size_t taken_ = 0;            // chunks handed out decided and written
  // Chunks in all, once known.
  std::size_t end_ = static_cast<std::size_t>(-1);
  bool reading_ = false;  // a thread holds the read turn
  bool input_done_ = false;
  bool quit_ = false;
  std::atomic<unsigned> changes_{0};  // counts Changed(), for a waiter looking on
  // The main thread's part, once HelpWhileWaiting is called.
  DecisionScratch* helper_scratch_ = nullptr;
  // How long a thread that waits looks on before it sleeps: only for the
  // main thread helping one worker, each with a processor of its own.
  std::chrono::microseconds look_on_{0};
  std::vector<std::unique_ptr<DecisionScratch>> scratch_;
  std::vector<std::thread> threads_;
};

}  // namespace tarnsift::filter
