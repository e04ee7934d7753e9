#include "filter/pipeline.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "base/line_limit.h"
#include "filter/chunk_decision.h"
#include "filter/chunk_reader.h"
#include "filter/chunk_workers.h"
#include "filter/filter.h"
#include "filter/output_file.h"
#include "filter/replace.h"
#include "filter/search/bucket_search.h"
#include "filter/text_lines.h"
#include "filter/worker_budget.h"

namespace tarnsift::filter {

namespace {

// The part of the input the searches are tuned to.
constexpr std::size_t kSampleSize = 1 << 16;

// Beside one worker the main thread writes its file on disk in pieces this
// large: fewer and larger writes, which the page cache takes in larger
// pieces, held back at the cost of a copy that the main thread, deciding
// too, has time for. Beside more workers it only writes.
constexpr std::size_t kWritePieceBesideOneWorker = 1 << 19;

// After the copy took the input's place, the old file is read on until it
// has not grown for kGraceQuiet, kGraceLongest at most: writers that opened
// it before may still be writing their lines there.
constexpr std::chrono::milliseconds kGraceQuiet{200};
constexpr std::chrono::milliseconds kGraceLongest{2000};

// A log whose lines end in line feeds alone reads as one line, which would
// be copied or dropped whole: a run that seemed to trim it could wipe it.
// `chunk` holds all the data from the first line on.
bool EndsInItsFirstLineWithLineFeeds(const ChunkBytes& chunk) {
  const auto size = static_cast<std::size_t>(chunk.end - chunk.begin);
  return LastLineEnd(chunk.begin, chunk.end, chunk.after_cr) == nullptr &&
         std::memchr(chunk.begin, '\n', size) != nullptr;
}

std::string LineFeedsOnlyText(const std::string& path) {
  return path + " line 1 holds line feeds but no carriage return (lines end at CR)";
}

// The whole filter, on the main thread: opens the input, then the output,
// runs the copy loop (the input read in chunks of whole lines, each chunk
// decided, the decisions written in input order) and, with --replace, puts
// the copy in the input's place. The one place that runs the check hook:
// whatever waits below it hands a due check up to it.
class Pipeline {
 public:
  Pipeline(const FilterJob& job, const FilterHooks& hooks, const PipelineSettings& settings)
      : job_(job), hooks_(hooks), settings_(settings) {}

  FilterResult Run() {
    try {
      return Copy();
    } catch (...) {
      // The failure is reported under the counters of the lines written.
      if (hooks_.failed) hooks_.failed(result_.counters);
      throw;
    }
  }

 private:
  FilterResult Copy() {
    const Stop& stop = hooks_.stop != nullptr ? *hooks_.stop : Stop::Never();
    if (job_.replace_input) RefuseUnreplaceable(job_.input_path, job_.output_path);
    ChunkReader input(job_.input_path, settings_.chunk_size, stop);
    input_ = &input;
    if (input.opened() && job_.replace_input) {
      LockInput(input.descriptor(), job_.input_path);
      input.HoldAtEnd();
    }
    // Nothing is done to the output before the input brings something.
    if (!input.opened()) return StoppedBeforeCopy();
    for (Stop::Woken woken; (woken = input.WaitForInput()) != Stop::Woken::kReady;) {
      if (woken == Stop::Woken::kStopped || CheckSaysStop()) return StoppedBeforeCopy();
    }
    if (settings_.read) input.set_read(settings_.read);
    input.set_end_wait(settings_.end_wait);
    std::optional<OutputFile> output;
    if (job_.dry_run) {
      RefuseTheInputAsOutput(job_.output_path, input.descriptor());
    } else {
      // A named pipe is waited for until it has a reader, the check served meanwhile.
      for (;;) {
        output.emplace(job_.output_path, input.descriptor(), stop, job_.output_stream);
        if (output->opened()) break;
        if (!output->check_due() || CheckSaysStop()) return StoppedBeforeCopy();
      }
      output_ = &*output;
    }
    try {
      ChunkBuffer buffer(settings_.chunk_size);
      // All the room the main thread's decisions need, before any is written.
      decision_.output.Reset(buffer.capacity());
      CopyLoop(buffer);
      if (job_.replace_input && result_.end != FilterEnd::kStopped) TakeTheInputsPlace(buffer);
      input.Close();
      if (output) output->Close();
    } catch (...) {
      // The lines held back go out before the counters are reported; when
      // that fails, its failure is the one reported, as it lost lines.
      std::exception_ptr failure = std::current_exception();
      if (output) {
        try {
          output->Close();
        } catch (...) {
          failure = std::current_exception();
        }
        CountLinesInFile();
      }
      std::rethrow_exception(failure);
    }
    return result_;
  }

