// The screen model under a stream of operations decoded from the input: the
// cursor stays on the screen, nothing is drawn past the width, row 25 never
// scrolls, plain text lands where the print rules put it, and every change of
// a cell is seen in the generation count.
//
// Input layout: byte 0 is the width - 1 (modulo 80); then operations, each an
// opcode byte (modulo 8) and its operands.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "console/screen_model.h"
#include "fuzz_support.h"

namespace tarnsift::fuzz {
namespace {

using console::kColumns;
using console::kRows;
using console::ScreenModel;

class Bytes {
 public:
  explicit Bytes(std::string_view bytes) : rest_(bytes) {}
  bool Empty() const { return rest_.empty(); }
  std::uint8_t Byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  std::int64_t Int(int bytes) {
    std::uint64_t bits = 0;
    for (int i = 0; i < bytes; ++i) bits = bits << 8 | Byte();
    const int unused = 64 - 8 * bytes;  // sign-extend from the last byte read
    return unused == 0 ? static_cast<std::int64_t>(bits)
                       : static_cast<std::int64_t>(bits << unused) >> unused;
  }
  std::string Take(std::size_t n) {
    n = std::min(n, rest_.size());
    std::string taken(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return taken;
  }

 private:
  std::string_view rest_;
};

using Screen = std::array<std::array<console::Cell, kColumns>, kRows>;

Screen Snapshot(const ScreenModel& tc) {
  Screen screen;
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kColumns; ++c) screen[r - 1][c - 1] = tc.At(r, c);
  }
  return screen;
}

bool HasByte(std::string_view text, std::string_view bytes) {
  return text.find_first_of(bytes) != std::string_view::npos;
}

bool HasControl(std::string_view text) {
  for (const char ch : text) {
    if (static_cast<std::uint8_t>(ch) < 32) return true;
  }
  return false;
}

void CheckInvariants(const ScreenModel& tc) {
  Require(tc.row() >= 1 && tc.row() <= kRows, "cursor row off the screen");
  Require(tc.column() >= 1 && tc.column() <= tc.width() + 1, "cursor column off the screen");
  for (int r = 1; r <= kRows; ++r) {
    for (int c = tc.width() + 1; c <= kColumns; ++c) {
      Require(tc.At(r, c).ch == ' ', "a cell past the width was drawn");
    }
  }
}

// Row 25 changes only under the cursor: from rows 1-24 only cursor-down or a
// clear reach it; from row 25 only the cells from the cursor on are written.
void CheckRow25(const Screen& before, const ScreenModel& tc, int row, int column,
                std::string_view text) {
  if (HasByte(text, "\x0c\x1f")) return;
  if (row == kRows && HasByte(text, "\x09\x1d")) return;
  const int first = row == kRows ? column : kColumns + 1;
  const int last = row == kRows ? column + static_cast<int>(text.size()) - 1 : 0;
  for (int c = 1; c <= kColumns; ++c) {
    if (c >= first && c <= last) continue;
    Require(before[kRows - 1][c - 1] == tc.At(kRows, c), "row 25 changed by scrolling");
  }
}

// A text without control characters that fits where it is placed.
void CheckPlainPrint(const ScreenModel& tc, int row, int column, std::uint8_t colour,
                     std::string_view text) {
  const int length = static_cast<int>(text.size());
  const int room = tc.width() + 1 - column;
  int text_row = row;
  int text_column = column;
  if (length > room && column != 1) {
    text_row = row >= 24 ? 24 : row + 1;
    text_column = 1;
  }
  if (length == 0 || length > tc.width() + 1 - text_column) return;
  const int final_row = text_row == 24 ? 23 : text_row;
  for (int i = 0; i < length; ++i) {
    const console::Cell cell = tc.At(final_row, text_column + i);
    Require(cell.ch == static_cast<std::uint8_t>(text[static_cast<std::size_t>(i)]) &&
                cell.attr == colour,
            "plain text not where it was printed");
  }
  Require(tc.row() == (text_row >= 24 ? 24 : text_row + 1) && tc.column() == 1,
          "cursor not at the start of the next row");
}

void CheckNumberText(std::int64_t value) {
  const std::string text = console::PlainNumberText(value);
  Require(text.size() >= 2 && text[0] == (value < 0 ? '-' : ' '), "number sign position");
  const std::uint64_t magnitude =
      value < 0 ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
  if (magnitude < 10'000'000) {
    Require(text.substr(1) == std::to_string(magnitude), "small number digits");
    return;
  }
  const std::size_t e = text.find("E+");
  Require(e != std::string::npos && text.size() - e >= 4, "exponent form");
  Require(e == 2 || (text[2] == '.' && e >= 4 && e <= 9), "mantissa form");
  const double shown = std::strtod(text.c_str() + 1, nullptr);
  const double exact = static_cast<double>(magnitude);
  Require(std::fabs(shown - exact) <= exact * 5.01e-7, "number rounded too far");
}

// `screen` holds the cells before the operation and is brought up to date.
void Step(ScreenModel& tc, Bytes& in, Screen& screen) {
  const int row = tc.row();
  const int column = tc.column();
  const std::uint8_t colour = tc.colour();
  const Screen before = screen;
  const std::uint64_t generation = tc.generation();
  std::string text;
  bool plain_print = false;
  try {
    switch (in.Byte() % 8) {
      case 0:
        text = "\x0c";  // a clear, for the row 25 check
        tc.Clear();
        break;
      case 1: {
        const auto foreground = static_cast<int>(static_cast<std::int8_t>(in.Byte()));
        tc.SetColour(foreground, static_cast<int>(static_cast<std::int8_t>(in.Byte())));
        break;
      }
      case 2: {
        const auto new_row = static_cast<int>(in.Int(2));
        tc.MoveCursor(new_row, static_cast<int>(in.Int(2)));
        break;
      }
      case 3:
        text = in.Take(in.Byte());
        plain_print = !HasControl(text);
        tc.Print(text);
        break;
      case 4: {
        const std::int64_t value = in.Int(1 + in.Byte() % 8);
        CheckNumberText(value);
        text = console::PlainNumberText(value) + " ";
        tc.PrintNumber(value);
        break;
      }
      case 5: {
        const std::int64_t value = in.Int(1 + in.Byte() % 8);
        text = "   " + std::to_string(value);  // at least as wide as what is shown
        tc.PrintRightAligned(value, 3);
        break;
      }
      case 6: {  // dense with control characters, tabs and edge columns
        static constexpr char kPieces[] = "\x07\x09\x0a\x0b\x0c\x0d\x1c\x1d\x1e\x1fx\x09\x09";
        const std::size_t n = in.Byte() % 64;
        for (std::size_t i = 0; i < n; ++i)
          text.push_back(kPieces[in.Byte() % (sizeof kPieces - 1)]);
        tc.Print(text);
        break;
      }
      default: {  // a valid position, often one of the last columns
        const int new_row = 1 + in.Byte() % kRows;
        const std::uint8_t b = in.Byte();
        const int new_column = b < 128 ? 1 + b % tc.width() : std::max(1, tc.width() - b % 3);
        tc.MoveCursor(new_row, new_column);
        break;
      }
    }
  } catch (const Failure& failure) {
    Require(failure.message() == "Illegal function call", "wrong failure kind");
    Require(tc.row() == row && tc.column() == column && tc.colour() == colour,
            "a refused operation changed the cursor or colour");
    Require(Snapshot(tc) == before, "a refused operation drew");
  }
  screen = Snapshot(tc);
  CheckInvariants(tc);
  Require(tc.generation() >= generation, "the generation went back");
  Require(screen == before || tc.generation() != generation, "a change without generation");
  CheckRow25(before, tc, row, column, text);
  if (plain_print) CheckPlainPrint(tc, row, column, colour, text);
}

}  // namespace
}  // namespace tarnsift::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnsift::fuzz;
  Bytes in(std::string_view(reinterpret_cast<const char*>(data), size));
  ScreenModel tc(1 + in.Byte() % kColumns);
  CheckInvariants(tc);
  Screen screen = Snapshot(tc);
  for (int ops = 0; !in.Empty() && ops < 512; ++ops) Step(tc, in, screen);
  for (int r = 1; r <= kRows; ++r) {
    const std::string text = tc.RowText(r);
    Require(text.size() == static_cast<std::size_t>(kColumns), "row text length");
    for (int c = 1; c <= kColumns; ++c) {
      Require(static_cast<std::uint8_t>(text[c - 1]) == tc.At(r, c).ch, "row text differs");
    }
  }
  Require(tc.TakeBells() >= 0 && tc.TakeBells() == 0, "bells counted twice");
  return 0;
}
