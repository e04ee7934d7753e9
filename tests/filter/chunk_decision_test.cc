// The dump/keep rule over chunks held in memory, by the plain-run path and
// by the one-line path, with the fastest and the portable searches: the rule
// table decided as one chunk, line by line, and cut in two at every line
// end; the follower kinds, the line limit and the lines too long to decide.
#include "filter/chunk_decision.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "filter/scan/slack.h"
#include "filter/search/pattern_set.h"
#include "filter/text_lines.h"

namespace tarnsift::filter {
namespace {

using Patterns = std::vector<std::string>;
using Search = PatternSet::Search;
using Kind = ChunkFollower::Kind;
using namespace std::string_literals;

// A chunk's bytes in a buffer of their own, followed by slack that would
// match and end lines if the decision looked past the chunk's end.
class Held {
 public:
  explicit Held(std::string bytes) : size_(bytes.size()) {
    for (std::size_t i = 0; i < scan::kSearchSlack; ++i) bytes += "X\rK\n"[i % 4];
    bytes_ = std::move(bytes);
  }
  ChunkBytes Chunk(bool after_cr = false) const {
    return {bytes_.data(), bytes_.data() + size_, after_cr};
  }
  std::size_t Offset(const char* at) const { return static_cast<std::size_t>(at - bytes_.data()); }

 private:
  std::string bytes_;
  std::size_t size_;
};

struct Decided {
  std::string output;
  std::int64_t read = 0;
  std::int64_t written = 0;
};

class Decider {
 public:
  Decider(const Patterns& dump, const Patterns& keep, const std::string& sample, Search search)
      : patterns_(dump, keep, sample, search), scratch_(std::make_unique<DecisionScratch>()) {}

  // DecideChunk once; its whole result is then decision().
  Decided Once(const ChunkBytes& chunk, const ChunkFollower& follower, std::size_t line_limit) {
    ChunkDecision& decision = decision_;
    DecideChunk(patterns_, chunk, follower, line_limit, *scratch_, decision);
    // Every output line is counted in a stretch, and the stretches cover the output.
    std::int64_t lines = 0;
    for (const OutputBytes::Stretch& stretch : decision.output.stretches()) lines += stretch.lines;
    EXPECT_EQ(lines, decision.lines_written);
    EXPECT_EQ(decision.output.stretches().empty() ? 0 : decision.output.stretches().back().end,
              decision.output.size());
    return {std::string(decision.output.data(), decision.output.size()), decision.lines_read,
            decision.lines_written};
  }

  // Decides `chunk` `line_limit` lines at a time (0: at once), each time
  // from where the last decision left the undecided bytes.
  Decided InSteps(const ChunkBytes& chunk, const ChunkFollower& follower, std::size_t line_limit) {
    Decided all;
    ChunkBytes rest = chunk;
    for (;;) {
      const Decided step = Once(rest, follower, line_limit);
      all.output += step.output;
      all.read += step.read;
      all.written += step.written;
      if (step.read == 0 || decision_.too_long) return all;
      rest = decision_.undecided;
    }
  }

  const ChunkDecision& decision() const { return decision_; }

