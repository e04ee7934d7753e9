/*
 * Pins down how a ScreenModel turns printed bytes into cells, colours and cursor moves, at full
 * and at reduced width. Most tests take the same path: MoveCursor places the cursor, Print writes
 * a text, and RowText, At or the cursor show the result. Print also ends the line, so the cursor
 * usually ends up a row below the last character. Rows and columns count from 1.
 */
#include "console/screen_model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "base/failure.h"

namespace tarnsift::console {
namespace {

// The row's bytes from `column` on, `length` of them.
std::string Cells(const ScreenModel& screen, int row, int column, int length) {
  // Columns count from 1 and string positions from 0, hence the subtraction.
  return screen.RowText(row).substr(column - 1, length);
}

// The cursor's row and column.
std::pair<int, int> CursorOf(const ScreenModel& screen) { return {screen.row(), screen.column()}; }

TEST(ScreenModel, StartsBlankInGreyOnBlack) {
  ScreenModel screen;
  EXPECT_EQ(CursorOf(screen), std::make_pair(1, 1));
  EXPECT_EQ(screen.colour(), 0x07);
  for (int r = 1; r <= kRows; ++r) EXPECT_EQ(screen.RowText(r), std::string(kColumns, ' '));
  EXPECT_EQ(screen.At(25, 80), (Cell{' ', 0x07}));
}

// The background goes into bits 4 to 6 and the foreground into the low four bits; foregrounds 16
// to 31 are 0 to 15 with the blink bit 0x80 set. So 30 on 0 is 14 + 0x80 = 0x8E, and 16 on 7 is
// 0x00 + 0x70 + 0x80 = 0xF0.
TEST(ScreenModel, MakeAttributeMapsBlinkingForegrounds) {
  EXPECT_EQ(MakeAttribute(7, 0), 0x07);
  EXPECT_EQ(MakeAttribute(15, 4), 0x4F);
  EXPECT_EQ(MakeAttribute(30, 0), 0x8E);  // blinking yellow
  EXPECT_EQ(MakeAttribute(16, 7), 0xF0);
  EXPECT_THROW(MakeAttribute(32, 0), Failure);
  EXPECT_THROW(MakeAttribute(7, 8), Failure);
}

TEST(ScreenModel, PrintWritesInCurrentColourAndKeepsTheRestOfTheRow) {
  ScreenModel screen;
  screen.MoveCursor(3, 1);
  screen.Print("abcdefgh");
  screen.SetColour(14, 1);
  screen.MoveCursor(3, 3);
  screen.Print("XY");
  EXPECT_EQ(Cells(screen, 3, 1, 9), "abXYefgh ");
  // Yellow 14 on blue 1 gives 0x1E; the cells on either side of the two letters keep their old
  // colour.
  EXPECT_EQ(screen.At(3, 3).attr, 0x1E);
  EXPECT_EQ(screen.At(3, 5).attr, 0x07);
  EXPECT_EQ(CursorOf(screen), std::make_pair(4, 1));
}

// A prompt on the last scrolling row stays there until its line is ended.
TEST(ScreenModel, PrintWithoutLineEndKeepsTheRowUntilTheNextPrint) {
  ScreenModel screen;
  screen.MoveCursor(1, 1);
  screen.Print("top");
  screen.MoveCursor(24, 1);
  screen.PrintWithoutLineEnd("Hit any key");
  EXPECT_EQ(Cells(screen, 24, 1, 12), "Hit any key ");
  EXPECT_EQ(Cells(screen, 1, 1, 3), "top");
  EXPECT_EQ(CursorOf(screen), std::make_pair(24, 12));
  // An empty Print ends the pending line. Row 24 is the last one that scrolls, so rows 1 to 24
  // move up and the prompt lands on row 23.
  screen.Print("");
  EXPECT_EQ(Cells(screen, 23, 1, 11), "Hit any key");
  EXPECT_EQ(CursorOf(screen), std::make_pair(24, 1));
  // The fit test still ends the line first for a text longer than the room.
  screen.MoveCursor(5, 75);
  // From column 75 the room is 80 - 75 + 1 = 6 cells, too few for eight bytes.
  screen.PrintWithoutLineEnd("too long");
  EXPECT_EQ(Cells(screen, 6, 1, 8), "too long");
  EXPECT_EQ(CursorOf(screen), std::make_pair(6, 9));
}

TEST(ScreenModel, EmptyTextOnlyEndsTheLine) {
  ScreenModel screen;
  screen.MoveCursor(5, 40);
  const auto before = screen.generation();
  screen.Print("");
  EXPECT_EQ(CursorOf(screen), std::make_pair(6, 1));
  // Only the cursor moved; no cell changed, so there is nothing new to draw.
  EXPECT_EQ(screen.generation(), before);
}

// 48 characters from column 32 end at 32 + 48 - 1 = 79, so columns 31 and 80 must stay blank and
// the text must not wrap.
TEST(ScreenModel, TitleFillsColumns32To79) {
  ScreenModel screen;
  screen.MoveCursor(1, 32);
  screen.Print(std::string(48, 'T'));
  EXPECT_EQ(Cells(screen, 1, 31, 50), " " + std::string(48, 'T') + " ");
  EXPECT_EQ(CursorOf(screen), std::make_pair(2, 1));
}

// The room is 80 - 76 + 1 = 5 cells. A text of exactly that length stays, while one byte more
// moves the whole text down instead of splitting it, and the row it left is untouched.
TEST(ScreenModel, FitTestMovesATooLongTextToTheNextRow) {
  ScreenModel screen;
  screen.MoveCursor(2, 76);
  screen.Print("12345");  // room is 5: fits
  EXPECT_EQ(Cells(screen, 2, 76, 5), "12345");
  screen.MoveCursor(4, 76);
  screen.Print("123456");  // room is 5: starts on the next row
  EXPECT_EQ(Cells(screen, 4, 76, 5), "     ");
  EXPECT_EQ(Cells(screen, 5, 1, 7), "123456 ");
  EXPECT_EQ(screen.row(), 6);
}

// The bell takes no cell but counts as a byte in the fit test. At column 79 the two letters alone
// would fit, yet the three bytes exceed the room of two and move to row 5.
TEST(ScreenModel, FitTestCountsControlCharacters) {
  ScreenModel screen;
  screen.MoveCursor(2, 78);
  screen.Print("ab\a");  // three bytes, room three
  EXPECT_EQ(Cells(screen, 2, 78, 2), "ab");
  screen.MoveCursor(4, 79);
  screen.Print("ab\a");
  EXPECT_EQ(Cells(screen, 5, 1, 2), "ab");
}

// A text that starts in column 1 gains nothing by moving down, so it stays on its row and wraps
// after 80 cells; the line end then leads from row 3 to row 4.
TEST(ScreenModel, LongTextFromColumnOneWrapsAtTheLastColumn) {
  ScreenModel screen;
  screen.MoveCursor(2, 1);
  screen.Print(std::string(80, 'a') + "bc");
  EXPECT_EQ(screen.RowText(2), std::string(80, 'a'));
  EXPECT_EQ(Cells(screen, 3, 1, 3), "bc ");
  EXPECT_EQ(screen.row(), 4);
}

// Ten characters from column 71 fill the row up to column 80. The wrap is still pending when the
// line ends, so the two together advance one row, not two.
TEST(ScreenModel, TextThatFillsTheRowLeavesNoBlankRow) {
  ScreenModel screen;
  screen.MoveCursor(2, 71);
  screen.Print("0123456789");
  EXPECT_EQ(CursorOf(screen), std::make_pair(3, 1));
  screen.Print("next");
  EXPECT_EQ(Cells(screen, 3, 1, 4), "next");
}

// Writing column 80 does not wrap at once: the cursor waits past the edge, and the next character
// is what starts the new row. These cases move the cursor in that state and look where the
// following character lands.
TEST(ScreenModel, CursorIsPendingAfterTheLastColumn) {
  ScreenModel screen;
  screen.MoveCursor(2, 1);
  screen.Print(std::string(79, '.') +
               "x\x1d"
               "y");  // left from pending: column 80
  EXPECT_EQ(screen.At(2, 80).ch, 'y');
  EXPECT_EQ(screen.row(), 3);
  screen.MoveCursor(5, 1);
  screen.Print(std::string(80, '.') +
               "\x1c"
               "z");  // right keeps it pending
  EXPECT_EQ(screen.At(6, 1).ch, 'z');
  screen.MoveCursor(10, 1);
  screen.Print(std::string(80, '.') +
               "\x1e"
               "u");  // up keeps it pending on row 9
  EXPECT_EQ(screen.At(10, 1).ch, 'u');
  EXPECT_EQ(screen.At(9, 1).ch, ' ');
  screen.MoveCursor(12, 1);
  // 78 dots leave the cursor at column 79. The first move right reaches column 80 and the other
  // two do nothing; unlike a printed character, they don't make the wrap pending.
  screen.Print(std::string(78, '.') +
               "\x1c\x1c\x1c"
               "r");  // right stops at column 80
  EXPECT_EQ(screen.At(12, 79).ch, ' ');
  EXPECT_EQ(screen.At(12, 80).ch, 'r');
}

TEST(ScreenModel, SixLinesFromRow23ScrollRows1To24UpByFive) {
  ScreenModel screen;
  // Row 25 comes first because ending a line there scrolls rows 1 to 24, which would shift the
  // numbered rows if they were already in place.
  screen.MoveCursor(25, 1);
  screen.Print("row 25");
  for (int r = 1; r <= 23; ++r) {
    screen.MoveCursor(r, 1);
    screen.Print("row " + std::to_string(r));
  }
  screen.SetColour(15, 1);
  screen.MoveCursor(23, 1);
  // The first line fits on row 23 and leaves the cursor on row 24. Each of the other five ends on
  // row 24 and scrolls once, so "new 1" rises from row 23 to row 18 and "new 6" ends on row 23.
  for (int i = 1; i <= 6; ++i) screen.Print("new " + std::to_string(i));
  for (int r = 1; r <= 17; ++r) {
    std::string moved = "row " + std::to_string(r + 5);
    moved.resize(7, ' ');
    EXPECT_EQ(Cells(screen, r, 1, 7), moved) << r;
  }
  for (int r = 18; r <= 23; ++r) EXPECT_EQ(Cells(screen, r, 1, 5), "new " + std::to_string(r - 17));
  EXPECT_EQ(screen.RowText(24), std::string(80, ' '));
  // Rows 20 to 24 came in by scrolling, in the current colour.
  for (int r = 20; r <= 24; ++r) EXPECT_EQ(screen.At(r, 80).attr, 0x1F) << r;
  // This is the former row 24, five rows higher; its text changed, but its last cell was never
  // rewritten and keeps the first colour.
  EXPECT_EQ(screen.At(19, 80).attr, 0x07);
  EXPECT_EQ(Cells(screen, 25, 1, 7), "row 25 ");  // row 25 never scrolls
  EXPECT_EQ(CursorOf(screen), std::make_pair(24, 1));
}

// The text on row 25 stays put, but its line end scrolls the rows above by one and leaves the
// cursor on row 24. "top" was on row 1 and is lost.
TEST(ScreenModel, PrintOnRow25ScrollsTheRowsAbove) {
  ScreenModel screen;
  screen.MoveCursor(1, 1);
  screen.Print("top");
  screen.MoveCursor(25, 1);
  screen.Print("bottom");
  EXPECT_EQ(Cells(screen, 25, 1, 6), "bottom");
  EXPECT_EQ(Cells(screen, 1, 1, 3), "   ");
  EXPECT_EQ(screen.row(), 24);
}

struct ControlCase {
  const char* name;
  std::string text;  // printed at row 5, column 5 onto a row of dots
  std::string row5;  // the first 20 cells of row 5 afterwards
  int row;           // the cursor afterwards
  int column;
};

// The line end adds one row to wherever the code led, so a line feed from row 5 gives row 7 and
// home gives row 2. Tab stops lie at columns 9, 17 and so on: after "a" in column 5 the tab blanks
// columns 6 to 8, and from column 9 itself it goes on to 17.
TEST(ScreenModel, ControlCharactersActOnTheScreen) {
  const ControlCase cases[] = {
      {"bell", "a\ab", "....ab..............", 6, 1},
      {"tab", "a\tb", "....a   b...........", 6, 1},
      {"tab on a stop", "abcd\tb", "....abcd        b...", 6, 1},
      {"line feed", "a\nb", "....a...............", 7, 1},
      {"carriage return", "a\rb", "....a...............", 7, 1},
      {"home", "a\vb", "....a...............", 2, 1},
      {"right",
       "a\x1c"
       "b",
       "....a.b.............", 6, 1},
      {"left",
       "ab\x1d"
       "c",
       "....ac..............", 6, 1},
      {"up",
       "a\x1e"
       "b",
       "....a...............", 5, 1},
      {"down",
       "a\x1f"
       "b",
       "....a...............", 7, 1},
      {"glyphs", std::string("\0\x01\x08\x7f\xc4", 5),
       std::string("....\0\x01\x08\x7f\xc4", 9) + "...........", 6, 1},
  };
  for (const ControlCase& c : cases) {
    ScreenModel screen;
    screen.MoveCursor(5, 1);
    // The dots tell a cell that was blanked, as by a tab, from one that was merely skipped, as by
    // a move right.
    screen.Print(std::string(80, '.'));
    screen.MoveCursor(5, 5);
    screen.Print(c.text);
    EXPECT_EQ(Cells(screen, 5, 1, 20), c.row5) << c.name;
    EXPECT_EQ(CursorOf(screen), std::make_pair(c.row, c.column)) << c.name;
  }
}

// Complements the table above, which reads only row 5. Up and down keep the column, so after "a"
// in column 5 the next letter lands in column 6 of the neighbouring row.
TEST(ScreenModel, MovesLandWhereTheCodesPoint) {
  ScreenModel screen;
  screen.MoveCursor(5, 5);
  screen.Print(
      "a\x1e"
      "b");  // b one row up, right of a
  EXPECT_EQ(screen.At(4, 6).ch, 'b');
  screen.MoveCursor(5, 5);
  screen.Print(
      "a\x1f"
      "c");
  EXPECT_EQ(screen.At(6, 6).ch, 'c');
  screen.MoveCursor(8, 8);
  screen.Print("\vh");
  EXPECT_EQ(screen.At(1, 1).ch, 'h');
}

TEST(ScreenModel, CursorMovesStopAtTheEdges) {
  ScreenModel screen;
  screen.MoveCursor(1, 1);
  screen.Print(
      "\x1e\x1d"
      "a");
  EXPECT_EQ(screen.At(1, 1).ch, 'a');
  screen.MoveCursor(25, 1);
  // 79 blanks, not 80, put the cursor on column 80 without a pending wrap, so down and right both
  // meet an edge.
  screen.Print(std::string(79, ' ') +
               "\x1f\x1c"
               "b");
  EXPECT_EQ(screen.At(25, 80).ch, 'b');
}

// The count adds up over several Print calls, and taking it sets it back to zero, so no bell is
// reported twice.
TEST(ScreenModel, BellsAreCountedUntilTaken) {
  ScreenModel screen;
  screen.Print("\a\a");
  screen.Print("\a");
  EXPECT_EQ(screen.TakeBells(), 3);
  EXPECT_EQ(screen.TakeBells(), 0);
}

TEST(ScreenModel, FormFeedClearsInTheCurrentColour) {
  ScreenModel screen;
  screen.MoveCursor(10, 10);
  screen.Print("old");
  screen.SetColour(2, 4);
  // The form feed wipes the "x" too, clears all rows including 25 and sends the cursor home, where
  // "y" is printed.
  screen.Print("x\fy");
  EXPECT_EQ(Cells(screen, 10, 10, 3), "   ");
  EXPECT_EQ(screen.At(1, 1), (Cell{'y', 0x42}));
  EXPECT_EQ(screen.At(25, 80), (Cell{' ', 0x42}));
  EXPECT_EQ(screen.row(), 2);
}

TEST(ScreenModel, TabWithNoStopLeftFillsTheRowAndLeavesThePendingState) {
  struct TabCase {
    int column;
    int blanks;
  };
  // The last stop is column 73. From 65 the tab reaches it with 8 blanks; from 73 on it fills up
  // to column 80, and "x" wraps to row 4.
  for (const TabCase c : {TabCase{65, 8}, TabCase{73, 8}, TabCase{74, 7}, TabCase{80, 1}}) {
    ScreenModel screen;
    screen.MoveCursor(3, 1);
    screen.Print(std::string(80, '.'));
    screen.MoveCursor(3, 1);
    // Starting in column 1 keeps the fit test from moving the text, even when it is 81 bytes long.
    screen.Print(std::string(c.column - 1, '.') + "\tx");
    EXPECT_EQ(Cells(screen, 3, c.column, c.blanks), std::string(c.blanks, ' ')) << c.column;
    const int x_column = c.column + c.blanks;
    if (x_column <= 80) {
      EXPECT_EQ(screen.At(3, x_column).ch, 'x') << c.column;
    } else {
      EXPECT_EQ(screen.At(4, 1).ch, 'x') << c.column;
    }
  }
}

TEST(ScreenModel, TabFromPendingStartsTheNextRow) {
  ScreenModel screen;
  screen.MoveCursor(3, 1);
  // The pending wrap is carried out first, so the tab runs from column 1 of row 4 to column 9.
  screen.Print(std::string(80, '.') + "\tx");
  EXPECT_EQ(Cells(screen, 4, 1, 10), "        x ");
}

TEST(ScreenModel, MoveCursorOutsideTheScreenFails) {
  ScreenModel screen;
  // The first four positions are each one step past a single limit; the far corner, tried last, is
  // still valid.
  const int bad[][2] = {{0, 1}, {26, 1}, {1, 0}, {1, 81}, {-1, -1}};
  for (const auto& position : bad) {
    try {
      screen.MoveCursor(position[0], position[1]);
      ADD_FAILURE() << position[0] << "," << position[1] << " accepted";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.kind(), FailureKind::kCursorOffScreen);
    }
  }
  screen.MoveCursor(25, 80);
  EXPECT_EQ(screen.row(), 25);
}

TEST(ScreenModel, NarrowScreenUsesItsWidthEverywhere) {
  ScreenModel screen(60);
  EXPECT_NO_THROW(screen.MoveCursor(1, 60));
  for (const int column : {61, 80, 81}) {
    try {
      screen.MoveCursor(1, column);
      ADD_FAILURE() << column << " accepted";
    } catch (const Failure& failure) {
      // Only a column that an 80-column screen has blames the terminal.
      EXPECT_EQ(failure.ReportText(), column <= 80 ? "Illegal function call: needs " +
                                                         std::to_string(column) +
                                                         " columns, the terminal has 60"
                                                   : "Illegal function call");
    }
  }
  screen.MoveCursor(2, 55);
  screen.Print("1234567");  // room is 6: starts the next row
  EXPECT_EQ(Cells(screen, 3, 1, 7), "1234567");
  screen.MoveCursor(5, 1);
  screen.Print(std::string(62, 'w'));
  // RowText returns 80 cells at any width; those past the screen's own width stay blank.
  EXPECT_EQ(screen.RowText(5), std::string(60, 'w') + std::string(20, ' '));
  EXPECT_EQ(Cells(screen, 6, 1, 3), "ww ");
  screen.MoveCursor(8, 58);
  screen.Print("\tx");  // no tab stop left: fills to column 60, then pending
  EXPECT_EQ(Cells(screen, 8, 58, 3), "   ");
  EXPECT_EQ(screen.At(9, 1).ch, 'x');
}

TEST(ScreenModel, GenerationChangesOnlyWithTheCells) {
  ScreenModel screen;
  const auto start = screen.generation();
  screen.MoveCursor(4, 4);
  screen.SetColour(12, 0);
  EXPECT_EQ(screen.generation(), start);
  screen.Print("x");
  const auto after_print = screen.generation();
  EXPECT_GT(after_print, start);
  screen.MoveCursor(4, 4);
  // The colour is also unchanged since the first print, so the cell is equal in both parts.
  screen.Print("x");  // the same cell again
  EXPECT_EQ(screen.generation(), after_print);
  screen.Clear();
  EXPECT_GT(screen.generation(), after_print);
}

// Numbers of up to seven digits are written out, with a blank in place of a plus sign. Larger ones
// are rounded to seven digits with an exponent, and trailing zeros go: 10000005 is 1.0000005E+07
// and rounds up to 1.000001E+07, while 99999995 carries over to 1E+08. The smallest 64-bit value
// has no positive counterpart in its type, so its sign can't be handled by plain negation.
TEST(ScreenModel, PlainNumberForms) {
  struct NumberCase {
    std::int64_t value;
    const char* text;
  };
  const NumberCase cases[] = {
      {0, " 0"},
      {5, " 5"},
      {1234, " 1234"},
      {9999999, " 9999999"},
      {10000000, " 1E+07"},
      {10000004, " 1E+07"},
      {10000005, " 1.000001E+07"},
      {12345678, " 1.234568E+07"},
      {12345650, " 1.234565E+07"},
      {99999994, " 9.999999E+07"},
      {99999995, " 1E+08"},
      {120000000, " 1.2E+08"},
      {1000000000, " 1E+09"},
      {-3, "-3"},
      {-9999999, "-9999999"},
      {-12345678, "-1.234568E+07"},
      {std::numeric_limits<std::int64_t>::max(), " 9.223372E+18"},
      {std::numeric_limits<std::int64_t>::min(), "-9.223372E+18"},
  };
  for (const NumberCase& c : cases) EXPECT_EQ(PlainNumberText(c.value), c.text) << c.value;
}

TEST(ScreenModel, PrintNumberAddsOneBlankAndTakesTheFitTest) {
  ScreenModel screen;
  screen.MoveCursor(2, 1);
  screen.Print("##########");
  screen.MoveCursor(2, 1);
  screen.PrintNumber(1234);
  // The sign blank, four digits and one trailing blank make six cells; the hashes after them show
  // that nothing more is written.
  EXPECT_EQ(Cells(screen, 2, 1, 8), " 1234 ##");
  EXPECT_EQ(screen.row(), 3);
  screen.MoveCursor(4, 76);
  screen.PrintNumber(1234);  // six cells, room five
  EXPECT_EQ(Cells(screen, 5, 1, 6), " 1234 ");
}

TEST(ScreenModel, PrintRightAlignedFillsItsCells) {
  struct FieldCase {
    std::int64_t value;
    const char* cells;
  };
  // Short values are padded with blanks on the left to three digits. A value too long for the
  // field is not cut: it is printed whole after a percent sign.
  for (const FieldCase c : {FieldCase{0, "  0."}, FieldCase{42, " 42."}, FieldCase{100, "100."},
                            FieldCase{1234, "%1234"}}) {
    ScreenModel screen;
    screen.MoveCursor(3, 1);
    screen.Print(".....");
    screen.MoveCursor(3, 1);
    screen.PrintRightAligned(c.value, 3);
    EXPECT_EQ(Cells(screen, 3, 1, static_cast<int>(std::string(c.cells).size())), c.cells);
    EXPECT_EQ(screen.row(), 4);
  }
}

}  // namespace
}  // namespace tarnsift::console
