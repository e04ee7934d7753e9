#include "filter/line_filter.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "base/thread_start.h"
#include "filter/chunk_decision.h"
#include "filter/chunk_reader.h"
#include "filter/filter_pipeline.h"
#include "filter/output_file.h"

namespace tarnsift::filter {

namespace {

// The part of the input the searches are tuned to.
constexpr std::size_t kSampleSize = 1 << 16;

// True when `chunk` holds at least one line.
bool HoldsALine(const ChunkBytes& chunk) {
  bool skip_lf = chunk.after_cr;
  for (const char* p = chunk.begin; p != chunk.end; ++p) {
    if (*p == '\0') continue;
    if (skip_lf && *p == '\n') {
      skip_lf = false;
      continue;
    }
    return true;
  }
  return false;
}

// One chunk on its way through the pipeline of a file on disk.
struct Slot {
  explicit Slot(std::size_t chunk_size) : buffer(chunk_size) {}
  ChunkBuffer buffer;
  ChunkBytes chunk;
  bool last = false;
  ChunkFollower follower;
  ChunkDecision decision;
  std::exception_ptr error;
  bool done = false;  // guarded by the workers' mutex
};

// Threads that decide posted chunks in the order posted; each holds its own
// scratch lines. No asynchronous signal reaches them.
class DecideWorkers {
 public:
  explicit DecideWorkers(const DumpKeepPatterns& patterns) : patterns_(patterns) {}
  DecideWorkers(const DecideWorkers&) = delete;
  DecideWorkers& operator=(const DecideWorkers&) = delete;
  ~DecideWorkers() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    posted_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  // Starts up to `count` workers; the number started.
  int Start(int count, const PipelineSettings& settings) {
    for (int i = 0; i < count; ++i) {
      try {
        threads_.push_back(settings.start_worker ? settings.start_worker([this] { Serve(); })
                                                 : StartThreadWithoutSignals([this] { Serve(); }));
      } catch (const std::system_error&) {
        break;
      }
    }
    return static_cast<int>(threads_.size());
  }

  void Post(Slot& slot) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      slot.done = false;
      queue_.push_back(&slot);
    }
    posted_.notify_one();
  }

  // Until `slot` is decided; a failure of its decision is raised here.
  void Wait(Slot& slot) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      decided_.wait(lock, [&slot] { return slot.done; });
    }
    if (slot.error) std::rethrow_exception(std::exchange(slot.error, nullptr));
  }

 private:
  void Serve() {
    const auto scratch = std::make_unique<DecisionScratch>();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      posted_.wait(lock, [this] { return quit_ || !queue_.empty(); });
      if (quit_) return;
      Slot& slot = *queue_.front();
      queue_.pop_front();
      lock.unlock();
      try {
        DecideChunk(patterns_, slot.chunk, slot.follower, 0, *scratch, slot.decision);
      } catch (...) {
        slot.error = std::current_exception();
      }
      lock.lock();
      slot.done = true;
      decided_.notify_all();
    }
  }

  const DumpKeepPatterns& patterns_;
  std::mutex mutex_;
  std::condition_variable posted_;
  std::condition_variable decided_;
  std::deque<Slot*> queue_;
  bool quit_ = false;
  std::vector<std::thread> threads_;
};

// The whole filter: the input read in chunks of whole lines, each chunk
// decided, the decisions written in input order.
class Pipeline {
 public:
  Pipeline(const FilterJob& job, const FilterHooks& hooks, const PipelineSettings& settings)
      : job_(job), hooks_(hooks), settings_(settings) {}

  FilterResult Run() {
    ChunkReader input(job_.input_path, FailureKind::kFileNotFound, settings_.chunk_size,
                      hooks_.stop_signal);
    if (!input.opened()) return Stopped();
    OutputFile output(job_.output_path, input.descriptor(), hooks_.stop_signal);
    if (!output.opened()) return Stopped();
    input_ = &input;
    output_ = &output;
    ChunkBuffer buffer(settings_.chunk_size);
    if (DecideFirstLine(buffer)) {
      const bool on_workers = !input.may_wait() && settings_.workers > 0;
      if (!on_workers || !RunOnWorkers()) RunOnMainThread(buffer);
    }
    input.Close();
    output.Close();
    return result_;
  }

 private:
  FilterResult Stopped() {
    result_.end = FilterEnd::kStopped;
    return result_;
  }

  bool CheckWanted() const {
    return hooks_.check_wanted != nullptr && hooks_.check_wanted->load(std::memory_order_relaxed);
  }
  bool Check() { return hooks_.check && hooks_.check(result_.counters); }
  // Checks, and on a stop records whether it cut off any line.
  bool CheckStops(bool lines_left) {
    if (!Check()) return false;
    if (lines_left || !input_->NothingLeft()) result_.end = FilterEnd::kStopped;
    return true;
  }
  std::function<bool()> GiveUpWaiting() {
    return [this] { return CheckWanted() && Check(); };
  }

  void Decide(const ChunkBytes& chunk, const ChunkFollower& follower, std::size_t line_limit,
              ChunkDecision& decision) {
    if (!patterns_) {
      const auto size = std::min<std::size_t>(kSampleSize, chunk.end - chunk.begin);
      patterns_.emplace(job_.dump_patterns, job_.keep_patterns,
                        std::string_view(chunk.begin, size));
    }
    DecideChunk(*patterns_, chunk, follower, line_limit, scratch_, decision);
  }

