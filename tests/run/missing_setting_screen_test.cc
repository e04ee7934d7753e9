/*
 * Draws the missing-setting screen for input, output and dump in turn, each on a freshly cleared
 * model, and compares the result with that case's golden.
 */
#include "run/missing_setting_screen.h"

#include <gtest/gtest.h>

#include "console/screen_model.h"
#include "support/screen_fixture.h"

namespace tarnsift::run {
namespace {

TEST(MissingSettingScreen, ShowsTheMissingSettingAndAnExample) {
  struct ScreenCase {
    MissingSetting missing;
    const char* golden;
  };
  for (const ScreenCase c : {ScreenCase{MissingSetting::kInput, "missing_input"},
                             ScreenCase{MissingSetting::kOutput, "missing_output"},
                             ScreenCase{MissingSetting::kDump, "missing_dump"}}) {
    console::ScreenModel screen;
    screen.Clear();
    ShowMissingSetting(screen, c.missing);
    EXPECT_TRUE(test_support::MatchesGolden(screen, c.golden));
    // The golden holds cells only, so the cursor and the current colour left behind need checks of
    // their own.
    EXPECT_EQ(screen.row(), 8);
    EXPECT_EQ(screen.column(), 1);
    EXPECT_EQ(screen.colour(), console::MakeAttribute(15, 0));
  }
}

}  // namespace
}  // namespace tarnsift::run
