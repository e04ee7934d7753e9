#include "filter/chunk_decision.h"

#include <cstring>
#include <string_view>

#include "filter/scan/line_scan.h"

namespace tarnsift::filter {

namespace {

std::vector<std::string> PlainLinePatterns(const std::vector<std::string>& patterns) {
  std::vector<std::string> plain;
  for (const std::string& pattern : patterns) {
    if (pattern.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos) {
      plain.push_back(pattern);
    }
  }
  return plain;
}

// The dump-matched lines a plain run's search reports at a time.
constexpr std::size_t kLineHits = 64;

// Takes the `taken` bytes of `count` whole plain lines at `at` into the output.
void TakeLines(const char* at, std::size_t taken, std::int64_t count, ChunkDecision& decision) {
  decision.output.AppendLines(at, taken, decision.lines_read, count);
  decision.lines_read += count;
  decision.lines_written += count;
}

// Takes the bytes [at, line) of whole plain lines into the output, counting them.
void TakeCountedLines(const DumpKeepPatterns& patterns, const char* at, const char* line,
                      ChunkDecision& decision) {
  const auto taken = static_cast<std::size_t>(line - at);
  TakeLines(at, taken, static_cast<std::int64_t>(patterns.scans().count_line_feeds(at, taken)),
            decision);
}

// The dump/keep rule for one line, its `size` bytes at `data` without its
// line end: it is written unless it holds a dump pattern and the line after
// it holds no keep pattern (or there is none).
void DecideLine(const char* data, std::size_t size, bool dump_matched, bool look_ahead_keeps,
                ChunkDecision& decision) {
  ++decision.lines_read;
  if (dump_matched && !look_ahead_keeps) return;
  decision.output.AppendLine(data, size, decision.lines_read - 1);
  ++decision.lines_written;
}

// Decides the lines of [at, end), a run of plain lines, as far as their
// look-ahead lines lie in the run: the lines before a dump match are taken
// whole, and a matched line is decided on the line after it. Returns where
// the undecided rest starts: `end`, or the last line of the run when it is
// dump-matched. The dump-matched lines come from one search kLineHits at a
// time, and their look-ahead lines are tested in one search.
const char* DecidePlainRun(const DumpKeepPatterns& patterns, const char* at, const char* end,
                           ChunkDecision& decision) {
  LineHit hits[kLineHits];
  LineHit look_aheads[kLineHits];
  bool keep[kLineHits];
  for (const char* from = at; from != end; from = at) {
    std::size_t at_line = 0;  // counted from `from`
    const std::size_t count = patterns.plain_dump().FindLines(
        from, static_cast<std::size_t>(end - from), hits, kLineHits);
    // The look-ahead lines, less their CR LF.
    std::size_t tested = 0;
    for (; tested < count; ++tested) {
      const std::size_t next = hits[tested].end + 1;
      if (from + next == end) break;
      // A line of the run ends at its first LF, after its CR.
      const std::size_t next_end =
          tested + 1 < count && hits[tested + 1].start == next
              ? hits[tested + 1].end - 1
              : next +
                    scan::NextLineFeed(from + next, static_cast<std::size_t>(end - from) - next) -
                    1;
      look_aheads[tested] = {next, next_end, 0};
    }
    patterns.keep().FoundInEach(from, look_aheads, tested, keep);
    for (std::size_t i = 0; i < count; ++i) {
      const char* const line = from + hits[i].start;
      const char* const next = from + hits[i].end + 1;
      if (line != at) {
        TakeLines(at, static_cast<std::size_t>(line - at),
                  static_cast<std::int64_t>(hits[i].line - at_line), decision);
      }
      if (next == end) return line;
      DecideLine(line, static_cast<std::size_t>(next - line) - 2, true, keep[i], decision);
      at = next;
      at_line = hits[i].line + 1;
    }
    if (count < kLineHits) break;
  }
  if (at != end) TakeCountedLines(patterns, at, end, decision);
  return end;
}

// Whether the bytes `lines` read of `line`, a line found too long, hold an LF.
bool HoldsLineFeed(const TextLine& line, const LineCursor& lines) {
  const auto size = static_cast<std::size_t>(lines.position() - line.start);
  return std::memchr(line.start, '\n', size) != nullptr;
}

// How the plain-run path left the line at the cursor.
enum class RunResult {
  kRunDecided,      // a run of plain lines decided to its end
  kNoRun,           // no plain run starts at the cursor
  kLastLineDumped,  // a run decided but for its last line, dump-matched, at
                    // the cursor: its look-ahead lies past the run
};

// The plain-run path (fast): decides in place the run of plain lines (CR LF
// ended, no CR, LF or NUL inside) that starts at the cursor, and moves the
// cursor past what it decided. `plain_end` is where the run last found ends.
RunResult DecideLinesFast(const DumpKeepPatterns& patterns, const ChunkBytes& chunk,
                          LineCursor& lines, const char*& plain_end, ChunkDecision& decision) {
  if (lines.after_cr()) return RunResult::kNoRun;
  const char* const at = lines.position();
  if (at >= plain_end) {
    plain_end = patterns.scans().plain_lines_end(at, chunk.end, kMaxLineLength);
  }
  if (at >= plain_end) return RunResult::kNoRun;
  const char* const rest = DecidePlainRun(patterns, at, plain_end, decision);
  lines.Seek(rest);
  return rest == plain_end ? RunResult::kRunDecided : RunResult::kLastLineDumped;
}

// How the one-line path left the line at the cursor.
enum class LineResult {
  kDecided,        // decided: the cursor is past it
  kStoppedBefore,  // left undecided with the rest of the chunk: it or its
                   // look-ahead is too long, or its look-ahead is not yet read
  kNoLine,         // the chunk holds no more lines
};

LineResult StopBefore(const TextLine& line, const ChunkBytes& chunk, ChunkDecision& decision) {
  decision.undecided = {line.start, chunk.end, false};
  return LineResult::kStoppedBefore;
}

// Stops before `line` for `long_line`, itself or its look-ahead as `cursor`
// read it, past the length limit.
LineResult StopBeforeLong(const TextLine& line, const TextLine& long_line, const LineCursor& cursor,
                          bool is_look_ahead, const ChunkBytes& chunk, ChunkDecision& decision) {
  decision.too_long = true;
  decision.too_long_is_look_ahead = is_look_ahead;
  decision.too_long_holds_lf = HoldsLineFeed(long_line, cursor);
  return StopBefore(line, chunk, decision);
}

// The one-line path (slow): takes the line at the cursor apart under the line
// rules and decides it, on its look-ahead from the chunk or the follower when
// it holds a dump pattern; `dump_matched`: it is known to.
LineResult DecideLineSlow(const DumpKeepPatterns& patterns, const ChunkBytes& chunk,
                          const ChunkFollower& follower, bool dump_matched, LineCursor& lines,
                          DecisionScratch& scratch, ChunkDecision& decision) {
  TextLine current;
  if (!lines.Next(current, scratch.current)) return LineResult::kNoLine;
  if (current.too_long) return StopBeforeLong(current, current, lines, false, chunk, decision);
  if (!dump_matched) dump_matched = patterns.dump().FoundInPadded(current.data, current.size);
  bool look_ahead_keeps = false;
  if (dump_matched) {
    LineCursor after = lines;
    TextLine look_ahead;
    bool have = after.Next(look_ahead, scratch.look_ahead);
    if (!have && follower.kind == ChunkFollower::Kind::kNotYetRead) {
      return StopBefore(current, chunk, decision);
    }
    if (!have && follower.kind == ChunkFollower::Kind::kNextChunk) {
      after = LineCursor(follower.next.begin, follower.next.end, follower.next.after_cr);
      have = after.Next(look_ahead, scratch.look_ahead);
    }
    if (have && look_ahead.too_long) {
      return StopBeforeLong(current, look_ahead, after, true, chunk, decision);
    }
    look_ahead_keeps = have && patterns.keep().FoundInPadded(look_ahead.data, look_ahead.size);
  }
  DecideLine(current.data, current.size, dump_matched, look_ahead_keeps, decision);
  return LineResult::kDecided;
}

}  // namespace

DumpKeepPatterns::DumpKeepPatterns(const std::vector<std::string>& dump,
                                   const std::vector<std::string>& keep, std::string_view sample,
                                   PatternSet::Search search)
    : scans_(&scan::LineScansFor(search == PatternSet::Search::kPortable ? scan::Level::kPortable
                                                                         : scan::Level::kWidest)),
      dump_(dump, sample, search),
      keep_(keep, sample, search),
      // Most sets are plain already; tuning one twice would cost milliseconds.
      plain_dump_(PlainLinePatterns(dump) == dump
                      ? dump_
                      : PatternSet(PlainLinePatterns(dump), sample, search)) {}

void DecideChunk(const DumpKeepPatterns& patterns, const ChunkBytes& chunk,
                 const ChunkFollower& follower, std::size_t line_limit, DecisionScratch& scratch,
                 ChunkDecision& decision) {
  decision.output.Reset(static_cast<std::size_t>(chunk.end - chunk.begin));
  decision.lines_read = 0;
  decision.lines_written = 0;
  decision.too_long = false;
  decision.too_long_is_look_ahead = false;
  decision.too_long_holds_lf = false;
  // Runs of plain lines are their own output but for the dump-matched lines;
  // the line limit and an empty dump pattern leave every line to the one-line
  // path: an empty pattern matches every line but an empty one, which a
  // search over a whole run cannot see.
  const bool plain_runs = line_limit == 0 && !patterns.plain_dump().has_empty_pattern();
  LineCursor lines(chunk.begin, chunk.end, chunk.after_cr);
  const char* plain_end = chunk.begin;
  for (;;) {
    bool dump_matched = false;
    if (plain_runs) {
      const RunResult run = DecideLinesFast(patterns, chunk, lines, plain_end, decision);
      if (run == RunResult::kRunDecided) continue;
      dump_matched = run == RunResult::kLastLineDumped;
    }
    const LineResult line =
        DecideLineSlow(patterns, chunk, follower, dump_matched, lines, scratch, decision);
    if (line == LineResult::kStoppedBefore) return;
    if (line == LineResult::kNoLine) break;
    if (line_limit != 0 && static_cast<std::size_t>(decision.lines_read) == line_limit) break;
  }
  decision.undecided = {lines.position(), chunk.end, lines.after_cr()};
}

bool LastLineDumpMatched(const DumpKeepPatterns& patterns, const ChunkBytes& chunk,
                         LineScratch& scratch) {
  if (chunk.begin == chunk.end) return false;
  // The chunk's last byte is the CR that ends its last line.
  const char* const before = LastLineEnd(chunk.begin, chunk.end - 1, chunk.after_cr);
  LineCursor lines(before != nullptr ? before : chunk.begin, chunk.end,
                   before != nullptr || chunk.after_cr);
  TextLine line;
  return lines.Next(line, scratch) && !line.too_long &&
         patterns.dump().FoundInPadded(line.data, line.size);
}

}  // namespace tarnsift::filter
