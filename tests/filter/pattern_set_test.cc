#include "filter/search/pattern_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "filter/scan/slack.h"
#include "filter/search/bucket_search.h"
#include "filter/search/single_search.h"

namespace tarnsift::filter {
namespace {

struct PatternCase {
  std::vector<std::string> patterns;
  std::string line;
  bool found;
};

const PatternCase kPatternCases[] = {
    {{"X"}, "", false},
    {{""}, "", false},  // an empty line holds no pattern, not even an empty one
    {{""}, "a", true},
    {{"b", ""}, "zzz", true},
    {{"Logoff"}, "LOGOFF now", false},
    {{"Logoff"}, "now Logoff", true},
    {{"**Unregistered Copy**"}, "**********************", false},
    {{"**Unregistered Copy**"}, "x **Unregistered Copy**", true},
    {{"abc"}, "ab", false},
    {{"Node 16 ", "Node 1"}, "Node 1", true},
    {{"Node 16 ", "Zmodem"}, "Node 16", false},
    {{"Node 16 ", "Zmodem"}, "Node 1Node 16 ", true},
    {{"alpha bravo", "bravo charlie"}, "xx bravo charlie", true},
    {{"ab", "b\nc"}, "a\nb\nc", true},
    {{"four", "fives", "sixsix"}, "fivefoursix", true},
    {{"fives", "sixsix"}, "fivesix sixsi fives", true},
    // Bytes 80h and above, and their twins with the top bit clear.
    {{"\xCE\xEF\xE4\xE5"}, "Node", false},
    {{"\xCE\xEF\xE4\xE5 1", "\xC2\xF5\xF3\xF9"}, "Node 1 Busy", false},
    {{"\xCE\xEF\xE4\xE5", "Busy"}, "Node \xCE\xEF\xE4\xE5", true},
    {{"Node", "Busy"}, "\xCE\xEF\xE4\xE5 \xC2\xF5\xF3\xF9", false},
    {{"Node", "B\xF5sy"}, "\xCE\xEF\xE4\xE5 Bus\xF9 B\xF5sy", true},
};

// `line` followed by kSearchSlack bytes of the patterns, which a search
// that read past the line's end would find.
std::string Padded(const std::string& line, const std::vector<std::string>& patterns) {
  std::string padded = line;
  while (padded.size() < line.size() + scan::kSearchSlack) {
    for (const std::string& pattern : patterns) padded += pattern.empty() ? "x" : pattern;
  }
  return padded;
}

TEST(PatternSet, FoundInPadded) {
  for (const PatternCase& c : kPatternCases) {
    const std::string padded = Padded(c.line, c.patterns);
    for (auto search : {PatternSet::Search::kFastest, PatternSet::Search::kPortable}) {
      const PatternSet set(c.patterns, {}, search);
      EXPECT_EQ(set.FoundInPadded(padded.data(), c.line.size()), c.found)
          << c.patterns.front() << " in " << c.line;
      // Tuning on a sample changes how, never what, is found.
      const PatternSet tuned(c.patterns, "Node 1 Node 16 **** bravo fives " + c.line, search);
      EXPECT_EQ(tuned.FoundInPadded(padded.data(), c.line.size()), c.found)
          << c.patterns.front() << " in " << c.line;
    }
  }
}

// FindFirst answers for every set: an empty pattern occurs at the start of
// any text, an empty one too, whatever else the set holds; no pattern occurs
// nowhere.
TEST(PatternSet, FindFirstWithEmptyOrNoPatterns) {
  const std::string padded = Padded("Logoff", {"Logoff"});
  const struct {
    std::vector<std::string> patterns;
    std::size_t found;
  } cases[] = {
      {{""}, 0},
      {{"Logoff", ""}, 0},
      {{"", "off", "Log", "Logoff"}, 0},
      {{}, std::string::npos},
  };
  for (const auto& c : cases) {
    for (auto search : {PatternSet::Search::kFastest, PatternSet::Search::kPortable}) {
      const PatternSet set(c.patterns, {}, search);
      for (const std::size_t size : {std::size_t{0}, std::size_t{6}}) {
        EXPECT_EQ(set.FindFirst(padded.data(), size), c.found) << c.patterns.size() << " " << size;
      }
    }
  }
}

// Sets on both sides of the most patterns the buckets take, where the set
// changes search; each set's last pattern alone occurs.
TEST(PatternSet, FindsTheLastOfManyPatterns) {
  for (const std::size_t count :
       {BucketSearch::kMaxBucketedPatterns, BucketSearch::kMaxBucketedPatterns + 1}) {
    std::vector<std::string> patterns;
    for (std::size_t i = 0; i < count; ++i) patterns.push_back("Node " + std::to_string(i) + "!");
    const std::string line = "Node 1 Node 12 " + patterns.back();
    const std::string padded = Padded(line, {"!"});
    for (auto search : {PatternSet::Search::kFastest, PatternSet::Search::kPortable}) {
      const PatternSet set(patterns, {}, search);
      EXPECT_EQ(set.FindFirst(padded.data(), line.size()), 15u) << count;
      EXPECT_FALSE(set.FoundInPadded(padded.data(), line.size() - 1)) << count;
    }
  }
}

// Every search against std::string::find on seeded random texts and sets of
// 1 to 140 patterns: one pattern goes to the single search (AVX2 or SSE2;
// each set's first pattern also to its every loop alone), up
// to 128 to the buckets on AVX2, more and every portable set to the grams.
// Short and long patterns, duplicates, shared prefixes, bytes >= 0x80, texts
// shorter than a vector, occurrences at the very end, and slack bytes after
// the text that would complete a pattern; then bytes that differ in their
// top bit alone; then sets whose shortest pattern has 4 to 12 bytes, which
// the grams test at every second to fourth place.
TEST(PatternSet, FindFirstAgreesWithFind) {
  std::string alphabet;
  std::mt19937 random(7);
  auto text_of = [&](std::size_t size) {
    std::string text;
    while (text.size() < size) text += alphabet[random() % alphabet.size()];
    return text;
  };
  for (int round = 0; round < 3200; ++round) {
    alphabet = round < 2000 || round >= 2600 ? "ab \xC3\x80*" : "aA\xE1\xC1 \xA0";
    const std::size_t shortest = round < 2600 ? 1 : 4 + static_cast<std::size_t>(round % 9);
    // Patterns are drawn from the text and the slack after it, so some would
    // occur only if the search read past the end.
    const std::string padded =
        text_of(random() % (round % 10 == 0 ? 400 : 70) + scan::kSearchSlack);
    const std::string text = padded.substr(0, padded.size() - scan::kSearchSlack);
    std::vector<std::string> patterns;
    const std::size_t count = 1 + random() % (round % 3 == 0 ? 140 : 12);
    while (patterns.size() < count) {
      const std::size_t length = shortest + random() % (random() % 4 == 0 ? 30 : 6);
      if (random() % 2 == 0) {
        patterns.push_back(padded.substr(random() % (text.size() + 8), length));
      } else if (!patterns.empty() && random() % 3 == 0) {
        patterns.push_back(patterns[random() % patterns.size()].substr(0, length) + text_of(2));
      } else {
        patterns.push_back(text_of(length));
      }
    }
    std::size_t first_end = std::string::npos;  // where the earliest-ending occurrence ends
    for (const std::string& pattern : patterns) {
      const std::size_t at = text.find(pattern);
      if (at != std::string::npos) first_end = std::min(first_end, at + pattern.size());
    }
    for (auto search : {PatternSet::Search::kFastest, PatternSet::Search::kPortable}) {
      for (const std::string_view sample : {std::string_view(), std::string_view(padded)}) {
        const PatternSet set(patterns, sample, search);
        const std::size_t found = set.FindFirst(padded.data(), text.size());
        const std::string where = "round " + std::to_string(round);
        EXPECT_EQ(set.FoundInPadded(padded.data(), text.size()), first_end != std::string::npos)
            << where;
        if (first_end == std::string::npos) {
          EXPECT_EQ(found, std::string::npos) << where;
          continue;
        }
        ASSERT_NE(found, std::string::npos) << where;
        EXPECT_LT(found, first_end) << where << ": another occurrence lies before it";
        bool occurs = false;
        for (const std::string& pattern : patterns) {
          occurs = occurs || text.compare(found, pattern.size(), pattern) == 0;
        }
        EXPECT_TRUE(occurs) << where << ": no pattern at " << found;
      }
    }
    // Every loop of the single search, the one without SSE2 or NEON among
    // them (memchr), finds the first pattern where it first occurs.
    const std::size_t first = text.find(patterns.front());
    for (const auto loop : {SingleSearch::Loop::kWidest, SingleSearch::Loop::kWithoutAvx2,
                            SingleSearch::Loop::kWithoutSse2}) {
      for (const std::string_view sample : {std::string_view(), std::string_view(padded)}) {
        const SingleSearch single(patterns.front(), sample, loop);
        EXPECT_EQ(single.FindFirst(padded.data(), text.size()), first)
            << "round " << round << ", loop " << static_cast<int>(loop);
      }
    }
  }
}

// The buckets' AVX2 loop, which runs where AVX-512 has no byte permutes,
// against the loop PatternSet chose, on seeded random texts up to several
// 64-byte steps long, with occurrences near the end and bytes >= 0x80, then
// bytes that differ in their top bit alone, then patterns of 56 to 72 bytes
// that occur or differ in their last byte.
TEST(PatternSet, BucketLoopsAgree) {
  if (!BucketSearch::Available()) GTEST_SKIP() << "no AVX2";
  std::string alphabet;
  std::mt19937 random(11);
  auto text_of = [&](std::size_t size) {
    std::string text;
    while (text.size() < size) text += alphabet[random() % alphabet.size()];
    return text;
  };
  for (int round = 0; round < 1600; ++round) {
    const bool long_patterns = round >= 1300;
    alphabet =
        round < 1000 || long_patterns ? std::string("ab \xC3\x80*\x01", 7) : "bB\xE2\xC2*\xAA";
    const std::string padded = text_of(random() % 300 + scan::kSearchSlack);
    const std::size_t size = padded.size() - scan::kSearchSlack;
    std::vector<std::string> patterns;
    const std::size_t count = 2 + random() % (round % 4 == 0 ? 127 : 10);
    while (patterns.size() < count) {
      std::string pattern;
      if (long_patterns) {
        pattern = padded.substr(random() % (size + 1), 55 + random() % 17) + text_of(1);
      } else {
        pattern = random() % 2 == 0 ? padded.substr(random() % (size + 4), 1 + random() % 8)
                                    : text_of(1 + random() % 12);
      }
      if (std::find(patterns.begin(), patterns.end(), pattern) == patterns.end()) {
        patterns.push_back(std::move(pattern));
      }
    }
    std::size_t first_end = std::string::npos;
    for (const std::string& pattern : patterns) {
      const std::size_t at = padded.substr(0, size).find(pattern);
      if (at != std::string::npos) first_end = std::min(first_end, at + pattern.size());
    }
    const std::string_view sample = round % 2 == 0 ? std::string_view() : padded;
    const BucketSearch chosen(patterns, sample);
    const BucketSearch narrow(patterns, sample, scan::Level::kVector);
    const std::size_t found = narrow.FindFirst(padded.data(), size);
    EXPECT_EQ(chosen.FindFirst(padded.data(), size), found) << "round " << round;
    EXPECT_EQ(found == std::string::npos, first_end == std::string::npos) << "round " << round;
    if (found != std::string::npos) {
      EXPECT_LT(found, first_end) << "round " << round;
    }
  }
}

// The lines that hold a pattern, found a few at a time and all at once by
// every search, and each line tested in one call (FoundInEach), against
// std::string::find line by line, on seeded random texts of short lines
// (some empty, the last perhaps without its LF), and of lines long enough
// that a hit lies several steps of the widest loop past its line's start;
// some texts span several of the blocks of steps that a line search tests
// before it verifies.
TEST(PatternSet, FindLinesAgreesWithFindByLine) {
  const std::string alphabet = "ab \xC3\x80*\n";
  std::mt19937 random(13);
  // `lf_odds`: one LF drawn in that many is kept; 0 keeps none.
  auto text_of = [&](std::size_t size, unsigned lf_odds) {
    std::string text;
    while (text.size() < size) {
      const char c = alphabet[random() % alphabet.size()];
      if (c != '\n' || (lf_odds != 0 && random() % lf_odds == 0)) text += c;
    }
    return text;
  };
  for (int round = 0; round < 1500; ++round) {
    const bool long_lines = round % 8 == 1;
    const std::size_t longest = round % 16 == 3 ? 4000 : round % 10 == 0 || long_lines ? 600 : 150;
    const std::string padded =
        text_of(random() % longest + scan::kSearchSlack, long_lines ? 40 : 1);
    const std::string text = padded.substr(0, padded.size() - scan::kSearchSlack);
    std::vector<std::string> patterns;
    const std::size_t count = 1 + random() % (round % 3 == 0 ? 140 : 12);
    while (patterns.size() < count) {
      std::string pattern = text_of(1 + random() % (random() % 4 == 0 ? 20 : 5), 0);
      if (random() % 2 == 0) {
        pattern = padded.substr(random() % (text.size() + 1), 1 + random() % 6);
        pattern.erase(std::remove(pattern.begin(), pattern.end(), '\n'), pattern.end());
        if (pattern.empty()) continue;
      }
      patterns.push_back(pattern);
    }
    std::vector<std::pair<std::size_t, std::size_t>> expected;
    std::vector<LineHit> lines;
    std::vector<char> holds;  // of each of `lines`
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t lf = text.find('\n', start);
      const std::size_t end = lf == std::string::npos ? text.size() : lf;
      const std::string line = text.substr(start, end - start);
      lines.push_back({start, end, 0});
      holds.push_back(0);
      for (const std::string& pattern : patterns) {
        if (line.find(pattern) != std::string::npos) {
          expected.emplace_back(start, end);
          holds.back() = 1;
          break;
        }
      }
      start = end + 1;
    }
    auto each_of = [&](const auto& search) {
      std::unique_ptr<bool[]> found(new bool[lines.size() + 1]);
      search.FoundInEach(padded.data(), lines.data(), lines.size(), found.get());
      return std::vector<char>(found.get(), found.get() + lines.size());
    };
    auto lines_of = [&](auto&& find_lines, std::size_t capacity) {
      std::vector<std::pair<std::size_t, std::size_t>> found;
      std::vector<LineHit> hits(capacity);
      std::size_t at_line = 0;  // the line at `at`
      for (std::size_t at = 0; at < text.size();) {
        const std::size_t n =
            find_lines(padded.data() + at, text.size() - at, hits.data(), capacity);
        for (std::size_t i = 0; i < n; ++i) {
          found.emplace_back(at + hits[i].start, at + hits[i].end);
          const std::size_t line = static_cast<std::size_t>(std::count(
              text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at + hits[i].start), '\n'));
          EXPECT_EQ(at_line + hits[i].line, line)
              << "line number of the hit at " << at + hits[i].start;
        }
        if (n < capacity) break;
        at_line += hits[n - 1].line + 1;
        at += hits[n - 1].end + 1;
      }
      return found;
    };
    const std::string where = "round " + std::to_string(round);
    const std::string_view sample = round % 2 == 0 ? std::string_view() : padded;
    for (auto search : {PatternSet::Search::kFastest, PatternSet::Search::kPortable}) {
      const PatternSet set(patterns, sample, search);
      for (const std::size_t capacity : {std::size_t{1}, std::size_t{3}, std::size_t{256}}) {
        EXPECT_EQ(lines_of([&](auto... a) { return set.FindLines(a...); }, capacity), expected)
            << where << " capacity " << capacity;
      }
      EXPECT_EQ(each_of(set), holds) << where;
    }
    if (BucketSearch::Available() && patterns.size() <= BucketSearch::kMaxBucketedPatterns) {
      std::vector<std::string> distinct;
      for (const std::string& pattern : patterns) {
        if (std::find(distinct.begin(), distinct.end(), pattern) == distinct.end()) {
          distinct.push_back(pattern);
        }
      }
      const BucketSearch narrow(distinct, sample, scan::Level::kVector);
      EXPECT_EQ(lines_of([&](auto... a) { return narrow.FindLines(a...); }, 2), expected) << where;
      EXPECT_EQ(each_of(narrow), holds) << where;
    }
  }
}

}  // namespace
}  // namespace tarnsift::filter
