#include "console/status_screen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/failure.h"
#include "console/screen_model.h"
#include "support/screen_fixture.h"

namespace tarnsift::console {
namespace {

using test_support::MatchesGolden;

// Three dump patterns (one with a tab), two keep patterns, a 30-character
// input path and an output path with a byte that is not a letter a to z.
class StatusScreenTest : public ::testing::Test {
 protected:
  void SetUp() override { screen_.Clear(); }

  // Passes the pattern lists by address, so a test that wants other patterns changes the members
  // before this call.
  void ShowStart() {
    status_.ShowStartScreen(
        {"/var/bbs/node1/logs/caller.log", "c:\\bbs\\caller\x84.log", &dump_, &keep_});
  }

  std::vector<std::string> dump_ = {"**Unregistered Copy**", "Tab\there", "NO CARRIER"};
  std::vector<std::string> keep_ = {"Keep me", "LOGOFF"};
  ScreenModel screen_;
  // Has to follow screen_, because members are initialised in the order of their declaration.
  StatusScreen status_{screen_};
};

TEST_F(StatusScreenTest, StartScreen) {
  ShowStart();
  EXPECT_TRUE(MatchesGolden(screen_, "start_screen"));
  EXPECT_EQ(screen_.RowText(3).substr(68, 3), "  3");
  // The label fills columns 2 to 15, so the path runs from 16 to 45; it is shown in capitals.
  EXPECT_EQ(screen_.At(3, 45).ch, 'G');  // last character of the 30-character path
  EXPECT_EQ(screen_.row(), 23);
  EXPECT_EQ(screen_.column(), 1);
  EXPECT_EQ(screen_.colour(), MakeAttribute(15, 0));
}

// The lists are cut to the rows they have, but the counts beside them still give the full totals,
// 12 and 7.
TEST_F(StatusScreenTest, OnlyTheFirstTenDumpAndFiveKeepPatternsAreShown) {
  dump_.clear();
  keep_.clear();
  for (int i = 1; i <= 12; ++i) dump_.push_back("dump " + std::to_string(i));
  for (int i = 1; i <= 7; ++i) keep_.push_back("keep " + std::to_string(i));
  ShowStart();
  EXPECT_EQ(screen_.RowText(14).substr(45, 8), "dump 10 ");
  EXPECT_EQ(screen_.RowText(15).substr(45, 8), std::string(8, ' '));
  EXPECT_EQ(screen_.RowText(22).substr(45, 7), "keep 5 ");
  EXPECT_EQ(screen_.RowText(3).substr(68, 3), " 12");
  EXPECT_EQ(screen_.RowText(16).substr(67, 3), "  7");
}

TEST_F(StatusScreenTest, SummaryWith1234Deleted) {
  ShowStart();
  for (int i = 0; i < 5000; ++i) status_.ShowCurrentLine(i);
  for (int i = 0; i < 3766; ++i) status_.ShowWrittenLine(i);
  // The deleted count is the difference of the two totals, 5000 - 3766 = 1234.
  status_.ShowSummary(5000, 3766);
  EXPECT_TRUE(MatchesGolden(screen_, "summary_1234"));
  EXPECT_EQ(screen_.colour(), 0x07);
  EXPECT_EQ(screen_.row(), 14);
}

TEST_F(StatusScreenTest, SummaryWithNothingDeleted) {
  ShowStart();
  status_.ShowCurrentLine(41);
  status_.ShowWrittenLine(41);
  status_.ShowSummary(42, 42);
  EXPECT_TRUE(MatchesGolden(screen_, "summary_0"));
}

// From 10,000,000 on the text gets shorter; the field must not keep old digits.
TEST_F(StatusScreenTest, ShorterCountsBlankTheRestOfTheirField) {
  ShowStart();
  status_.ShowCurrentLine(9'999'999);
  status_.ShowCurrentLine(10'000'010);
  // Shown as 1.1E+07, five characters shorter than the 1.000001E+07 before it.
  status_.ShowCurrentLine(11'000'000);
  status_.ShowWrittenLine(9'999'999);
  status_.ShowWrittenLine(10'000'000);
  status_.ShowSummary(11'000'001, 10'000'001);
  EXPECT_TRUE(MatchesGolden(screen_, "summary_exponent"));
}

TEST_F(StatusScreenTest, RuleIsAsWideAsTheDeletedCountsDigits) {
  struct RuleCase {
    std::int64_t deleted;
    std::size_t width;
  };
  // 12,345,678 is shown as 1.234568E+07, so its rule is 12 wide, not 8.
  for (const RuleCase c : {RuleCase{0, 1}, RuleCase{1234, 4}, RuleCase{12'345'678, 12}}) {
    ScreenModel screen;
    StatusScreen status(screen);
    status.ShowSummary(c.deleted + 7, 7);
    const std::string row = screen.RowText(12);
    EXPECT_EQ(row.substr(17, c.width), std::string(c.width, '\xC4')) << c.deleted;
    EXPECT_EQ(row.substr(17 + c.width), std::string(63 - c.width, ' ')) << c.deleted;
    // The number's sign blank is at offset 16, which puts its first digit at 17, right under the
    // start of the rule.
    EXPECT_EQ(screen.RowText(13).substr(16, c.width + 2), PlainNumberText(c.deleted) + " ");
  }
}

TEST_F(StatusScreenTest, QuietNotice) {
  status_.ShowQuietNotice();
  EXPECT_TRUE(MatchesGolden(screen_, "quiet_notice"));
  EXPECT_EQ(screen_.row(), 13);
}

// The report names the width the layout needs, its rightmost column, not 80,
// and nothing is drawn under it.
TEST_F(StatusScreenTest, NarrowScreenFailsBeforeDrawingWithTheWidthItNeeds) {
  // 72 and 73 lie on either side of the limit: the first must fail and the second must draw.
  for (const int width : {40, 72, 73}) {
    SCOPED_TRACE(width);
    ScreenModel narrow(width);
    StatusScreen status(narrow);
    try {
      status.ShowStartScreen({"in", "out", &dump_, &keep_});
      EXPECT_EQ(width, 73) << "drawn";
      EXPECT_EQ(narrow.RowText(3).substr(1, 14), "Reading From: ");
    } catch (const Failure& failure) {
      EXPECT_LT(width, 73);
      EXPECT_EQ(failure.ReportText(), "Illegal function call: needs 73 columns, the terminal has " +
                                          std::to_string(width));
      for (int row = 1; row <= kRows; ++row) EXPECT_EQ(narrow.RowText(row), std::string(80, ' '));
    }
  }
}

}  // namespace
}  // namespace tarnsift::console
