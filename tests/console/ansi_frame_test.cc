#include "console/ansi_frame.h"

#include <gtest/gtest.h>

#include <string>

#include "console/text_console.h"

namespace tarnsift::console {
namespace {

TEST(AnsiFrame, PcPaletteAndBlinkBecomeSgr) {
  struct Case {
    int foreground;
    int background;
    const char* sgr;
  };
  const Case cases[] = {
      {7, 0, "\x1b[0;37;40m"},     // light grey on black
      {1, 3, "\x1b[0;34;46m"},     // blue on cyan: PC 1 and 3 are ANSI 4 and 6
      {6, 4, "\x1b[0;33;41m"},     // brown on red: PC 6 and 4 are ANSI 3 and 1
      {15, 4, "\x1b[0;97;41m"},    // bright white on red
      {8, 7, "\x1b[0;90;47m"},     // dark grey on light grey
      {12, 1, "\x1b[0;91;44m"},    // light red on blue
      {30, 0, "\x1b[0;5;93;40m"},  // blinking yellow on black
      {17, 5, "\x1b[0;5;34;45m"},  // blinking blue on magenta
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AttributeSgr(MakeAttribute(c.foreground, c.background)), c.sgr)
        << c.foreground << " on " << c.background;
  }
}

TEST(AnsiFrame, RuleLineInUtf8AndThroughDecLineDrawing) {
  TextConsole screen;
  screen.MoveCursor(2, 1);
  screen.Print("\xC4\xC4 \x01");
  std::string utf8 = FullFrame(screen, {true, kRows});
  EXPECT_NE(utf8.find("\x1b[2;1H── ☺"), std::string::npos);
  EXPECT_EQ(utf8.find("\x1b(0"), std::string::npos);

  std::string ascii = FullFrame(screen, {false, kRows});
  EXPECT_NE(ascii.find("\x1b[2;1H\x1b(0qq\x1b(B O"), std::string::npos);
  for (unsigned char byte : ascii) EXPECT_LT(byte, 0x80);
}

TEST(AnsiFrame, FullFrameClearsAndDrawsEveryShownCell) {
  TextConsole screen(40);
  std::string frame = FullFrame(screen, {true, kRows});
  EXPECT_EQ(frame.rfind("\x1b[0m\x1b[2J\x1b[1;1H\x1b[0;37;40m", 0), 0u);
  EXPECT_NE(frame.find("\x1b[25;1H"), std::string::npos);
  EXPECT_EQ(frame.find("\x1b[26;1H"), std::string::npos);
  EXPECT_EQ(frame.find(std::string(41, ' ')), std::string::npos);  // the narrow width holds
}

TEST(AnsiFrame, ChangedCellsOnly) {
  TextConsole screen;
  screen.MoveCursor(5, 10);
  screen.Print("abc");
  TextConsole shown = screen;
  EXPECT_EQ(ChangedCells(screen, shown, {true, kRows}), "");

  screen.MoveCursor(5, 11);
  screen.SetColour(14, 1);
  screen.Print("B");
  screen.SetColour(7, 0);
  screen.MoveCursor(20, 70);
  screen.Print("x");
  screen.MoveCursor(20, 73);
  screen.Print("z");  // the two unchanged blanks between cost less than a move
  screen.MoveCursor(20, 79);
  screen.Print("!");
  EXPECT_EQ(ChangedCells(screen, shown, {true, kRows}),
            "\x1b[5;11H\x1b[0;93;44mB\x1b[20;70H\x1b[0;37;40mx  z\x1b[20;79H!");
}

TEST(AnsiFrame, RowsLimitedToTheTerminalsHeight) {
  TextConsole screen;
  TextConsole shown = screen;
  screen.MoveCursor(10, 1);
  screen.Print("seen");
  screen.MoveCursor(11, 1);
  screen.Print("hidden");
  FrameStyle ten_rows{true, 10};
  std::string changed = ChangedCells(screen, shown, ten_rows);
  EXPECT_NE(changed.find("seen"), std::string::npos);
  EXPECT_EQ(changed.find("hidden"), std::string::npos);
  std::string full = FullFrame(screen, ten_rows);
  EXPECT_EQ(full.find("\x1b[11;1H"), std::string::npos);
  EXPECT_EQ(full.find("hidden"), std::string::npos);
}

// The shell's prompt goes below the drawing, wherever the model's cursor is.
TEST(AnsiFrame, ClosingSequenceStandsTheCursorBelowTheDrawing) {
  const auto closing = [](int row) {
    return "\x1b[0m\x1b[" + std::to_string(row) + ";1H\x1b[?25h";
  };
  TextConsole screen;
  screen.Clear();
  EXPECT_EQ(ClosingSequence(screen, {true, kRows}), closing(1));
  screen.MoveCursor(20, 8);
  screen.Print("Hit 'A' to abort anytime");
  screen.MoveCursor(13, 17);  // the model's cursor after the summary
  screen.Print(" 2 ");
  EXPECT_EQ(ClosingSequence(screen, {true, kRows}), closing(21));
  EXPECT_EQ(ClosingSequence(screen, {true, 20}), closing(20));  // the terminal's last row
  EXPECT_EQ(ClosingSequence(screen, {true, 10}), closing(10));

  screen.SetColour(15, 4);  // blanks on red show
  screen.MoveCursor(22, 1);
  screen.Print("   ");
  EXPECT_EQ(ClosingSequence(screen, {true, kRows}), closing(23));
  screen.SetColour(7, 0);
  screen.MoveCursor(25, 1);
  screen.Print("x");  // nothing below the last row: no scrolling
  EXPECT_EQ(ClosingSequence(screen, {true, kRows}), closing(25));
}

TEST(AnsiFrame, LocaleNamesUtf8AsSetlocaleWould) {
  EXPECT_TRUE(LocaleIsUtf8(nullptr, nullptr, "en_US.UTF-8"));
  EXPECT_TRUE(LocaleIsUtf8("", "de_DE.utf8", "C"));
  EXPECT_FALSE(LocaleIsUtf8("C", "en_US.UTF-8", "en_US.UTF-8"));  // LC_ALL wins
  EXPECT_FALSE(LocaleIsUtf8(nullptr, nullptr, "en_US.ISO-8859-1"));
  EXPECT_FALSE(LocaleIsUtf8(nullptr, nullptr, nullptr));
}

}  // namespace
}  // namespace tarnsift::console
