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

ChunkWorkers::Next ChunkWorkers::NextDecided(std::chrono::milliseconds patience,
                                             const ChunkDecision*& decision) {
  Slot* slot = nullptr;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool ready = decided_.wait_for(lock, patience, [this] {
      return taken_ == end_ || Oldest().state == Slot::State::kDecided;
    });
    if (!ready) return Next::kWaiting;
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
  }
  freed_.notify_one();
}

void ChunkWorkers::Stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  quit_for_read_.store(true, std::memory_order_relaxed);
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

void ChunkWorkers::Serve(DecisionScratch& scratch) {
  for (;;) {
    std::size_t before = 0;
    ChunkFollower follower;
    bool last = false;
    {
      const std::lock_guard<std::mutex> turn(read_turn_);
      std::size_t sequence = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        freed_.wait(
            lock, [this] { return quit_ || input_done_ || At(read_).state == Slot::State::kFree; });
        if (quit_ || input_done_) return;
        sequence = read_;
      }
      if (!ReadInto(sequence, follower, last)) return;
      before = sequence;  // the chunk before this one, now decidable
    }
    if (before != 0) Decide(before - 1, follower, scratch);
    if (last) Decide(before, ChunkFollower{}, scratch);
  }
}

bool ChunkWorkers::ReadInto(std::size_t sequence, ChunkFollower& follower, bool& last) {
  Slot& slot = At(sequence);
  ChunkReader::Got got = ChunkReader::Got::kEnd;
  try {
    got = input_.Next(slot.buffer, slot.chunk,
                      [this] { return quit_for_read_.load(std::memory_order_relaxed); });
  } catch (...) {
    // The failure is raised in this chunk's turn, after the chunk before
    // is written: that one is decided as if its follower were not yet
    // read, as on the main thread, so only a dump-matched last line of
    // it is lost.
    slot.chunk = ChunkBytes{};
    slot.error = std::current_exception();
    EndInput(sequence + 1, &slot);
    follower = ChunkFollower{ChunkFollower::Kind::kNotYetRead, ChunkBytes{}};
    last = false;
    return sequence != 0;
  }
  if (got == ChunkReader::Got::kStopped) return false;
  if (got == ChunkReader::Got::kEnd) {
    if (sequence == 0) {
      EndInput(0, nullptr);
      return false;
    }
    EndInput(sequence, nullptr);
    follower = ChunkFollower{};
    return true;
  }
  last = got == ChunkReader::Got::kLastChunk;
  follower = {ChunkFollower::Kind::kNextChunk, slot.chunk};
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    slot.state = Slot::State::kRead;
    read_ = sequence + 1;
    if (!last) return true;
    input_done_ = true;
    end_ = read_;
  }
  freed_.notify_all();  // the workers waiting for the read turn end
  return true;
}

void ChunkWorkers::EndInput(std::size_t end, Slot* failed) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    input_done_ = true;
    end_ = end;
    read_ = std::max(read_, end);
    if (failed != nullptr) failed->state = Slot::State::kDecided;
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
  }
  // Only the oldest chunk lets the writer go on.
  if (oldest) decided_.notify_one();
}

}  // namespace tarnsift::filter
