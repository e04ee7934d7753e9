#include "filter/chunk_workers.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

#include "base/thread_start.h"
#include "filter/text_lines.h"

namespace tarnsift::filter {

namespace {

constexpr std::size_t kSlotsBeyondWorkers = 2;
constexpr std::size_t kMinSlots = 8;
// How long a waiting thread looks on before it sleeps: about one read of a
// chunk.
constexpr std::chrono::microseconds kLookOn{50};
// Looks between two readings of the clock.
constexpr int kLooksPerClockRead = 64;

// Tells the processor that this thread spins, so that it yields to its twin.
inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

Slot::Slot(std::size_t chunk_size) : buffer(chunk_size) {
  decision.output.Reset(buffer.capacity());
}

std::size_t ChunkWorkers::SlotsFor(std::size_t workers) {
  return std::max(workers + kSlotsBeyondWorkers, kMinSlots);
}

ChunkWorkers::ChunkWorkers(ChunkReader& input, const DumpKeepPatterns& patterns,
                           std::size_t chunk_size, std::size_t workers)
    : input_(input), patterns_(patterns) {
  for (std::size_t i = 0; i < SlotsFor(workers); ++i) {
    slots_.push_back(std::make_unique<Slot>(chunk_size));
  }
}

int ChunkWorkers::Start(int count, const WorkerStart& start_worker) {
  if (helper_scratch_ != nullptr && count == 1) look_on_ = kLookOn;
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
  return static_cast<int>(threads_.size());
}

void ChunkWorkers::HelpWhileWaiting(DecisionScratch& scratch) { helper_scratch_ = &scratch; }

ChunkWorkers::Next ChunkWorkers::NextDecided(std::chrono::milliseconds patience,
                                             const ChunkDecision*& decision) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  const bool helps = helper_scratch_ != nullptr;
  Slot* slot = nullptr;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto oldest_ready = [this] {
      return taken_ == end_ || Oldest().state == Slot::State::kDecided;
    };
    const auto oldest_ready_or_may_read = [&] { return oldest_ready() || (helps && MayRead()); };
    for (;;) {
      if (!Await(lock, decided_, oldest_ready_or_may_read, deadline)) return Next::kWaiting;
      if (oldest_ready()) break;
      if (ReadAndDecide(lock, *helper_scratch_, nullptr) == Step::kPaused) return Next::kWaiting;
    }
    if (taken_ == end_) return Next::kEnd;
    slot = &Oldest();
  }
  if (slot->error) std::rethrow_exception(std::exchange(slot->error, nullptr));
  decision = &slot->decision;
  return Next::kDecided;
}

void ChunkWorkers::ChunkWritten() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    Oldest().state = Slot::State::kFree;
    ++taken_;
    Changed();
    // A worker waits only for a chance to read.
    if (!MayRead()) return;
  }
  freed_.notify_one();
}

void ChunkWorkers::Stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
    Changed();
  }
  freed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

bool ChunkWorkers::LinesReadNotWritten() const {
  for (std::size_t s = taken_; s < read_; ++s) {
    const ChunkBytes& chunk = slots_[s % slots_.size()]->chunk;
    bool after_cr = chunk.after_cr;
    if (HoldsALine(chunk.begin, chunk.end, after_cr)) return true;
  }
  return false;
}

bool ChunkWorkers::MayRead() {
  return !quit_ && !input_done_ && !reading_ && At(read_).state == Slot::State::kFree;
}

