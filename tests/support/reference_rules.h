// A plain rendering of the text-line rules and the dump/keep rule, written
// for clarity only, that the differential tests and the fuzz targets hold
// the filter to. Uses no gtest, so that the fuzz targets can include it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/line_limit.h"

namespace tarnsift::test_support {

// The lines of a text file. Zero bytes are taken out of the stream first;
// the data ends at 1Ah. A carriage return ends a line and takes a line feed
// right after it along; a line feed stays in the line, and so does a carriage
// return right after such a kept line feed.
struct ReferenceLines {
  std::vector<std::string> lines;
  // Set when the line after the last one in `lines` is too long to read.
  bool too_long_next = false;
  // Set when the data ends in its first line and that line holds a line
  // feed: a log whose lines end in LF alone, which the filter refuses.
  bool line_feeds_only = false;
};

// The bytes up to the first 1Ah, zero bytes dropped.
inline std::string DataBeforeEnd(std::string_view bytes) {
  std::string data;
  for (const char c : bytes) {
    if (c == '\x1a') break;
    if (c != '\0') data.push_back(c);
  }
  return data;
}

inline ReferenceLines SplitReferenceLines(std::string_view bytes) {
  const std::string data = DataBeforeEnd(bytes);
  ReferenceLines result;
  std::size_t i = 0;
  bool line_ended = false;
  while (i < data.size()) {
    std::string line;
    bool after_kept_line_feed = false;
    line_ended = false;
    while (i < data.size()) {
      const char c = data[i++];
      if (c == '\r' && !after_kept_line_feed) {
        if (i < data.size() && data[i] == '\n') ++i;
        line_ended = true;
        break;
      }
      line.push_back(c);
      after_kept_line_feed = c == '\n';
    }
    if (line.size() > kMaxLineLength) {
      result.too_long_next = true;
      break;
    }
    result.lines.push_back(std::move(line));
  }
  if (!result.too_long_next && result.lines.size() == 1 && !line_ended &&
      result.lines[0].find('\n') != std::string::npos) {
    result.line_feeds_only = true;
  }
  return result;
}

// A pattern is found in a line that holds it; an empty line holds none.
inline bool FoundInLine(const std::string& line, const std::vector<std::string>& patterns) {
  return !line.empty() && std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) {
    return line.find(p) != std::string::npos;
  });
}

// The filter's run over the reference lines.
struct ReferenceRun {
  struct Decided {
    std::size_t output_size;
    std::int64_t write_counter;
  };
  std::string output;  // the lines written, each ending in CR LF
  // After n decisions, at n (from 0: before the first line).
  std::vector<Decided> after{{0, 1}};
  bool fails = false;    // a line past the length limit is read before the end
  bool refused = false;  // the input is refused before any line: line_feeds_only

  std::size_t decisions() const { return after.size() - 1; }
};

// A dump-matched line is written when the line after it holds a keep
// pattern; the last line has none after it.
inline ReferenceRun RunReference(const ReferenceLines& split, const std::vector<std::string>& dump,
                                 const std::vector<std::string>& keep) {
  ReferenceRun run;
  if (split.line_feeds_only) {
    run.refused = true;  // before any line is decided
    return run;
  }
  const std::vector<std::string>& lines = split.lines;
  std::int64_t write_counter = 1;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    bool dumped = FoundInLine(lines[n], dump);
    if (dumped && n + 1 < lines.size()) dumped = !FoundInLine(lines[n + 1], keep);
    if (dumped && n + 1 == lines.size() && split.too_long_next) break;  // its look-ahead fails
    if (!dumped) {
      run.output.append(lines[n]).append("\r\n");
      ++write_counter;
    }
    run.after.push_back({run.output.size(), write_counter});
  }
  run.fails = split.too_long_next;
  run.refused = split.line_feeds_only;
  return run;
}

}  // namespace tarnsift::test_support
