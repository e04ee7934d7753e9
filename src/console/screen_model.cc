/*
 * Turns text and control bytes into cells of an in-memory grid, and integers into the text form
 * printed there. Printed text passes through PrintWithoutLineEnd to PutByte, which either acts on
 * a control byte or hands the glyph to PutChar. Cursor and current colour are shared state: they
 * persist between calls, so a caller sets both before it prints. Rows 1 to 24 scroll as one block,
 * while row 25 changes only when the cursor is placed there or the screen is cleared.
 */
#include "console/screen_model.h"

#include <algorithm>
#include <string>

#include "base/failure.h"

namespace tarnsift::console {
namespace {

constexpr int kScrollRows = 24;  // row 25 never scrolls
constexpr int kTabStep = 8;      // tab stops at columns 9, 17, 25, ...
constexpr std::int64_t kExponentFrom = 10'000'000;
constexpr std::size_t kSignificantDigits = 7;

constexpr std::uint8_t kBell = 7;
constexpr std::uint8_t kTab = 9;
constexpr std::uint8_t kLineFeed = 10;
constexpr std::uint8_t kHome = 11;
constexpr std::uint8_t kFormFeed = 12;
constexpr std::uint8_t kCarriageReturn = 13;
constexpr std::uint8_t kCursorRight = 28;
constexpr std::uint8_t kCursorLeft = 29;
constexpr std::uint8_t kCursorUp = 30;
constexpr std::uint8_t kCursorDown = 31;

// The magnitude as an unsigned value, so that INT64_MIN has one too.
std::uint64_t Magnitude(std::int64_t value) {
  const auto bits = static_cast<std::uint64_t>(value);
  return value < 0 ? ~bits + 1 : bits;
}

// Digits of a magnitude of 10,000,000 or more: 7 significant digits rounded
// half up, trailing zeros dropped, then the exponent of at least two digits.
std::string ExponentDigits(const std::string& digits) {
  int exponent = static_cast<int>(digits.size()) - 1;
  std::uint64_t mantissa = std::stoull(digits.substr(0, kSignificantDigits));
  // This index exists because callers pass at least eight digits. 12345678 gives mantissa 1234567
  // and next digit 8, so it becomes 1234568 and the text 1.234568E+07.
  if (digits[kSignificantDigits] >= '5') ++mantissa;
  if (mantissa == 10'000'000) {  // 9999999.5 and up carry into the next power
    mantissa = 1'000'000;
    ++exponent;
  }
  std::string kept = std::to_string(mantissa);
  // The mantissa is at least 1000000, so its first digit always survives: 10,000,000 leaves "1"
  // and the text 1E+07, without a point.
  kept.erase(kept.find_last_not_of('0') + 1);
  std::string text(1, kept[0]);
  if (kept.size() > 1) text.append(".").append(kept, 1);
  text.append(exponent < 10 ? "E+0" : "E+").append(std::to_string(exponent));
  return text;
}

}  // namespace

std::uint8_t MakeAttribute(int foreground, int background) {
  if (foreground < 0 || foreground > 31 || background < 0 || background > 7) {
    throw Failure(FailureKind::kColourOutOfRange);
  }
  const int blink = foreground >= 16 ? 0x80 : 0;
  // Foreground 31 on background 4 gives 0x80, 0x40 and 0x0F, together 0xCF.
  return static_cast<std::uint8_t>(blink | background << 4 | (foreground & 0x0F));
}

std::string PlainNumberText(std::int64_t value) {
  const std::uint64_t magnitude = Magnitude(value);
  std::string digits = std::to_string(magnitude);
  if (magnitude >= static_cast<std::uint64_t>(kExponentFrom)) digits = ExponentDigits(digits);
  std::string text(1, value < 0 ? '-' : ' ');
  text.append(digits);
  return text;
}

ScreenModel::ScreenModel(int width) : width_(std::clamp(width, 1, kColumns)) {}

void ScreenModel::Clear() {
  for (int row = 1; row <= kRows; ++row) FillRow(row);
  row_ = 1;
  column_ = 1;
}

void ScreenModel::SetColour(int foreground, int background) {
  colour_ = MakeAttribute(foreground, background);
}

void ScreenModel::MoveCursor(int row, int column) {
  // Tested first so that a column within 80 but beyond this width gets the more telling failure:
  // at width 70, column 73 is too narrow a screen, column 81 is off screen. The cursor is
  // unchanged after either.
  if (row >= 1 && row <= kRows && column <= kColumns) RequireColumns(column);
  if (row < 1 || row > kRows || column < 1 || column > width_) {
    throw Failure(FailureKind::kCursorOffScreen);
  }
  row_ = row;
  column_ = column;
}

void ScreenModel::RequireColumns(int columns) const {
  if (columns <= width_) return;
  throw Failure(
      FailureKind::kScreenTooNarrow,
      "needs " + std::to_string(columns) + " columns, the terminal has " + std::to_string(width_));
}

void ScreenModel::Print(std::string_view text) {
  PrintWithoutLineEnd(text);
  EndLine();
}

void ScreenModel::PrintWithoutLineEnd(std::string_view text) {
  // Zero when the cursor is pending at width + 1. At width 80 and column 70 the room is 11, so a
  // text of 12 bytes starts on the next row; from column 1 it wraps in place instead. Control
  // bytes count towards the size too.
  const auto room = static_cast<std::size_t>(width_ + 1 - column_);
  if (!text.empty() && text.size() > room && column_ != 1) EndLine();
  for (const char ch : text) PutByte(static_cast<std::uint8_t>(ch));
}

void ScreenModel::PrintNumber(std::int64_t value) { Print(PlainNumberText(value) + " "); }

void ScreenModel::PrintRightAligned(std::int64_t value, std::size_t width) {
  const std::string digits = std::to_string(value);
  // The minus sign counts as a cell: in width 3, -12 just fits and 1000 prints as %1000.
  if (digits.size() > width) {
    Print("%" + digits);
  } else {
    Print(std::string(width - digits.size(), ' ') + digits);
  }
}

std::string ScreenModel::RowText(int row) const {
  std::string text;
  text.reserve(kColumns);
  for (const Cell& cell : cells_[row - 1]) text.push_back(static_cast<char>(cell.ch));
  return text;
}

int ScreenModel::TakeBells() {
  const int bells = bells_;
  bells_ = 0;
  return bells;
}

void ScreenModel::PutByte(std::uint8_t ch) {
  switch (ch) {
    case kBell: ++bells_; break;
    case kTab: Tab(); break;
    case kLineFeed:
    // Either byte ends the line in full, so a CR LF pair moves down two rows.
    case kCarriageReturn: EndLine(); break;
    case kHome: row_ = column_ = 1; break;
    case kFormFeed: Clear(); break;
    // The cursor keys stop at the edges; left from the pending state lands
    // in the last column, the other moves keep it.
    case kCursorRight:
      if (column_ < width_) ++column_;
      break;
    case kCursorLeft: column_ = std::max(column_ - 1, 1); break;
    case kCursorUp: row_ = std::max(row_ - 1, 1); break;
    case kCursorDown: row_ = std::min(row_ + 1, kRows); break;
    default: PutChar(ch); break;
  }
}

// Blanks up to the next tab stop; past the last stop the row is filled and
// the cursor is left pending, like a character written in the last column.
void ScreenModel::Tab() {
  do {
    PutChar(' ');
  } while (column_ <= width_ && (column_ - 1) % kTabStep != 0);
}

void ScreenModel::PutChar(std::uint8_t ch) {
  // The wrap waits for the next glyph, so filling the last column of row 24 does not scroll by
  // itself.
  if (column_ > width_) EndLine();
  SetCell(cells_[row_ - 1][column_ - 1], Cell{ch, colour_});
  ++column_;
}

void ScreenModel::EndLine() {
  // Also taken from row 25: the rows above scroll, row 25 keeps its text and the cursor lands in
  // row 24.
  if (row_ >= kScrollRows) {
    ScrollUp();
    row_ = kScrollRows;
  } else {
    ++row_;
  }
  column_ = 1;
}

void ScreenModel::ScrollUp() {
  // Moves rows 2 to 24 up by one. This bypasses SetCell, so the generation is bumped by hand.
  std::move(cells_.begin() + 1, cells_.begin() + kScrollRows, cells_.begin());
  ++generation_;
  ++rows_scrolled_;
  FillRow(kScrollRows);
}

void ScreenModel::FillRow(int row) {
  for (Cell& cell : cells_[row - 1]) SetCell(cell, Cell{' ', colour_});
}

void ScreenModel::SetCell(Cell& cell, Cell value) {
  if (cell == value) return;
  cell = value;
  ++generation_;
}

}  // namespace tarnsift::console