  // A stop while the input or the output was being opened.
  FilterResult StoppedBeforeCopy() {
    result_.end = FilterEnd::kStopped;
    return result_;
  }

  bool CheckWanted() const { return hooks_.stop != nullptr && hooks_.stop->check_wanted(); }
  // Runs the check hook, here alone and never inside a read; true when it
  // stops the copy.
  bool CheckSaysStop() {
    if (!hooks_.check || !hooks_.check(result_.counters)) return false;
    check_stopped_ = true;
    return true;
  }
  // The copy ends at a stop; it ends stopped, not at the end of the input,
  // only when a line is left undecided.
  void RecordStop(bool lines_left) {
    if (lines_left || !input_->NothingLeft()) result_.end = FilterEnd::kStopped;
  }

  // Decides a chunk on the main thread; the first tunes the searches to
  // the input's bytes.
  void Decide(const ChunkBytes& chunk, const ChunkFollower& follower, std::size_t line_limit,
              ChunkDecision& decision) {
    if (!patterns_) {
      const auto size = std::min<std::size_t>(kSampleSize, chunk.end - chunk.begin);
      const std::string_view sample(chunk.begin, size);
      patterns_.emplace(job_.dump_patterns, job_.keep_patterns, sample, settings_.search);
      lines_matched_ = ShareOfLinesHolding(patterns_->dump(), sample);
    }
    DecideChunk(*patterns_, chunk, follower, line_limit, scratch_, decision);
  }

  // After a failure of the output, the counters come to the lines in the
  // file and the input line that the last of them came from.
  void CountLinesInFile() {
    if (const auto& in_file = output_->lines_after_failure()) {
      result_.counters.read_counter = in_file->last_input_line + 1;
      result_.counters.write_counter = in_file->lines + 1;
    }
  }

  // The decided lines go out; a line past the length limit fails after them.
  void Write(const ChunkDecision& decision) {
    if (output_ != nullptr) {
      // A pipe or terminal that takes nothing serves the check meanwhile; a
      // stop it asks for comes after these lines.
      while (!output_->Write(decision.output, result_.counters.read_counter)) CheckSaysStop();
    } else {
      NoteDeletedLines(decision);
    }
    result_.counters.read_counter += decision.lines_read;
    result_.counters.write_counter += decision.lines_written;
    if (decision.too_long) {
      // The counter now numbers the first line left undecided.
      const std::int64_t line_number =
          result_.counters.read_counter + (decision.too_long_is_look_ahead ? 1 : 0);
      throw Failure(FailureKind::kLineTooLong,
                    TooLongLineText(job_.input_path, line_number, decision.too_long_holds_lf));
    }
  }

  // A dry run notes the first lines left out: those between the input lines
  // that the decided chunk's output lines came from.
  void NoteDeletedLines(const ChunkDecision& decision) {
    std::vector<std::int64_t>& noted = result_.first_deleted_lines;
    std::int64_t next = 0;  // in the chunk, the line after the last one kept
    const auto note_up_to = [&](std::int64_t end) {
      for (; next < end && noted.size() < kDeletedLinesNoted; ++next) {
        noted.push_back(result_.counters.read_counter + next);
      }
    };
    for (const OutputBytes::Stretch& stretch : decision.output.stretches()) {
      if (noted.size() == kDeletedLinesNoted) return;
      note_up_to(stretch.last_line - stretch.lines + 1);
      next = stretch.last_line + 1;
    }
    note_up_to(decision.lines_read);
  }