void ChunkWorkers::Changed() {
  changes_.store(changes_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

template <typename Ready>
bool ChunkWorkers::Await(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                         const Ready& ready, std::chrono::steady_clock::time_point deadline) {
  if (ready()) return true;
  const auto look_until = std::min(deadline, std::chrono::steady_clock::now() + look_on_);
  while (look_on_.count() != 0) {
    const unsigned seen = changes_.load(std::memory_order_relaxed);
    lock.unlock();
    bool changed = false;
    while (!changed && std::chrono::steady_clock::now() < look_until) {
      for (int i = 0; i < kLooksPerClockRead && !changed; ++i) {
        SpinPause();
        changed = changes_.load(std::memory_order_acquire) != seen;
      }
    }
    lock.lock();
    if (ready()) return true;
    if (!changed) break;
  }
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    condition.wait(lock, ready);
    return true;
  }
  return condition.wait_until(lock, deadline, ready);
}

void ChunkWorkers::Serve(DecisionScratch& scratch) {
  const auto may_read_or_end = [this] { return quit_ || input_done_ || MayRead(); };
  for (;;) {
    // The workers queue here while one reads: only the first waits for a
    // free slot, and none that comes from its decision takes the turn before.
    std::unique_lock<std::mutex> queue(read_queue_);
    std::unique_lock<std::mutex> lock(mutex_);
    Await(lock, freed_, may_read_or_end, std::chrono::steady_clock::time_point::max());
    if (quit_ || input_done_) return;
    ReadAndDecide(lock, scratch, &queue);
  }
}

ChunkWorkers::Step ChunkWorkers::ReadAndDecide(std::unique_lock<std::mutex>& lock,
                                               DecisionScratch& scratch,
                                               std::unique_lock<std::mutex>* queue) {
  reading_ = true;
  const std::size_t sequence = read_;
  const bool worker = queue != nullptr;
  lock.unlock();
  ChunkFollower follower;
  std::optional<Decidable> decidable;
  for (;;) {
    decidable = ReadInto(sequence, follower);
    if (decidable || !worker) break;
    const std::lock_guard<std::mutex> quitting(mutex_);
    if (quit_) break;
  }
  lock.lock();
  reading_ = false;
  Changed();
  const bool may_read = MayRead();
  lock.unlock();
  if (queue != nullptr) queue->unlock();
  if (may_read) {
    freed_.notify_one();
    if (helper_scratch_ != nullptr) decided_.notify_one();
  }
  if (decidable && decidable->before) Decide(sequence - 1, follower, scratch);
  if (decidable && decidable->itself) Decide(sequence, ChunkFollower{}, scratch);
  lock.lock();
  return decidable ? Step::kDone : Step::kPaused;
}

std::optional<ChunkWorkers::Decidable> ChunkWorkers::ReadInto(std::size_t sequence,
                                                              ChunkFollower& follower) {
  Slot& slot = At(sequence);
  const bool first = sequence == 0;
  ChunkReader::Got got = ChunkReader::Got::kEnd;
  try {
    got = input_.Next(slot.buffer, slot.chunk);
  } catch (...) {
    // The failure is raised in this chunk's turn, after the chunk before
    // is written: that one is decided as if its follower were not yet
    // read, as on the main thread, so only a dump-matched last line of
    // it is lost.
    slot.chunk = ChunkBytes{};
    slot.error = std::current_exception();
    EndInput(sequence + 1, &slot);
    follower = ChunkFollower{ChunkFollower::Kind::kNotYetRead, ChunkBytes{}};
    return Decidable{!first, false};
  }
  // A file on disk waits for nothing a stop ends; a stop reaches the
  // workers through Stop().
  if (got == ChunkReader::Got::kPaused || got == ChunkReader::Got::kStopped) return std::nullopt;
  if (got == ChunkReader::Got::kEnd || got == ChunkReader::Got::kHeld) {
    EndInput(sequence, nullptr);
    // At a held end the lines after the chunk before are still to come.
    follower = got == ChunkReader::Got::kEnd
                   ? ChunkFollower{}
                   : ChunkFollower{ChunkFollower::Kind::kNotYetRead, ChunkBytes{}};
    return Decidable{!first, false};
  }
  const bool last = got == ChunkReader::Got::kLastChunk;
  follower = {ChunkFollower::Kind::kNextChunk, slot.chunk};
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    slot.state = Slot::State::kRead;
    read_ = sequence + 1;
    if (last) {
      input_done_ = true;
      end_ = read_;
    }
    Changed();
  }
  if (last) freed_.notify_all();  // the workers waiting for the read turn end
  return Decidable{!first, last};
}

void ChunkWorkers::EndInput(std::size_t end, Slot* failed) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    input_done_ = true;
    end_ = end;
    read_ = std::max(read_, end);
    if (failed != nullptr) failed->state = Slot::State::kDecided;
    Changed();
  }
  decided_.notify_one();
  freed_.notify_all();  // the workers waiting for the read turn end
}

void ChunkWorkers::Decide(std::size_t sequence, const ChunkFollower& follower,
                          DecisionScratch& scratch) {
  Slot& slot = At(sequence);
  try {
    DecideChunk(patterns_, slot.chunk, follower, 0, scratch, slot.decision);
  } catch (...) {
    slot.error = std::current_exception();
  }
  bool oldest = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    slot.state = Slot::State::kDecided;
    oldest = sequence == taken_;
    Changed();
  }
  // Only the oldest chunk lets the writer go on.
  if (oldest) decided_.notify_one();
}

}  // namespace tarnsift::filter
