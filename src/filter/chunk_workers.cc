#include "filter/chunk_workers.h"

#include <new>
#include <system_error>
#include <utility>

#include "base/thread_start.h"

namespace tarnsift::filter {

namespace {

// A decision whose output came in this many pieces or more copied most of
// its lines a few at a time.
constexpr std::size_t kManyPieces = 64;

}  // namespace

ChunkWorkers::ChunkWorkers(ChunkReader& input, const DumpKeepPatterns& patterns,
                           std::size_t chunk_size, const WorkerBudget& budget)
    : input_(input),
      patterns_(patterns),
      overwrite_rooms_(budget.OneWorkerAndTheMainThread()),
      ring_(chunk_size, static_cast<std::size_t>(budget.workers), budget.main_thread_helps) {}

int ChunkWorkers::Start(int count, const WorkerStart& start_worker) {
  for (int i = 0; i < count; ++i) {
    try {
      scratch_.push_back(std::make_unique<DecisionScratch>());
      DecisionScratch& scratch = *scratch_.back();
      const auto serve = [this, &scratch] { Serve(scratch); };
      threads_.push_back(start_worker ? start_worker(serve) : StartThreadWithoutSignals(serve));
    } catch (const std::system_error&) {
      break;
    } catch (const std::bad_alloc&) {
      break;
    }
  }
  const auto started = static_cast<int>(threads_.size());
  {
    // The main thread waits beside them.
    const std::lock_guard<std::mutex> lock(wait_.mutex());
    wait_.SharedBy(started + 1);
  }
  return started;
}

ChunkWorkers::Oldest ChunkWorkers::TakeOldest(ChunkBytes& chunk, const ChunkDecision*& decision) {
  Slot* slot = nullptr;
  {
    const std::lock_guard<std::mutex> lock(wait_.mutex());
    if (ring_.AllWritten()) return Oldest::kEnd;
    if (!ring_.OldestDecided()) return Oldest::kNotYet;
    slot = &ring_.Oldest();
  }
  if (slot->error) std::rethrow_exception(std::exchange(slot->error, nullptr));
  chunk = slot->chunk;
  decision = &slot->decision;
  return Oldest::kDecided;
}

void ChunkWorkers::OldestWritten(bool keep) {
  {
    const std::lock_guard<std::mutex> lock(wait_.mutex());
    ring_.OldestWritten(keep);
    wait_.Changed();
    // A worker waits only for a chance to read.
    if (!MayRead(SlotReader::kWorker)) return;
  }
  freed_.notify_one();
}

void ChunkWorkers::ReleaseKept() {
  {
    const std::lock_guard<std::mutex> lock(wait_.mutex());
    ring_.ReleaseKept();
    wait_.Changed();
    if (!MayRead(SlotReader::kWorker)) return;
  }
  freed_.notify_one();
}

ChunkWorkers::Step ChunkWorkers::ReadAndDecide(DecisionScratch& scratch) {
  std::unique_lock<std::mutex> lock(wait_.mutex());
  if (!MayRead(SlotReader::kMain)) return Step::kBusy;
  const Turn turn = ReadTurn(lock, SlotReader::kMain, ZeroFill::kPause);
  if (turn.read == Read::kPaused) return Step::kPaused;
  // The main thread's own slots are still in its cache.
  if (turn.read == Read::kChunk) Decide(turn.sequence, turn.follower, scratch, false);
  return Step::kDone;
}

bool ChunkWorkers::Await(std::chrono::milliseconds patience, bool or_read_turn) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::unique_lock<std::mutex> lock(wait_.mutex());
  main_awaits_turn_ = or_read_turn;
  const bool ready = wait_.Await(
      lock, decided_, [&] { return OldestReady() || (or_read_turn && MayRead(SlotReader::kMain)); },
      deadline);
  main_awaits_turn_ = false;
  return ready;
}