  // What follows a chunk read on the main thread alone: the end of the
  // input after the last, otherwise lines not yet arrived.
  static ChunkFollower FollowerWithoutNextChunk(bool last) {
    ChunkFollower follower;
    follower.kind = last ? ChunkFollower::Kind::kEndOfInput : ChunkFollower::Kind::kNotYetRead;
    return follower;
  }

  // What one pass of the copy loop came to, which says whether the check
  // is looked at after it.
  enum class Pass {
    kWent,        // a chunk without a decided line written, or a read ahead
    kWroteLines,  // a chunk with decided lines written
    kFirstLine,   // the first line decided and written: the check runs
    kLookUp,      // a read paused, or a wait for the workers ran out
    kStopped,     // a stop ended a wait of the main thread's read
    kEnd,         // every chunk written, or the input held at its end
  };

  // The copy loop, on the main thread: each pass writes the oldest decided
  // chunk, or else reads and decides one, or else waits for the workers.
  // The first pass of the run decides the first line alone; then, for a
  // file on disk, the workers start. At a held end, what they left
  // undecided goes into `buffer`, where the next loop reads on.
  void CopyLoop(ChunkBuffer& buffer) {
    std::unique_ptr<ChunkWorkers> workers;
    ChunkBytes undecided;  // of the chunk the workers decided and were written last
    for (;;) {
      const Pass pass = workers ? PassBesideWorkers(*workers, undecided) : PassAlone(buffer);
      if (pass == Pass::kEnd) break;
      if (pass == Pass::kStopped) {
        RecordStop(false);
        break;
      }
      if (pass == Pass::kFirstLine) {
        if (check_stopped_ || CheckSaysStop()) {
          RecordStop(false);
          break;
        }
        input_->set_look_ahead_test([this](const ChunkBytes& chunk) {
          return LastLineDumpMatched(*patterns_, chunk, end_scratch_);
        });
        // A pipe, a terminal or a character device is read as it comes.
        if (!input_->may_wait()) workers = StartWorkers();
        continue;
      }
      const bool look = pass == Pass::kWroteLines || pass == Pass::kLookUp;
      if (check_stopped_ || (look && CheckWanted() && CheckSaysStop())) {
        bool lines_left = last_line_left_.has_value();
        if (workers) {
          workers->Stop();
          lines_left = lines_left || workers->LinesReadNotWritten();
        }
        RecordStop(lines_left);
        break;
      }
    }
    first_line_ahead_ = false;
    if (workers && input_->held()) input_->CarryInto(buffer, undecided);
    last_line_left_.reset();
  }

  // A pass on the main thread alone: for a pipe, a terminal or a character
  // device, and for a file on disk until the first line is decided or when
  // no worker runs. A chunk is what has arrived, decided and written at
  // once; a dump-matched last line is put back to wait for its look-ahead.
  Pass PassAlone(ChunkBuffer& buffer) {
    ChunkBytes chunk;
    const ChunkReader::Got got = input_->Next(buffer, chunk);
    if (got == ChunkReader::Got::kPaused) return Pass::kLookUp;
    if (got == ChunkReader::Got::kStopped) return Pass::kStopped;
    if (got != ChunkReader::Got::kChunk && got != ChunkReader::Got::kLastChunk) return Pass::kEnd;
    const bool last = got == ChunkReader::Got::kLastChunk;
    const bool first = first_line_ahead_;
    Decide(chunk, FollowerWithoutNextChunk(last), first ? 1 : 0, decision_);
    if (first && last && !decision_.too_long && EndsInItsFirstLineWithLineFeeds(chunk)) {
      throw Failure(FailureKind::kLineFeedsOnly, LineFeedsOnlyText(job_.input_path));
    }
    Write(decision_);
    const bool decided = decision_.lines_read != 0;
    if (!first) {
      if (last) return Pass::kEnd;
      input_->PutBack(decision_.undecided, true);
      return decided ? Pass::kWroteLines : Pass::kWent;
    }
    input_->PutBack(decision_.undecided, !decided);
    if (!decided) return last ? Pass::kEnd : Pass::kWent;
    first_line_ahead_ = false;
    first_line_decided_ = true;
    return Pass::kFirstLine;
  }