  // The decided lines go out; a line past the length limit fails after them.
  void Write(const ChunkDecision& decision) {
    output_->Write(decision.output);
    result_.counters.read_counter += decision.lines_read;
    result_.counters.write_counter += decision.lines_written;
    if (decision.too_long) throw Failure(FailureKind::kIllegalFunctionCall, job_.input_path);
  }

  static ChunkFollower FollowerOf(bool last) {
    ChunkFollower follower;
    follower.kind = last ? ChunkFollower::Kind::kEndOfInput : ChunkFollower::Kind::kNotYetRead;
    return follower;
  }

  // The first line is decided alone, so that the check sees it before any
  // other line is; false when the run ends with it.
  bool DecideFirstLine(ChunkBuffer& buffer) {
    for (;;) {
      ChunkBytes chunk;
      bool last = false;
      const ChunkReader::Got got = input_->Next(buffer, chunk, last, GiveUpWaiting());
      if (got == ChunkReader::Got::kStopped) result_.end = FilterEnd::kStopped;
      if (got != ChunkReader::Got::kChunk) return false;
      Decide(chunk, FollowerOf(last), 1, decision_);
      Write(decision_);
      const bool decided = decision_.lines_read != 0;
      input_->PutBack(decision_.undecided, !decided);
      if (decided) return !CheckStops(false);
      if (last) return false;
    }
  }

  // A pipe, a terminal or a character device: a chunk is what has arrived,
  // decided at once; a dump-matched last line waits for its look-ahead.
  void RunOnMainThread(ChunkBuffer& buffer) {
    for (;;) {
      ChunkBytes chunk;
      bool last = false;
      const ChunkReader::Got got = input_->Next(buffer, chunk, last, GiveUpWaiting());
      if (got == ChunkReader::Got::kStopped) result_.end = FilterEnd::kStopped;
      if (got != ChunkReader::Got::kChunk) return;
      Decide(chunk, FollowerOf(last), 0, decision_);
      Write(decision_);
      if (last) return;
      input_->PutBack(decision_.undecided, true);
      if (decision_.lines_read != 0 && CheckWanted() && CheckStops(false)) return;
    }
  }

  // A file on disk: chunks read ahead and decided on the workers, each once
  // the chunk after it is read; written in order. False when no worker could
  // be started, before anything was read.
  bool RunOnWorkers() {
    std::vector<std::unique_ptr<Slot>> slots;
    DecideWorkers workers(*patterns_);
    const int started = workers.Start(settings_.workers, settings_);
    if (started == 0) return false;
    const std::size_t count = 2 * static_cast<std::size_t>(std::max(started, 2));
    for (std::size_t i = 0; i < count; ++i) {
      slots.push_back(std::make_unique<Slot>(settings_.chunk_size));
    }
    auto slot = [&](std::size_t sequence) -> Slot& { return *slots[sequence % count]; };
    std::size_t read = 0;
    std::size_t posted = 0;
    std::size_t written = 0;
    bool input_done = false;
    for (;;) {
      while (!input_done && read - written < count) {
        Slot& next = slot(read);
        if (input_->Next(next.buffer, next.chunk, next.last) == ChunkReader::Got::kEnd) {
          input_done = true;
          break;
        }
        ++read;
        input_done = next.last;
        if (read - posted == 2) {
          Slot& before = slot(posted++);
          before.follower = {ChunkFollower::Kind::kNextChunk, next.chunk};
          workers.Post(before);
        }
      }
      if (input_done && posted < read) {
        slot(posted++).follower = FollowerOf(true);
        workers.Post(slot(posted - 1));
      }
      if (written == read) return true;
      Slot& oldest = slot(written++);
      workers.Wait(oldest);
      Write(oldest.decision);
      if (oldest.decision.lines_read != 0 && CheckWanted()) {
        bool lines_left = false;
        for (std::size_t s = written; s < read; ++s) lines_left |= HoldsALine(slot(s).chunk);
        // The workers finish the chunks they hold before the slots go.
        if (CheckStops(lines_left)) return true;
      }
    }
  }

  const FilterJob& job_;
  const FilterHooks& hooks_;
  const PipelineSettings& settings_;
  ChunkReader* input_ = nullptr;
  OutputFile* output_ = nullptr;
  std::optional<DumpKeepPatterns> patterns_;
  DecisionScratch scratch_;
  ChunkDecision decision_;
  FilterResult result_;
};

}  // namespace

int AvailableWorkers() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int available = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  // One processor is better left to the main thread alone.
  return available <= 1 ? 0 : std::min(available, kMostWorkers);
}

FilterResult RunFilterWith(const FilterJob& job, const FilterHooks& hooks,
                           const PipelineSettings& settings) {
  return Pipeline(job, hooks, settings).Run();
}

FilterResult RunFilter(const FilterJob& job, const FilterHooks& hooks) {
  PipelineSettings settings;
  settings.workers = AvailableWorkers();
  return RunFilterWith(job, hooks, settings);
}

}  // namespace tarnsift::filter