void ChunkWorkers::Stop() {
  {
    const std::lock_guard<std::mutex> lock(wait_.mutex());
    quit_ = true;
    wait_.Changed();
  }
  freed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void ChunkWorkers::Serve(DecisionScratch& scratch) {
  const auto may_read_or_end = [this] {
    return quit_ || ring_.Ended() || MayRead(SlotReader::kWorker);
  };
  // A worker's output room was read last by the main thread's write; where
  // the chunk before came out in many pieces, the next is expected to as well.
  bool overwrite_room = false;
  for (;;) {
    std::unique_lock<std::mutex> queue(read_queue_);
    std::unique_lock<std::mutex> lock(wait_.mutex());
    wait_.Await(lock, freed_, may_read_or_end, std::chrono::steady_clock::time_point::max());
    if (quit_ || ring_.Ended()) return;
    const Turn turn = ReadTurn(lock, SlotReader::kWorker, ZeroFill::kReadOn);
    queue.unlock();
    if (turn.read == Read::kChunk) {
      overwrite_room =
          Decide(turn.sequence, turn.follower, scratch, overwrite_room) && overwrite_rooms_;
    }
  }
}

ChunkWorkers::Turn ChunkWorkers::ReadTurn(std::unique_lock<std::mutex>& lock, SlotReader reader,
                                          ZeroFill zero_fill) {
  reading_ = true;
  Turn turn;
  turn.sequence = ring_.read();
  ring_.TakeNextSlot(reader);
  lock.unlock();
  for (;;) {
    turn.read = ReadInto(turn.sequence, turn.follower);
    if (turn.read != Read::kPaused || zero_fill == ZeroFill::kPause) break;
    const std::lock_guard<std::mutex> quitting(wait_.mutex());
    if (quit_) break;
  }
  lock.lock();
  reading_ = false;
  wait_.Changed();
  const bool may_read = MayRead(SlotReader::kWorker);
  const bool main_may_read = main_awaits_turn_ && MayRead(SlotReader::kMain);
  lock.unlock();
  if (may_read) freed_.notify_one();
  if (main_may_read) decided_.notify_one();
  return turn;
}

ChunkWorkers::Read ChunkWorkers::ReadInto(std::size_t sequence, ChunkFollower& follower) {
  Slot& slot = ring_.At(sequence);
  ChunkReader::Got got = ChunkReader::Got::kEnd;
  try {
    got = input_.Next(slot.buffer, slot.chunk);
  } catch (...) {
    // The failure is raised in this chunk's turn, after the chunk before is
    // written: a dump-matched last line of that one, left undecided, is
    // lost, as on the main thread.
    slot.chunk = ChunkBytes{};
    slot.error = std::current_exception();
    EndInput(sequence + 1, &slot);
    return Read::kNothing;
  }
  // A file on disk waits for nothing a stop ends; a stop reaches the
  // workers through Stop().
  if (got == ChunkReader::Got::kPaused || got == ChunkReader::Got::kStopped) return Read::kPaused;
  if (got == ChunkReader::Got::kEnd || got == ChunkReader::Got::kHeld) {
    EndInput(sequence, nullptr);
    return Read::kNothing;
  }
  const bool last = got == ChunkReader::Got::kLastChunk;
  follower = last ? ChunkFollower{} : ChunkFollower{ChunkFollower::Kind::kNotYetRead, ChunkBytes{}};
  {
    const std::lock_guard<std::mutex> lock(wait_.mutex());
    ring_.MarkRead(sequence, last);
    wait_.Changed();
  }
  if (last) freed_.notify_all();  // the workers waiting for the read turn end
  return Read::kChunk;
}

void ChunkWorkers::EndInput(std::size_t end, Slot* failed) {
  {
    const std::lock_guard<std::mutex> lock(wait_.mutex());
    ring_.EndAt(end, failed);
    wait_.Changed();
  }
  decided_.notify_one();
  freed_.notify_all();  // the workers waiting for the read turn end
}

bool ChunkWorkers::Decide(std::size_t sequence, const ChunkFollower& follower,
                          DecisionScratch& scratch, bool overwrite_room) {
  Slot& slot = ring_.At(sequence);
  if (overwrite_room) {
    slot.decision.output.OverwriteRoom(static_cast<std::size_t>(slot.chunk.end - slot.chunk.begin));
  }
  try {
    DecideChunk(patterns_, slot.chunk, follower, 0, scratch, slot.decision);
  } catch (...) {
    slot.error = std::current_exception();
  }
  // Once marked decided, the decision is the main thread's.
  const bool many_pieces = slot.decision.output.stretches().size() >= kManyPieces;
  bool oldest = false;
  {
    const std::lock_guard<std::mutex> lock(wait_.mutex());
    ring_.MarkDecided(sequence);
    oldest = ring_.OldestIsOldest(sequence);
    wait_.Changed();
  }
  // Only the oldest chunk lets the writer go on.
  if (oldest) decided_.notify_one();
  return many_pieces;
}

}  // namespace tarnsift::filter