  // A pass beside the workers: the oldest chunk written once they decided
  // it, after the last line of the chunk before when that waited for it;
  // until then the main thread, where it helps, reads and decides the next,
  // and otherwise waits.
  Pass PassBesideWorkers(ChunkWorkers& workers, ChunkBytes& undecided) {
    ChunkBytes chunk;
    const ChunkDecision* decision = nullptr;
    const ChunkWorkers::Oldest oldest = workers.TakeOldest(chunk, decision);
    if (oldest == ChunkWorkers::Oldest::kEnd) {
      // At a held end the line waits on with the lines still to come.
      if (last_line_left_ && !input_->held()) DecideLastLineLeft(workers, ChunkFollower{});
      return Pass::kEnd;
    }
    if (oldest == ChunkWorkers::Oldest::kDecided) {
      bool decided = false;
      if (last_line_left_) {
        decided = DecideLastLineLeft(workers, {ChunkFollower::Kind::kNextChunk, chunk});
      }
      Write(*decision);
      undecided = decision->undecided;
      decided = decided || decision->lines_read != 0;
      // A dump-matched last line left for its look-ahead keeps its bytes in
      // the slot; the slot may be read into again once it is decided.
      const bool keep = undecided.begin != undecided.end;
      if (keep) last_line_left_ = undecided;
      workers.OldestWritten(keep);
      return decided ? Pass::kWroteLines : Pass::kWent;
    }
    const bool helps = main_thread_helps_;
    if (helps) {
      const ChunkWorkers::Step step = workers.ReadAndDecide(scratch_);
      if (step == ChunkWorkers::Step::kDone) return Pass::kWent;
      if (step == ChunkWorkers::Step::kPaused) return Pass::kLookUp;
    }
    // A long wait (the workers read a zero fill) serves the check as a
    // chunk of lines does.
    return workers.Await(kWaitSlice, helps) ? Pass::kWent : Pass::kLookUp;
  }

  // Decides and writes the last line of the chunk written last, which
  // waited for `follower`, and gives its slot back; true when it was decided.
  bool DecideLastLineLeft(ChunkWorkers& workers, const ChunkFollower& follower) {
    const ChunkBytes line = *std::exchange(last_line_left_, std::nullopt);
    Decide(line, follower, 0, decision_);
    Write(decision_);
    workers.ReleaseKept();
    return decision_.lines_read != 0;
  }

  // The workers of a file on disk, asked once its patterns are built:
  // those pinned, or the budget for the processors and the patterns' cost,
  // as many as fit in memory.
  WorkerBudget Budget() const {
    const std::size_t chunk_size = settings_.chunk_size;
    if (const auto& pinned = settings_.budget) {
      return {WorkersThatFit(pinned->workers, chunk_size), pinned->main_thread_helps};
    }
    // Without the bucket search's vector loops, many patterns are searched
    // portably too.
    const bool portable =
        settings_.search == PatternSet::Search::kPortable || !BucketSearch::Available();
    const DecisionCost cost = CostOfDeciding(job_.dump_patterns.size(), portable, lines_matched_);
    return WorkerBudgetFor(settings_.processors, WorkersThatFit(kMaxWorkers, chunk_size), cost);
  }

