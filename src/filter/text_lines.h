// The text-line rules over a span of input bytes that starts at a line
// start: a CR ends a line (with the LF right after it) unless it directly
// follows a kept LF; other LFs stay in the line; NUL bytes are dropped.
// Knows nothing of files, patterns or the output.
#pragma once

#include <cstddef>
#include <cstring>

#include "base/line_limit.h"
#include "filter/scan/line_scan.h"
#include "filter/scan/slack.h"

namespace tarnsift::filter {

// Room for one assembled line and the slack the searches may read.
struct LineScratch {
  char bytes[kMaxLineLength + scan::kSearchSlack] = {};
};

struct TextLine {
  const char* start = nullptr;  // where the line's bytes begin in the input
  const char* data = nullptr;   // its bytes without NULs, followed by kSearchSlack readable bytes
  std::size_t size = 0;
  bool too_long = false;  // more than kMaxLineLength bytes: `data` is not valid
};

// True when [p, end) holds a byte of a line: anything but NULs and, while
// `after_cr` is set, the one LF that still ends the line before. Clears
// `after_cr` once that LF is passed, so a scan can go on in the next span.
inline bool HoldsALine(const char* p, const char* end, bool& after_cr) {
  for (; p != end; ++p) {
    if (*p == '\0') continue;
    if (after_cr && *p == '\n') {
      after_cr = false;
      continue;
    }
    return true;
  }
  return false;
}

// Hands out the lines of [begin, end); `end` is followed by kSearchSlack
// readable bytes. A last line without a line end is handed out whole.
class LineCursor {
 public:
  // `after_cr`: the byte before `begin` was a line-ending CR, so NULs and one
  // LF at `begin` still belong to that line end.
  LineCursor(const char* begin, const char* end, bool after_cr)
      : at_(begin), end_(end), after_cr_(after_cr) {}

  // The next line, assembled in `scratch` when it holds NULs; false when no
  // byte of a line is left.
  bool Next(TextLine& line, LineScratch& scratch);

  // Where the next line starts, once no LF of a line end is left to skip.
  const char* position() const { return at_; }
  bool after_cr() const { return after_cr_; }
  void Seek(const char* at) {
    at_ = at;
    after_cr_ = false;
  }

 private:
  void SkipLineEnd();

  const char* at_;
  const char* end_;
  bool after_cr_;
};

inline void LineCursor::SkipLineEnd() {
  while (at_ < end_ && *at_ == '\0') ++at_;
  if (at_ == end_) return;  // the LF, if any, is in the bytes that follow
  if (*at_ == '\n') ++at_;
  after_cr_ = false;
}

inline bool LineCursor::Next(TextLine& line, LineScratch& scratch) {
  if (after_cr_) SkipLineEnd();
  if (after_cr_) return false;
  const char* const start = at_;
  while (at_ < end_ && *at_ == '\0') ++at_;
  if (at_ == end_) return false;
  line = TextLine{start, at_, 0, false};
  bool copied = false;  // the line's bytes are in `scratch`
  bool kept_lf = false;
  for (;;) {
    const char* stop = scan::FindLineByte(at_, end_);
    const auto run = static_cast<std::size_t>(stop - at_);
    if (line.size + run > kMaxLineLength) {
      line.too_long = true;
      return true;
    }
    if (copied) std::memcpy(scratch.bytes + line.size, at_, run);
    line.size += run;
    if (run != 0) kept_lf = false;
    at_ = stop;
    if (at_ == end_) return true;
    const char c = *at_++;
    if (c == '\0') {
      if (!copied) std::memmove(scratch.bytes, line.data, line.size);
      copied = true;
      line.data = scratch.bytes;
      continue;
    }
    if (c == '\r' && !kept_lf) {
      after_cr_ = true;
      SkipLineEnd();
      return true;
    }
    if (line.size == kMaxLineLength) {
      line.too_long = true;
      return true;
    }
    if (copied) scratch.bytes[line.size] = c;
    ++line.size;
    kept_lf = c == '\n';
  }
}

// Where the last line end in [begin, end) is: just past its CR, or nullptr
// when no line ends there. `after_cr` as for LineCursor.
inline const char* LastLineEnd(const char* begin, const char* end, bool after_cr) {
  const char* limit = end;
  while (limit != begin) {
    const void* found = ::memrchr(begin, '\r', static_cast<std::size_t>(limit - begin));
    if (found == nullptr) return nullptr;
    const char* const cr = static_cast<const char*>(found);
    // Whether a CR ends a line depends only on the CR, LF and NUL bytes
    // before it, back to an ordinary byte or to `begin`.
    const char* run = cr;
    while (run != begin && scan::IsLineByte(static_cast<unsigned char>(run[-1]))) --run;
    bool skip_lf = run == begin && after_cr;
    bool kept_lf = false;
    const char* last = nullptr;
    for (const char* p = run; p <= cr; ++p) {
      if (*p == '\0') continue;
      if (skip_lf) {
        skip_lf = false;
        if (*p == '\n') continue;
      }
      if (*p == '\r' && !kept_lf) {
        last = p + 1;
        skip_lf = true;
        kept_lf = false;
        continue;
      }
      kept_lf = *p == '\n';
    }
    if (last != nullptr) return last;
    limit = run;
  }
  return nullptr;
}

}  // namespace tarnsift::filter