 private:
  DumpKeepPatterns patterns_;
  std::unique_ptr<DecisionScratch> scratch_;
  ChunkDecision decision_;
};

// Both, on every processor: in memory they cost nothing.
const Search kSearches[] = {Search::kFastest, Search::kPortable};

// Runs `decide` with each search and each line limit of `limits`, both
// named in the trace after `name`.
void WithEachSearchAndLimit(const std::string& name, std::initializer_list<std::size_t> limits,
                            const std::function<void(Search, std::size_t)>& decide) {
  for (const Search search : kSearches) {
    for (const std::size_t limit : limits) {
      SCOPED_TRACE(name + ", limit " + std::to_string(limit) +
                   (search == Search::kPortable ? ", portable" : ""));
      decide(search, limit);
    }
  }
}

struct RuleCase {
  const char* name;
  std::string input;
  Patterns dump;
  Patterns keep;
  std::string output;
  std::int64_t read;
  std::int64_t written;
};

std::string Times(int count, const std::string& text) {
  std::string all;
  for (int i = 0; i < count; ++i) all += text;
  return all;
}

const RuleCase kRuleCases[] = {
    {"rescue, dump and a dumped last line",
     "a\r\naX\r\nbK\r\ncX\r\nd\r\neX\r\n",
     {"X"},
     {"K"},
     "a\r\naX\r\nbK\r\nd\r\n",
     6,
     4},
    {"two dumps in a row", "aX\r\nbX\r\nc\r\n", {"X"}, {"K"}, "c\r\n", 3, 1},
    {"more dumps in a row than a search reports at once",
     Times(64, "aX\r\n") + "bY\r\nc\r\ndX\r\nK\r\n",
     {"X", "Y"},
     {"K"},
     "c\r\ndX\r\nK\r\n",
     68,
     3},
    {"rescuer is itself dumped", "aX\r\nbXK\r\nc\r\n", {"X"}, {"K"}, "aX\r\nc\r\n", 3, 2},
    {"rescuer rescued", "aX\r\nbXK\r\ncK\r\n", {"X"}, {"K"}, "aX\r\nbXK\r\ncK\r\n", 3, 3},
    {"several dump patterns read one look-ahead",
     "XY\r\nb\r\nK\r\n",
     {"X", "Y"},
     {"K"},
     "b\r\nK\r\n",
     3,
     2},
    {"keep patterns not tried on the current line", "aXK\r\nb\r\n", {"X"}, {"K"}, "b\r\n", 2, 1},
    {"dumped last line without a line end", "a\r\nX", {"X"}, {}, "a\r\n", 2, 1},
    {"last line without a line end is written", "a\r\nb", {"X"}, {}, "a\r\nb\r\n", 2, 2},
    {"case-sensitive", "LOGOFF\r\nLogoff now\r\n", {"Logoff"}, {}, "LOGOFF\r\n", 2, 1},
    {"empty dump pattern spares empty lines", "a\r\n\r\nb\r\n", {""}, {}, "\r\n", 3, 1},
    {"empty keep pattern; empty look-ahead never rescues",
     "aX\r\nb\r\ncX\r\n\r\ndX\r\n",
     {"X"},
     {""},
     "aX\r\nb\r\n\r\n",
     5,
     3},
    {"LF-only lines are one line, dropped whole", "one\ntwo X\nthree\n", {"X"}, {}, "", 1, 0},
    {"LF-only lines are one line, written as one", "one\ntwo\n", {"X"}, {}, "one\ntwo\n\r\n", 1, 1},
    {"lone CR and kept LF CR", "a\rb\n\rc", {"Z"}, {}, "a\r\nb\n\rc\r\n", 2, 2},
    {"pattern across a kept LF", "ab\ncd\r\nb\r\n", {"b\nc"}, {"b"}, "ab\ncd\r\nb\r\n", 2, 2},
    {"NUL dropped before the search", "a\0X\r\nb\r\n"s, {"aX"}, {}, "b\r\n", 2, 1},
    {"NUL dropped from a look-ahead",
     "aX\r\nb\0K\r\nc\r\n"s,
     {"X"},
     {"bK"},
     "aX\r\nbK\r\nc\r\n",
     3,
     3},
    {"NUL between CR and LF", "aX\r\0\nK\r\n\0"s, {"X"}, {"K"}, "aX\r\nK\r\n", 2, 2},
    {"a NUL line is an empty line", "\0\r\nX\r\n"s, {"X"}, {}, "\r\n", 2, 1},
    {"a pattern holding CR is found only across a kept LF",
     "a\r\nb\n\rc\r\n",
     {"\rc"},
     {},
     "a\r\n",
     2,
     1},
};

// Each case decided whole, by the plain-run path (no line limit) and the
// one-line path (a limit larger than the chunk), and line by line.
TEST(DecideChunk, RulesOverOneChunk) {
  for (const RuleCase& c : kRuleCases) {
    WithEachSearchAndLimit(c.name, {0, 1000, 1}, [&](Search search, std::size_t limit) {
      Decider decider(c.dump, c.keep, c.input, search);
      const Held held(c.input);
      const Decided decided = decider.InSteps(held.Chunk(), {}, limit);
      EXPECT_EQ(decided.output, c.output);
      EXPECT_EQ(decided.read, c.read);
      EXPECT_EQ(decided.written, c.written);
      EXPECT_FALSE(decider.decision().too_long);
    });
  }
}

// Each case cut in two at every line end, the LF of a CR LF left to the
// second part: the first part's last line looks ahead into the second.
TEST(DecideChunk, RulesAcrossAFollowingChunk) {
  for (const RuleCase& c : kRuleCases) {
    for (const Search search : kSearches) {
      Decider decider(c.dump, c.keep, c.input, search);
      for (std::size_t cut = 1; cut < c.input.size(); ++cut) {
        const char* const begin = c.input.data();
        if (LastLineEnd(begin, begin + cut, false) != begin + cut) continue;
        SCOPED_TRACE(std::string(c.name) + ", cut at " + std::to_string(cut) +
                     (search == Search::kPortable ? ", portable" : ""));
        const Held first(c.input.substr(0, cut));
        const Held second(c.input.substr(cut));
        const Decided head =
            decider.InSteps(first.Chunk(), {Kind::kNextChunk, second.Chunk(true)}, 0);
        const Decided tail = decider.InSteps(second.Chunk(true), {}, 0);
        EXPECT_EQ(head.output + tail.output, c.output);
        EXPECT_EQ(head.read + tail.read, c.read);
        EXPECT_EQ(head.written + tail.written, c.written);
      }
    }
  }
}

// What follows the chunk decides a dump-matched last line: the next chunk's
// first line, nothing at the end of the input, or, not yet read, the line is
// left undecided where it starts; other lines never wait for it.
TEST(DecideChunk, FollowerKinds) {
  const struct {
    const char* name;
    std::string chunk;
    Kind kind;
    std::string next;
    std::string output;
    std::int64_t read;
    std::size_t undecided;  // offset of the undecided bytes in the chunk
  } cases[] = {
      {"next chunk rescues", "a\r\nbX\r\n", Kind::kNextChunk, "K\r\n", "a\r\nbX\r\n", 2, 7},
      {"next chunk does not rescue", "a\r\nbX\r\n", Kind::kNextChunk, "c\r\n", "a\r\n", 2, 7},
      {"next chunk after NULs rescues", "bX\r\n", Kind::kNextChunk, "\0\0K\r\n"s, "bX\r\n", 1, 4},
      {"end of the input", "a\r\nbX\r\n", Kind::kEndOfInput, "", "a\r\n", 2, 7},
      {"not yet read", "a\r\nbX\r\n", Kind::kNotYetRead, "", "a\r\n", 1, 3},
      {"not yet read, unended line", "a\r\nbX", Kind::kNotYetRead, "", "a\r\n", 1, 3},
      {"not yet read, look-ahead in the chunk", "aX\r\nK\r\n", Kind::kNotYetRead, "", "aX\r\nK\r\n",
       2, 7},
      {"not yet read, last line not matched", "aX\r\nb\r\n", Kind::kNotYetRead, "", "b\r\n", 2, 7},
  };
  for (const auto& c : cases) {
    WithEachSearchAndLimit(c.name, {0, 1000}, [&](Search search, std::size_t limit) {
      Decider decider({"X"}, {"K"}, c.chunk, search);
      const Held held(c.chunk);
      const Held next(c.next);
      const ChunkFollower follower = {c.kind, next.Chunk(true)};
      const Decided decided = decider.Once(held.Chunk(), follower, limit);
      EXPECT_EQ(decided.output, c.output);
      EXPECT_EQ(decided.read, c.read);
      EXPECT_EQ(held.Offset(decider.decision().undecided.begin), c.undecided);
      EXPECT_EQ(decider.decision().undecided.end, held.Chunk().end);
    });
  }
}

// A line limit stops after that many lines, with the line end of the last
// one passed even through NULs, or left to the next chunk at its end.
TEST(DecideChunk, LineLimitStopsAfterItsLines) {
  const struct {
    std::string chunk;
    std::size_t limit;
    std::string output;
    std::size_t undecided;
    bool after_cr;
  } cases[] = {
      {"a\r\nb\r\nc\r\n", 1, "a\r\n", 3, false},
      {"a\r\nb\r\nc\r\n", 2, "a\r\nb\r\n", 6, false},
      {"a\r\nb\r\nc\r\n", 5, "a\r\nb\r\nc\r\n", 9, false},
      {"a\r\0\0\nb\r\n"s, 1, "a\r\n", 5, false},
      {"a\r", 1, "a\r\n", 2, true},
      {"aX\r\nK\r\nc\r\n", 1, "aX\r\n", 4, false},  // the look-ahead is read, not decided
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk + ", limit " + std::to_string(c.limit));
    Decider decider({"X"}, {"K"}, c.chunk, Search::kFastest);
    const Held held(c.chunk);
    const Decided decided = decider.Once(held.Chunk(), {}, c.limit);
    EXPECT_EQ(decided.output, c.output);
    EXPECT_EQ(held.Offset(decider.decision().undecided.begin), c.undecided);
    EXPECT_EQ(decider.decision().undecided.after_cr, c.after_cr);
  }
}

// A line past the length limit, as the current line or as a dump-matched
// line's look-ahead, stops the decision before the line it ends: the lines
// before it are decided, and the report learns which line it is and whether
// line feeds were read in it. The longest line is an ordinary line.
TEST(DecideChunk, LinesPastTheLengthLimit) {
  const std::string longest(kMaxLineLength, 'z');
  const std::string too_long(kMaxLineLength + 1, 'y');
  std::string lf_lines;
  while (lf_lines.size() <= kMaxLineLength) lf_lines += "a caller logged off\n";
  const struct {
    const char* name;
    std::string chunk;
    std::string next;  // the follower when not empty, else the end of the input
    std::string output;
    bool too_long;
    bool is_look_ahead;
    bool holds_lf;
    std::size_t undecided;
  } cases[] = {
      {"the longest line", "X\r\n" + longest + "\r\n" + longest, "",
       "X\r\n" + longest + "\r\n" + longest + "\r\n", false, false, false, 2 * kMaxLineLength + 5},
      {"the current line", "a\r\n" + too_long + "\r\nb\r\n", "", "a\r\n", true, false, false, 3},
      {"the current line, NULs not counted", "a\r\n\0"s + too_long.substr(1) + "\0\r\n"s, "",
       "a\r\n" + too_long.substr(1) + "\r\n", false, false, false, kMaxLineLength + 7},
      {"the look-ahead", "a\r\nbX\r\n" + too_long + "\r\n", "", "a\r\n", true, true, false, 3},
      {"the look-ahead in the next chunk", "a\r\nbX\r\n", too_long + "\r\n", "a\r\n", true, true,
       false, 3},
      {"a log of LF lines", lf_lines, "", "", true, false, true, 0},
      {"LF lines as a look-ahead", "a\r\nbX\r\n" + lf_lines, "", "a\r\n", true, true, true, 3},
  };
  for (const auto& c : cases) {
    WithEachSearchAndLimit(c.name, {0, 1000}, [&](Search search, std::size_t limit) {
      Decider decider({"X"}, {"z"}, c.chunk, search);
      const Held held(c.chunk);
      const Held next(c.next);
      const ChunkFollower follower =
          c.next.empty() ? ChunkFollower{} : ChunkFollower{Kind::kNextChunk, next.Chunk(true)};
      const Decided decided = decider.Once(held.Chunk(), follower, limit);
      const ChunkDecision& decision = decider.decision();
      EXPECT_EQ(decided.output, c.output);
      EXPECT_EQ(decision.too_long, c.too_long);
      EXPECT_EQ(decision.too_long_is_look_ahead, c.is_look_ahead);
      EXPECT_EQ(decision.too_long_holds_lf, c.holds_lf);
      EXPECT_EQ(held.Offset(decision.undecided.begin), c.undecided);
    });
  }
}

}  // namespace
}  // namespace tarnsift::filter