  // The workers for a file on disk; none when the budget leaves none or
  // not one could be started.
  std::unique_ptr<ChunkWorkers> StartWorkers() {
    const WorkerBudget budget = Budget();
    if (budget.workers == 0) return nullptr;
    std::unique_ptr<ChunkWorkers> workers;
    try {
      workers = std::make_unique<ChunkWorkers>(*input_, *patterns_, settings_.chunk_size, budget);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    const int started = workers->Start(budget.workers, settings_.start_worker);
    if (started == 0) return nullptr;
    main_thread_helps_ = budget.main_thread_helps;
    if (output_ != nullptr && started == 1 && budget.OneWorkerAndTheMainThread()) {
      output_->WriteInPiecesOf(kWritePieceBesideOneWorker);
    }
    return workers;
  }

  // The copy takes the input's place once it holds every line read: first
  // the lines appended since the end was reached, then the copy is given
  // the input's owner, group and mode, written to disk and renamed over the
  // input. What writers still put in the old file comes in the grace after.
  // A stop before the rename leaves the input as it was.
  void TakeTheInputsPlace(ChunkBuffer& buffer) {
    CopyLoop(buffer);
    if (result_.end == FilterEnd::kStopped) return;
    // A stop or the A key, also one that came with no line left, leaves the
    // input as it was.
    if (StoppedBeforeTheSwap()) return;
    // A log of LF lines, held at its end inside its first line, would be
    // replaced by its trim as one line.
    if (!first_line_decided_ && input_->held() &&
        EndsInItsFirstLineWithLineFeeds(input_->HeldBytes())) {
      throw Failure(FailureKind::kLineFeedsOnly, LineFeedsOnlyText(job_.input_path));
    }
    if (!input_->held()) {
      throw Failure(FailureKind::kNotReplaceable,
                    job_.input_path +
                        " (its data ends at a 1Ah byte: --replace would lose what "
                        "follows)");
    }
    struct stat input {};
    if (::fstat(input_->descriptor(), &input) != 0) RaiseFileError(errno, job_.input_path);
    output_->PrepareToReplace(input);
    // The last look, as writing the copy to disk may have taken seconds.
    if (StoppedBeforeTheSwap()) return;
    PutInPlace(job_.output_path, job_.input_path, input_->descriptor());
    output_->Renamed(job_.input_path);
    input_->EndAfterGrace(kGraceQuiet, kGraceLongest);
    CopyLoop(buffer);
  }

  // A signal that came while the check hook ran counts too.
  bool StoppedBeforeTheSwap() {
    const auto signalled = [this] { return hooks_.stop != nullptr && hooks_.stop->stopped(); };
    if (!check_stopped_ && !signalled() && !CheckSaysStop() && !signalled()) return false;
    result_.end = FilterEnd::kStopped;
    return true;
  }

  const FilterJob& job_;
  const FilterHooks& hooks_;
  const PipelineSettings& settings_;
  ChunkReader* input_ = nullptr;
  OutputFile* output_ = nullptr;
  std::optional<DumpKeepPatterns> patterns_;
  DecisionScratch scratch_;
  LineScratch end_scratch_;  // for the look-ahead test, asked in the read turn
  ChunkDecision decision_;
  FilterResult result_;
  bool check_stopped_ = false;    // the check hook has stopped the copy
  bool first_line_ahead_ = true;  // no loop has run yet that decided it
  bool first_line_decided_ = false;
  // Beside the workers, the main thread reads and decides too whenever the
  // oldest chunk is not yet decided.
  bool main_thread_helps_ = false;
  // Of the lines the searches were tuned to, the share that hold a dump pattern.
  double lines_matched_ = 1;
  // Beside the workers: the dump-matched last line of the chunk written
  // last, which waits for the next chunk, its look-ahead.
  std::optional<ChunkBytes> last_line_left_;
};

}  // namespace

FilterResult RunFilterWith(const FilterJob& job, const FilterHooks& hooks,
                           const PipelineSettings& settings) {
  return Pipeline(job, hooks, settings).Run();
}

FilterResult RunFilter(const FilterJob& job, const FilterHooks& hooks) {
  return RunFilterWith(job, hooks, SettingsForThisMachine());
}

}  // namespace tarnsift::filter
