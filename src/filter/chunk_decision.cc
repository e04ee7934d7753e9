#include "filter/chunk_decision.h"

#include <string_view>

#include "filter/byte_search.h"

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

// The start of the line that holds `at`, searching back no further than `from`,
// itself the start of a line.
const char* LineStartBefore(const char* from, const char* at) {
  const void* lf = ::memrchr(from, '\n', static_cast<std::size_t>(at - from));
  return lf != nullptr ? static_cast<const char*>(lf) + 1 : from;
}

// Decides the lines of [at, end), a run of plain lines already counted as
// read and written, as far as their look-ahead lines lie in the run: the
// lines before a dump match are taken whole. Returns where the undecided rest
// starts: `end`, or the last line of the run when it is dump-matched.
const char* DecidePlainRun(const DumpKeepPatterns& patterns, const char* at, const char* end,
                           ChunkDecision& decision) {
  while (at != end) {
    const std::size_t found =
        patterns.plain_dump().FindFirst(at, static_cast<std::size_t>(end - at));
    if (found == std::string_view::npos) break;
    const char* const line = LineStartBefore(at, at + found);
    // A plain line's first line byte is the CR of its CR LF.
    const char* const next = FindLineByte(at + found, end) + 2;
    decision.output.AppendLines(at, static_cast<std::size_t>(line - at));
    if (next == end) return line;
    const char* const next_end = FindLineByte(next, end);
    if (patterns.keep().FoundInPadded(next, static_cast<std::size_t>(next_end - next))) {
      decision.output.AppendLines(line, static_cast<std::size_t>(next - line));
    } else {
      --decision.lines_written;
    }
    at = next;
  }
  decision.output.AppendLines(at, static_cast<std::size_t>(end - at));
  return end;
}

}  // namespace

DumpKeepPatterns::DumpKeepPatterns(const std::vector<std::string>& dump,
                                   const std::vector<std::string>& keep, std::string_view sample)
    : dump_(dump, sample), keep_(keep, sample), plain_dump_(PlainLinePatterns(dump), sample) {}

void OutputBytes::Reset(std::size_t input_size) {
  // A line of n bytes takes at least n + 1 input bytes (n for an unended last
  // line) and n + 2 output bytes.
  const std::size_t need = 2 * input_size + 2;
  if (capacity_ < need) {
    data_.reset(new char[need]);
    capacity_ = need;
  }
  size_ = 0;
  lines_with_lf_.clear();
}

void OutputBytes::AppendLine(const char* data, std::size_t size) {
  const std::size_t begin = size_;
  std::memcpy(data_.get() + size_, data, size);
  data_[size_ + size] = '\r';
  data_[size_ + size + 1] = '\n';
  size_ += size + 2;
  if (std::memchr(data, '\n', size) != nullptr) lines_with_lf_.push_back({begin, size_});
}

void DecideChunk(const DumpKeepPatterns& patterns, const ChunkBytes& chunk,
                 const ChunkFollower& follower, std::size_t line_limit, DecisionScratch& scratch,
                 ChunkDecision& decision) {
  decision.output.Reset(static_cast<std::size_t>(chunk.end - chunk.begin));
  decision.lines_read = 0;
  decision.lines_written = 0;
  decision.too_long = false;
  // Runs of plain lines (CR LF ended, no CR, LF or NUL inside) are their own
  // output but for the dump-matched lines, and are counted as a whole.
  const bool plain_runs = line_limit == 0 && !patterns.plain_dump().has_empty_pattern();
  LineCursor lines(chunk.begin, chunk.end, chunk.after_cr);
  const char* plain_end = chunk.begin;
  auto stop_before = [&](const TextLine& line, bool too_long) {
    if (line.start < plain_end) {
      const auto counted =
          static_cast<std::int64_t>(CountLineFeeds(line.start, plain_end - line.start));
      decision.lines_read -= counted;
      decision.lines_written -= counted;
    }
    decision.undecided = {line.start, chunk.end, false};
    decision.too_long = too_long;
  };
  for (;;) {
    bool dump_found = false;
    bool dump_known = false;
    if (plain_runs && !lines.after_cr()) {
      const char* const at = lines.position();
      if (at >= plain_end) {
        std::size_t run_lines = 0;
        plain_end = FindPlainLinesEnd(at, chunk.end, kMaxLineLength, run_lines);
        decision.lines_read += static_cast<std::int64_t>(run_lines);
        decision.lines_written += static_cast<std::int64_t>(run_lines);
      }
      if (at < plain_end) {
        const char* const rest = DecidePlainRun(patterns, at, plain_end, decision);
        lines.Seek(rest);
        if (rest == plain_end) continue;
        dump_found = dump_known = true;
      }
    }
    TextLine current;
    if (!lines.Next(current, scratch.current)) break;
    if (current.too_long) return stop_before(current, true);
    // The last line of a plain run, counted with it.
    const bool counted = current.start < plain_end;
    if (!dump_known) dump_found = patterns.dump().FoundInPadded(current.data, current.size);
    bool write = true;
    if (dump_found) {
      LineCursor after = lines;
      TextLine look_ahead;
      bool have = after.Next(look_ahead, scratch.look_ahead);
      if (!have && follower.kind == ChunkFollower::Kind::kNotYetRead) {
        return stop_before(current, false);
      }
      if (!have && follower.kind == ChunkFollower::Kind::kNextChunk) {
        LineCursor next(follower.next.begin, follower.next.end, follower.next.after_cr);
        have = next.Next(look_ahead, scratch.look_ahead);
      }
      if (have && look_ahead.too_long) return stop_before(current, true);
      write = have && patterns.keep().FoundInPadded(look_ahead.data, look_ahead.size);
    }
    if (!counted) ++decision.lines_read;
    if (write) {
      decision.output.AppendLine(current.data, current.size);
      if (!counted) ++decision.lines_written;
    } else if (counted) {
      --decision.lines_written;
    }
    if (line_limit != 0 && static_cast<std::size_t>(decision.lines_read) == line_limit) break;
  }
  decision.undecided = {lines.position(), chunk.end, lines.after_cr()};
}

}  // namespace tarnsift::filter
