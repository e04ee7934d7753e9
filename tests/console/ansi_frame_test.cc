#include "console/ansi_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <utility>

#include "console/screen_model.h"

namespace tarnsift::console {
namespace {

// The cells a frame writes a character into, as a terminal without line
// wrapping would see them: cursor moves and glyphs, other sequences skipped.
std::set<std::pair<int, int>> CellsWritten(const std::string& frame) {
  std::set<std::pair<int, int>> cells;
  int row = 1;
  int column = 1;
  for (std::size_t at = 0; at < frame.size();) {
    const auto byte = static_cast<unsigned char>(frame[at]);
    if (byte == 0x1b && frame.compare(at, 2, "\x1b(") == 0) {
      at += 3;
    } else if (byte == 0x1b) {
      const std::size_t end = frame.find_first_of("@ABCDEFGHJKSTfmhl", at + 2);
      if (frame[end] == 'H') std::sscanf(frame.c_str() + at, "\x1b[%d;%dH", &row, &column);
      at = end + 1;
    } else {
      cells.insert({row, column++});
      do ++at;
      while (at < frame.size() && (static_cast<unsigned char>(frame[at]) & 0xC0) == 0x80);
    }
  }
  return cells;
}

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
  ScreenModel screen;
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
  ScreenModel screen(40);
  std::string frame = FullFrame(screen, {true, kRows});
  EXPECT_EQ(frame.rfind("\x1b[0m\x1b[2J\x1b[1;1H\x1b[0;37;40m", 0), 0u);
  EXPECT_NE(frame.find("\x1b[25;1H"), std::string::npos);
  EXPECT_EQ(frame.find("\x1b[26;1H"), std::string::npos);
  EXPECT_EQ(frame.find(std::string(41, ' ')), std::string::npos);  // the narrow width holds
}

TEST(AnsiFrame, ChangedCellsOnly) {
  ScreenModel screen;
  screen.MoveCursor(5, 10);
  screen.Print("abc");
  ScreenModel shown = screen;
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
  ScreenModel screen;
  ScreenModel shown = screen;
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

// A terminal narrowed or shortened after the start shows what fits: no cell
// past its edges, none wrapped, and never its last cell, so it never scrolls.
TEST(AnsiFrame, FramesAreClippedToTheTerminalAndNeverWriteItsLastCell) {
  const struct {
    int model_width, rows, columns;
  } sizes[] = {{80, 25, 80}, {80, 25, 76}, {80, 20, 60}, {80, 30, 100}, {76, 25, 76}, {76, 25, 80}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size.model_width) + " wide model, terminal " +
                 std::to_string(size.rows) + "x" + std::to_string(size.columns));
    ScreenModel blank(size.model_width);
    ScreenModel screen(size.model_width);
    for (int row = 1; row <= kRows; ++row) {
      screen.MoveCursor(row, 1);
      screen.PrintWithoutLineEnd(std::string(static_cast<std::size_t>(size.model_width), 'x'));
    }
    std::set<std::pair<int, int>> expected;
    for (int row = 1; row <= std::min(size.rows, kRows); ++row) {
      for (int column = 1; column <= std::min(size.columns, size.model_width); ++column) {
        if (row != size.rows || column != size.columns) expected.insert({row, column});
      }
    }
    const FrameStyle style{true, size.rows, size.columns};
    EXPECT_EQ(CellsWritten(FullFrame(screen, style)), expected);
    EXPECT_EQ(CellsWritten(ChangedCells(screen, blank, style)), expected);
  }
}

// The shell's prompt goes on a row of its own below the drawing, wherever the
// model's cursor is; the terminal scrolls for it only when the drawing
// reaches its last row.
TEST(AnsiFrame, ClosingSequenceStandsTheCursorBelowTheDrawing) {
  const auto closing = [](int row) {
    return "\x1b[0m\x1b[" + std::to_string(row) + ";1H\x1b[?25h";
  };
  const auto scrolled = [](int row) {
    return "\x1b[0m\x1b[" + std::to_string(row) + ";1H\r\n\x1b[?25h";
  };
  ScreenModel screen;
  screen.Clear();
  EXPECT_EQ(ClosingSequence(screen, {true, kRows}), closing(1));
  screen.MoveCursor(20, 8);
  screen.Print("Hit 'A' to abort anytime");
  screen.MoveCursor(13, 17);  // the model's cursor after the summary
  screen.Print(" 2 ");
  EXPECT_EQ(ClosingSequence(screen, {true, kRows}), closing(21));
  EXPECT_EQ(ClosingSequence(screen, {true, 21}), closing(21));
  EXPECT_EQ(ClosingSequence(screen, {true, 20}), scrolled(20));  // the hint on the last row
  EXPECT_EQ(ClosingSequence(screen, {true, 10}), scrolled(10));  // the drawing goes on below
  // Kept spans the terminal leaves out follow as text; a blank one does not.
  const RowSpan kept[] = {{13, 1, 45}, {14, 1, 45}};
  EXPECT_EQ(ClosingSequence(screen, {false, 12}, kept), scrolled(12) + "                 2\r\n");
  EXPECT_EQ(ClosingSequence(screen, {true, 13}, kept), scrolled(13));

  screen.SetColour(15, 4);  // blanks on red show
  screen.MoveCursor(22, 1);
  screen.Print("   ");
  EXPECT_EQ(ClosingSequence(screen, {true, kRows}), closing(23));
  screen.SetColour(7, 0);
  screen.MoveCursor(25, 1);
  screen.Print("x");
  EXPECT_EQ(ClosingSequence(screen, {true, kRows}), scrolled(25));
  EXPECT_EQ(ClosingSequence(screen, {true, 30}), closing(26));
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
