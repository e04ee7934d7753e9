#include "filter/pattern_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
};

TEST(PatternSet, FoundIn) {
  for (const PatternCase& c : kPatternCases) {
    PatternSet set(c.patterns);
    EXPECT_EQ(set.FoundIn(c.line), c.found) << c.patterns.front() << " in " << c.line;
    // Tuning on a sample changes how, never what, is found.
    PatternSet tuned(c.patterns, "Node 1 Node 16 **** bravo fives " + c.line);
    EXPECT_EQ(tuned.FoundIn(c.line), c.found) << c.patterns.front() << " in " << c.line;
  }
}

}  // namespace
}  // namespace tarnsift::filter
