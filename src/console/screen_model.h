// The screen model: 25 rows of cells, each a code page 437 byte and a PC
// attribute, with the current colour and the cursor. Every screen the program
// shows is drawn here; back ends only present it. No I/O happens here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnsift::console {

constexpr int kRows = 25;
constexpr int kColumns = 80;

// PC attribute byte: bits 0-3 foreground, bits 4-6 background, bit 7 blink.
struct Cell {
  std::uint8_t ch = ' ';
  std::uint8_t attr = 0x07;
  bool operator==(const Cell&) const = default;
};

// Columns `first` to `last` of one row of the screen.
struct RowSpan {
  int row;
  int first;
  int last;
};

// The attribute for foreground 0 to 31 (16 to 31 blink) on background 0 to 7.
std::uint8_t MakeAttribute(int foreground, int background);

// A number's text form: the sign position, then at most 7 significant digits,
// with 10,000,000 and more in exponent form (" 1234", " 1.234568E+07").
std::string PlainNumberText(std::int64_t value);

class ScreenModel {
 public:
  // `width` is the screen's width, 1 to 80 (a narrower terminal).
  explicit ScreenModel(int width = kColumns);

  int width() const { return width_; }

  void Clear();
  void SetColour(int foreground, int background);
  // Fails with "Illegal function call" outside row 1-25, column 1-width; a
  // column that only a narrower terminal lacks says so in the detail.
  void MoveCursor(int row, int column);
  // Fails as MoveCursor does, before anything is drawn, when a screen that
  // reaches column `columns` cannot be drawn: "needs 73 columns, the terminal
  // has 70".
  void RequireColumns(int columns) const;
  // Prints the text, then ends the line.
  void Print(std::string_view text);
  // Prints the text and leaves the cursor after it, so that a prompt keeps
  // its row until its line is ended by a later Print.
  void PrintWithoutLineEnd(std::string_view text);
  // Prints PlainNumberText(value) and one blank, then ends the line.
  void PrintNumber(std::int64_t value);
  // Prints the value right-aligned in `width` cells, then ends the line; a
  // value too long for them is printed whole after a "%".
  void PrintRightAligned(std::int64_t value, std::size_t width);

  // Cursor, 1-based; column() is width()+1 while the cursor is pending past
  // the last column.
  int row() const { return row_; }
  int column() const { return column_; }
  std::uint8_t colour() const { return colour_; }

  const Cell& At(int row, int column) const { return cells_[row - 1][column - 1]; }
  // The code page 437 bytes of a row, all 80 cells.
  std::string RowText(int row) const;

  // Bumped by every change of a cell, so a back end can skip unchanged frames.
  std::uint64_t generation() const { return generation_; }
  // Rows scrolled off the top so far, so that a caller can follow the rows
  // it printed.
  std::uint64_t rows_scrolled() const { return rows_scrolled_; }
  // Bells sounded since the last call.
  int TakeBells();

 private:
  // Acts on a control character or shows the byte's glyph.
  void PutByte(std::uint8_t ch);
  void Tab();
  void PutChar(std::uint8_t ch);
  void EndLine();
  void ScrollUp();
  void FillRow(int row);
  // Stores a cell, bumping the generation only when it changes.
  void SetCell(Cell& cell, Cell value);

  int width_;
  int row_ = 1;
  int column_ = 1;
  std::uint8_t colour_ = 0x07;
  int bells_ = 0;
  std::uint64_t generation_ = 0;
  std::uint64_t rows_scrolled_ = 0;
  std::array<std::array<Cell, kColumns>, kRows> cells_{};
};

}  // namespace tarnsift::console
